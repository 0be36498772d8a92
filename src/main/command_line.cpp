#include "main/command_line.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "util/decimal.hpp"

namespace tessaly::node {

namespace {

// Connecting a UDP socket only selects the outgoing route; no datagram leaves the machine.
constexpr const char* route_probe_address = "8.8.8.8";
constexpr std::uint16_t route_probe_port = 80;
constexpr const char* loopback_address = "127.0.0.1";
constexpr std::string_view loopback_prefix = "127.";
constexpr std::string_view docker_bridge_prefix = "172.17.";
// Mobile data interfaces: Qualcomm's rmnet0, rmnet_data0, rmnet_ipa0, MediaTek's ccmni0, and the IPv4
// translation interfaces in front of them (v4-rmnet_data0).
constexpr std::array<std::string_view, 2> mobile_data_interfaces = {"rmnet", "ccmni"};

bool is_mobile_data(std::string_view interface) {
    // The marker may stand anywhere in the name, since a translation interface carries a prefix:
    // v4-rmnet_data0 matches at offset 3.
    for (std::string_view marker : mobile_data_interfaces)
        if (interface.find(marker) != std::string_view::npos) return true;
    return false;
}

// A flag without a value: accept texts and files only from trusted peers presenting their certificate.
constexpr std::string_view trusted_only_flag = "--trusted-only";

enum class Option { none, name, ip, ui_port, p2p_port, guest_port };

Option option_of(std::string_view arg) {
    if (arg == "--name") return Option::name;
    if (arg == "--ip") return Option::ip;
    if (arg == "--ui-port") return Option::ui_port;
    if (arg == "--p2p-port") return Option::p2p_port;
    if (arg == "--guest-port") return Option::guest_port;
    return Option::none;
}

void set_port(std::uint16_t& port, std::string_view text) {
    if (auto value = parse_port(text)) port = *value;
}

std::optional<std::string> route_source_address() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(route_probe_port);
    ::inet_pton(AF_INET, route_probe_address, &target.sin_addr);
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    // The order matters, and the chain stops at the first failure: bind leaves address and port
    // open, connect makes the kernel pick the source address for the target, and getsockname reads
    // it back. On failure result stays empty, and the descriptor is closed either way.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()))
            result = std::string(text.data());
    }
    ::close(fd);
    return result;
}

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an entry with no address, so the null test must come before the
        // family is read. An interface with several IPv4 addresses yields one entry for each.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        std::array<char, INET_ADDRSTRLEN> text{};
        auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
        if (!::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size())) continue;
        found.push_back(
            {entry->ifa_name ? entry->ifa_name : "", text.data(), (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    return util::parse_decimal<std::uint16_t>(text);
}

Settings parse_command_line(std::span<const std::string_view> args) {
    Settings settings;
    std::size_t positional = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        Option option = option_of(arg);
        if (option != Option::none && i + 1 < args.size()) {
            std::string_view value = args[++i];
            switch (option) {
            case Option::name:
                settings.device_name = std::string(value);
                break;
            case Option::ip:
                settings.ip = std::string(value);
                break;
            case Option::ui_port:
                set_port(settings.ui_port, value);
                break;
            case Option::p2p_port:
                set_port(settings.p2p_port, value);
                break;
            case Option::guest_port:
                set_port(settings.guest_port, value);
                break;
            case Option::none:
                break;
            }
            continue;
        }
        if (arg == trusted_only_flag) {
            settings.trusted_only = true;
            continue;
        }
        if (arg.size() >= 2 && arg.starts_with("--")) continue; // unknown options, or an option with no value
        switch (positional) {
        case 0:
            settings.device_name = std::string(arg);
            break;
        case 1:
            set_port(settings.p2p_port, arg);
            break;
        case 2:
            set_port(settings.ui_port, arg);
            break;
        case 3:
            settings.ip = std::string(arg);
            break;
        default:
            break;
        }
        ++positional;
    }
    return settings;
}

Addresses choose_addresses(const Settings& settings, std::string (*detect)()) {
    if (!settings.ip || *settings.ip == any_address) return {any_address, detect()};
    return {*settings.ip, *settings.ip};
}

std::string detect_lan_ip() {
    const auto found = interface_addresses();
    return choose_lan_ip(route_source_address(), found);
}

std::string choose_lan_ip(const std::optional<std::string>& route_source,
                          std::span<const InterfaceAddress> found) {
    // Serves twice: as the alternative to a mobile route and as the fallback when no route address
    // is usable. With the route on rmnet0 and wlan0 also listed, wlan0's address wins; with rmnet0
    // alone, the route's address is kept.
    const auto lan = std::find_if(found.begin(), found.end(), [](const InterfaceAddress& entry) {
        return !entry.loopback && !is_mobile_data(entry.interface);
    });
    if (route_source && !route_source->starts_with(loopback_prefix) &&
        !route_source->starts_with(docker_bridge_prefix)) {
        // The match is on text, which works for detect_lan_ip because inet_ntop wrote both sides.
        // A route address held by no listed interface counts as not mobile and is returned.
        const auto holder = std::find_if(found.begin(), found.end(), [&](const InterfaceAddress& entry) {
            return entry.address == *route_source;
        });
        const bool mobile = holder != found.end() && is_mobile_data(holder->interface);
        // a mobile data address still beats no address at all
        if (!mobile || lan == found.end()) return *route_source;
    }
    if (lan != found.end()) return lan->address;
    return loopback_address;
}

} // namespace tessaly::node
