#include "main/discovery.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "models/detached.hpp"
#include "models/input.hpp"
#include "util/awaitable.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessaly::node {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr unsigned fallback_prefix_length = 24; // the /24 the beacons' targets assume
constexpr const char* send_socket_failure = "Ошибка открытия UDP сокета отправки: {}";
constexpr const char* receive_port_busy = "UDP порт {} занят ({})";

// The announced address as an IPv4 endpoint address, if it is one. A host name or an IPv6 literal gives
// nothing: every target is IPv4, so such a socket could not reach any of them.
std::optional<asio::ip::address_v4> lan_ipv4(std::string_view lan_ip) {
    const auto octets = models::parse_ipv4(lan_ip);
    if (!octets) return std::nullopt;
    return asio::ip::address_v4(*octets);
}

// Opens the sending socket on the announced address if it is IPv4, else (or if that bind fails) on any.
std::expected<udp::socket, boost::system::error_code> open_send_socket(const asio::any_io_executor& executor,
                                                                       std::string_view lan_ip) {
    boost::system::error_code error;
    std::vector<asio::ip::address_v4> candidates;
    if (auto own = lan_ipv4(lan_ip)) candidates.push_back(*own);
    candidates.push_back(asio::ip::address_v4::any());
    for (const auto& address : candidates) {
        udp::socket socket(executor);
        socket.open(udp::v4(), error);
        if (error) continue;
        socket.bind(udp::endpoint(address, 0), error);
        if (!error) return socket;
    }
    return std::unexpected(error);
}

// The interfaces' subnets, read again once they are older than subnet_refresh_period.
class LocalSubnets {
  public:
    std::span<const Subnet> current() {
        const auto now = std::chrono::steady_clock::now();
        if (!read_ || now - read_at_ >= subnet_refresh_period) {
            subnets_ = local_ipv4_subnets();
            read_at_ = now;
            read_ = true;
            ++generation_;
        }
        return subnets_;
    }
    // Changes whenever the subnets are read again.
    std::uint64_t generation() const { return generation_; }

  private:
    std::vector<Subnet> subnets_;
    std::chrono::steady_clock::time_point read_at_;
    bool read_ = false;
    std::uint64_t generation_ = 0;
};

// What the last valid beacon of each source made of it: a node sends the same bytes every period, to two
// addresses, so a beacon is decoded and its address judged once, not 40 times a minute.
class KnownBeacons {
  public:
    struct Known {
        std::string bytes;
        std::string name;
        std::string address; // where it is registered
        std::uint16_t port = 0;
        std::string fingerprint;
        std::string source;        // the datagram's source address, as text
        std::uint64_t turn = 0;    // the receiver's turn that last registered it
        std::uint64_t subnets = 0; // the subnets' generation its address was judged by
    };

    // The entry for these bytes from this source, made or found; none for a datagram that is no beacon of
    // another node.
    Known* take(models::AppState& state, std::string_view bytes, const udp::endpoint& source,
                LocalSubnets& subnets) {
        const std::span<const Subnet> local = subnets.current();
        const std::uint64_t key = (std::uint64_t{source.address().to_v4().to_uint()} << 16) | source.port();
        if (const auto found = by_source_.find(key); found != by_source_.end()) {
            Known& known = found->second;
            if (known.bytes == bytes && known.subnets == subnets.generation()) return &known;
        }
        auto beacon = decode_beacon(bytes);
        if (!beacon || beacon->fingerprint == state.my_fingerprint) return nullptr;
        if (by_source_.size() >= remembered_beacon_sources && !by_source_.contains(key)) by_source_.clear();
        Known& known = by_source_[key];
        known.bytes.assign(bytes);
        known.address = beacon_address(beacon->ip, source.address(), local);
        known.name = std::move(beacon->name);
        known.port = beacon->port;
        known.fingerprint = std::move(beacon->fingerprint);
        known.source = source.address().to_string();
        known.turn = 0;
        known.subnets = subnets.generation();
        return &known;
    }

  private:
    std::unordered_map<std::uint64_t, Known> by_source_;
};

// One received datagram: a valid beacon of another node is registered, anything else dropped. The same
// beacon again within one turn (its copy to the other broadcast address) changes nothing and is let be.
void take_beacon(models::AppState& state, std::string_view bytes, const udp::endpoint& source,
                 LocalSubnets& subnets, KnownBeacons& known, std::uint64_t turn) {
    if (!source.address().is_v4()) return; // the socket is IPv4: never so
    auto* beacon = known.take(state, bytes, source, subnets);
    if (!beacon || beacon->turn == turn) return;
    beacon->turn = turn;
    // Another host of the subnet named by this one stays unpolled until it is heard from itself.
    state.upsert_peer(beacon->name, beacon->address, beacon->port, beacon->fingerprint,
                      models::Evidence::claimed, beacon->source);
}

unsigned prefix_of(const sockaddr* mask) {
    if (!mask || mask->sa_family != AF_INET) return 32;
    const auto bits = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    return static_cast<unsigned>(__builtin_popcount(bits));
}

} // namespace

asio::awaitable<void> run_beacon_sender(std::shared_ptr<models::AppState> state) {
    const auto executor = co_await asio::this_coro::executor;
    auto socket = open_send_socket(executor, state->my_ip);
    if (!socket) {
        state->add_log(util::fill(send_socket_failure, socket.error().message()));
        co_return;
    }
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::broadcast(true), ignored);

    const auto targets = beacon_targets(state->my_ip);
    asio::steady_timer timer(executor);
    for (;;) {
        const std::string datagram = encode_beacon(
            BeaconPacket{state->device_name, state->my_ip, state->p2p_port, state->my_fingerprint});
        for (const auto& target : targets) {
            // A failed send (no route, network down) is not worth a line: the next beacon follows shortly.
            co_await socket->async_send_to(asio::buffer(datagram), target, util::use_tuple);
        }
        timer.expires_after(beacon_period);
        co_await timer.async_wait(util::use_tuple);
    }
}

