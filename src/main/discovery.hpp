// UDP discovery: a beacon every 3 s to the subnet and limited broadcast addresses on port 5354, and a
// receiver that registers every other node it hears. The pure parts are apart from the sockets for testing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "models/app_state.hpp"

namespace tessaly::node {

inline constexpr std::uint16_t discovery_port = 5354;
inline constexpr std::chrono::seconds beacon_period{3};
inline constexpr std::size_t beacon_buffer_size = 2048;
inline constexpr std::chrono::milliseconds receive_error_pause{100};
// Asked for the receiving socket's queue (Linux grants twice this, capped by net.core.rmem_max). The default
// ~208 KiB holds ~256 beacons (the kernel charges ~830 bytes each), half a round of a 250-node LAN; this
// holds a round of a full /24 (508 datagrams) even at the 2 KiB per frame that a Wi-Fi driver may charge.
inline constexpr int beacon_receive_queue_bytes = 1 << 20;
// Datagrams taken in one turn of the receiver once it has the socket: a round of a full /24 (508).
inline constexpr std::size_t beacons_per_turn = 512;
// After a turn the receiver rests this long before it looks at the socket again, so that the beacons of a
// LAN arrive in the queue and are taken a few turns a second, instead of each waking the node on its own (a
// LAN of 250 sends 166 a second). A beacon is registered at most this much later.
inline constexpr std::chrono::milliseconds beacon_turn_pause{200};
// Sources whose last beacon is remembered, so that the same bytes again (every beacon period, twice each
// time) are not decoded again; beyond this many the memory is started afresh.
inline constexpr std::size_t remembered_beacon_sources = 1024;

// The interfaces' subnets are read again after this long, so that a phone that changed networks judges
// beacons by the one it is on.
inline constexpr std::chrono::seconds subnet_refresh_period{60};

struct BeaconPacket {
    std::string name;
    std::string ip;
    std::uint16_t port = 0;
    std::string fingerprint;
};

// Where beacons go, all on discovery_port: the subnet broadcast first (only for an IPv4 LAN address), then
// 255.255.255.255.
std::vector<boost::asio::ip::udp::endpoint> beacon_targets(std::string_view lan_ip);
std::string encode_beacon(const BeaconPacket& beacon); // compact, members name, ip, port, fingerprint
std::optional<BeaconPacket> decode_beacon(std::string_view bytes);

// One IPv4 subnet of this machine's interfaces.
struct Subnet {
    std::array<std::uint8_t, 4> network{};
    unsigned prefix_length = 0;
};
std::vector<Subnet> local_ipv4_subnets();

// The address to register for a beacon that came from `source`: its announced "ip" when that is a host of
// the subnet the datagram came from (the interface subnet holding the source, else the source's /24),
// otherwise the source itself. A beacon cannot name a third party elsewhere, or any host name, for the
// node to call; what the address may be at all is upsert_peer's rule. An address other than the source is
// registered as relayed, which polling leaves alone until that host is heard from itself.
std::string beacon_address(std::string_view announced, const boost::asio::ip::address& source,
                           std::span<const Subnet> subnets);

// The two tasks, each forever once its socket is open; start_udp_discovery spawns both.
boost::asio::awaitable<void> run_beacon_sender(std::shared_ptr<models::AppState> state);
boost::asio::awaitable<void> run_beacon_receiver(std::shared_ptr<models::AppState> state);

// Starts the sender and the receiver tasks on the executor and returns at once.
void start_udp_discovery(boost::asio::any_io_executor executor, std::shared_ptr<models::AppState> state);

} // namespace tessaly::node
