#include "main/discovery.hpp"

#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/json_body.hpp"
#include "models/detached.hpp"
#include "models/input.hpp"
#include "models/text.hpp"

namespace tessaly::node {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr const char* any_ipv4_address = "0.0.0.0";
constexpr const char* send_socket_failure = "Ошибка открытия UDP сокета отправки: {}";
constexpr const char* receive_port_busy = "UDP порт {} занят ({})";

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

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

// One received datagram: a valid beacon of another node is registered, anything else dropped.
void take_beacon(models::AppState& state, std::string_view bytes, const udp::endpoint& source) {
    auto beacon = decode_beacon(bytes);
    if (!beacon || beacon->fingerprint == state.my_fingerprint) return;
    std::string address = std::move(beacon->ip);
    if (address.empty() || address == any_ipv4_address) address = source.address().to_string();
    state.upsert_peer(std::move(beacon->name), std::move(address), beacon->port,
                      std::move(beacon->fingerprint));
}

} // namespace

asio::awaitable<void> run_beacon_sender(std::shared_ptr<models::AppState> state) {
    const auto executor = co_await asio::this_coro::executor;
    auto socket = open_send_socket(executor, state->my_ip);
    if (!socket) {
        state->add_log(models::fill(send_socket_failure, socket.error().message()));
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
            co_await socket->async_send_to(asio::buffer(datagram), target, no_throw);
        }
        timer.expires_after(beacon_period);
        co_await timer.async_wait(no_throw);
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
        state->add_log(models::fill(receive_port_busy, discovery_port, error.message()));
        co_return;
    }

    std::array<char, beacon_buffer_size> buffer{};
    asio::steady_timer pause(executor);
    for (;;) {
        udp::endpoint source;
        auto [receive_error, size] =
            co_await socket.async_receive_from(asio::buffer(buffer), source, no_throw);
        if (receive_error) {
            pause.expires_after(receive_error_pause);
            co_await pause.async_wait(no_throw);
            continue;
        }
        take_beacon(*state, std::string_view(buffer.data(), size), source);
        // After a wait for a core, a whole round of a LAN's beacons may be queued: take them in this turn
        // rather than one per trip through the scheduler. An error is left to the receive above.
        for (std::size_t taken = 1; drain && taken < beacons_per_turn; ++taken) {
            boost::system::error_code drain_error;
            size = socket.receive_from(asio::buffer(buffer), source, 0, drain_error);
            if (drain_error) break; // would_block: the queue is empty
            take_beacon(*state, std::string_view(buffer.data(), size), source);
        }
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
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<BeaconPacket> decode_beacon(std::string_view bytes) {
    const auto document = http::parse_json_strict(bytes);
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