asio::awaitable<void> run_beacon_receiver(std::shared_ptr<models::AppState> state) {
    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    boost::system::error_code error;
    socket.open(udp::v4(), error);
    if (error) co_return;
    // Address reuse lets several nodes on one machine share the discovery port.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::reuse_address(true), ignored);
    socket.set_option(asio::socket_base::broadcast(true), ignored);
    socket.set_option(asio::socket_base::receive_buffer_size(beacon_receive_queue_bytes), ignored);
    // Without non-blocking mode the extra receives of a turn could block a worker thread: then one per turn.
    socket.non_blocking(true, error);
    const bool drain = !error;
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), discovery_port), error);
    if (error) {
        state->add_log(util::fill(receive_port_busy, discovery_port, error.message()));
        co_return;
    }

    std::array<char, beacon_buffer_size> buffer{};
    LocalSubnets subnets;
    KnownBeacons known;
    std::uint64_t turn = 0;
    asio::steady_timer pause(executor);
    for (;;) {
        udp::endpoint source;
        auto [receive_error, size] =
            co_await socket.async_receive_from(asio::buffer(buffer), source, util::use_tuple);
        if (receive_error) {
            pause.expires_after(receive_error_pause);
            co_await pause.async_wait(util::use_tuple);
            continue;
        }
        ++turn;
        take_beacon(*state, std::string_view(buffer.data(), size), source, subnets, known, turn);
        // What has queued up since the last turn is taken in this one rather than one per trip through the
        // scheduler. An error is left to the receive above.
        for (std::size_t taken = 1; drain && taken < beacons_per_turn; ++taken) {
            boost::system::error_code drain_error;
            size = socket.receive_from(asio::buffer(buffer), source, 0, drain_error);
            if (drain_error) break; // would_block: the queue is empty
            take_beacon(*state, std::string_view(buffer.data(), size), source, subnets, known, turn);
        }
        // Without non-blocking mode each turn takes one datagram: then no rest between them.
        if (!drain) continue;
        pause.expires_after(beacon_turn_pause);
        co_await pause.async_wait(util::use_tuple);
    }
}

namespace {

const std::string* string_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

std::optional<std::uint16_t> port_member(const nlohmann::json& object) {
    const auto found = object.find("port");
    if (found == object.end()) return std::nullopt;
    constexpr auto max_port = std::numeric_limits<std::uint16_t>::max();
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= max_port) return static_cast<std::uint16_t>(value);
    } else if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        if (value >= 0 && value <= max_port) return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

} // namespace

std::vector<Subnet> local_ipv4_subnets() {
    std::vector<Subnet> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        found.push_back(Subnet{asio::ip::address_v4(address).to_bytes(), prefix_of(entry->ifa_netmask)});
    }
    ::freeifaddrs(list);
    return found;
}

std::string beacon_address(std::string_view announced, const asio::ip::address& source,
                           std::span<const Subnet> subnets) {
    std::string from = source.to_string();
    if (!source.is_v4()) return from;
    const auto source_octets = source.to_v4().to_bytes();
    Subnet subnet{source_octets, fallback_prefix_length};
    for (const auto& local : subnets) {
        // the mask alone: the source may be any address of the interface's network
        const unsigned bits = std::min(local.prefix_length, 32u);
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        if ((asio::ip::address_v4(source_octets).to_uint() & mask) ==
            (asio::ip::address_v4(local.network).to_uint() & mask)) {
            subnet = local;
            break;
        }
    }
    const auto octets = models::parse_ipv4(announced);
    if (octets && models::is_host_in_subnet(*octets, subnet.network, subnet.prefix_length))
        return std::string(announced);
    return from;
}

std::vector<udp::endpoint> beacon_targets(std::string_view lan_ip) {
    std::vector<udp::endpoint> targets;
    // The network is taken to be a /24: the real netmask is not consulted.
    if (auto octets = models::parse_ipv4(lan_ip)) {
        (*octets)[3] = 255;
        targets.emplace_back(asio::ip::address_v4(*octets), discovery_port);
    }
    targets.emplace_back(asio::ip::address_v4::broadcast(), discovery_port);
    return targets;
}

std::string encode_beacon(const BeaconPacket& beacon) {
    nlohmann::ordered_json document;
    document["name"] = beacon.name;
    document["ip"] = beacon.ip;
    document["port"] = beacon.port;
    document["fingerprint"] = beacon.fingerprint;
    // The device name comes from the command line and may be any bytes: replace, never throw.
    return util::dump_json(document);
}

std::optional<BeaconPacket> decode_beacon(std::string_view bytes) {
    const auto document = util::parse_json_strict(bytes);
    if (!document || !document->is_object()) return std::nullopt;
    const auto* name = string_member(*document, "name");
    const auto* ip = string_member(*document, "ip");
    const auto* fingerprint = string_member(*document, "fingerprint");
    const auto port = port_member(*document);
    if (!name || !ip || !fingerprint || !port) return std::nullopt;
    // a fingerprint of any other form names no certificate; the name is kept to a sane length
    if (!models::is_fingerprint(*fingerprint)) return std::nullopt;
    return BeaconPacket{models::cut_name(*name), *ip, *port, *fingerprint};
}

void start_udp_discovery(asio::any_io_executor executor, std::shared_ptr<models::AppState> state) {
    asio::co_spawn(executor, run_beacon_sender(state), models::log_escaped("отправка маяков", state));
    asio::co_spawn(executor, run_beacon_receiver(state), models::log_escaped("приём маяков", state));
}

} // namespace tessaly::node
