// The node's only configuration: its command line. Nothing is ever refused: invalid port values leave the
// port unchanged, unknown "--" options are skipped, and a later setting overwrites an earlier one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaly::node {

inline constexpr const char* default_device_name = "My-Device";
inline constexpr std::uint16_t default_p2p_port = 8443;
inline constexpr std::uint16_t default_ui_port = 8080;
// The guest listener's port on the LAN address, listening only while a guest session is open.
inline constexpr std::uint16_t default_guest_port = 8090;
inline constexpr const char* any_address = "0.0.0.0";

struct Settings {
    std::string device_name = default_device_name;
    std::optional<std::string> ip;
    std::uint16_t p2p_port = default_p2p_port;
    std::uint16_t ui_port = default_ui_port;
    std::uint16_t guest_port = default_guest_port;
    bool trusted_only = false; // --trusted-only: texts and files only from trusted certificates
};

// A valid port: ASCII digits (at least one), optionally after one "+", value 0..65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The arguments after the program name.
Settings parse_command_line(std::span<const std::string_view> args);

// The address the peer listener binds and the address the node announces.
struct Addresses {
    std::string bind_address;
    std::string lan_address;
};

// No IP, or "0.0.0.0": bind everything and announce the detected LAN address; otherwise both are the text.
Addresses choose_addresses(const Settings& settings, std::string (*detect)());

// The announced LAN address when none is given: the outgoing route's source address (nothing is sent) unless
// it is a mobile data interface's, else the first IPv4 address of a non-loopback, non-mobile-data interface,
// else "127.0.0.1". Needs no privileges and no outside program: a phone has neither.
std::string detect_lan_ip();

// One IPv4 address of an interface, as getifaddrs lists them.
struct InterfaceAddress {
    std::string interface;
    std::string address;
    bool loopback = false;
};

// detect_lan_ip's choice from what it found. A phone's route can leave through mobile data (when its Wi-Fi
// has no internet, or it is the hotspot itself): that address is no LAN's, so a LAN interface's comes first.
std::string choose_lan_ip(const std::optional<std::string>& route_source,
                          std::span<const InterfaceAddress> found);

} // namespace tessaly::node
