// A node state for in-process tests, and a peer put straight into its table.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "models/app_state.hpp"
#include "p2p/peer_clients.hpp"
#include "tls/https_client.hpp"

namespace tessaly::test {

// The sixteen hex digits four times over, 64 characters in all. It is the fingerprint of a made
// state unless the test sets another.
inline const std::string own_fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Designated initializers name what a test changes: make_state({.p2p_port = peer.port()}).
struct StateOptions {
    std::string device_name = "Me";
    std::string ip = "10.213.0.1";
    std::uint16_t p2p_port = 8443;
    std::string fingerprint = own_fingerprint;
    bool trusted_only = false;
    // The fake peers of in-process tests live on 127.0.0.2 and beyond: a state that may list them. The
    // address rules of a node on a real LAN are tested with false.
    bool loopback_lan = true;
    // Real pinned and probe clients, for handlers that talk to peers; none for those that only answer.
    bool clients = true;
    // Both timeouts go only into the clients that make_state builds, so they have no effect when
    // clients is false.
    std::chrono::milliseconds probe_timeout = tls::probe_timeout;
    std::chrono::milliseconds pinned_timeout = std::chrono::seconds(10);
};

// A state made later at the same address replaces the entry of one that is gone.
inline std::map<const models::AppState*, p2p::PeerClients>& made_clients() {
    static std::map<const models::AppState*, p2p::PeerClients> clients;
    return clients;
}
inline std::mutex& made_clients_mutex() {
    static std::mutex mutex;
    return mutex;
}

inline std::shared_ptr<models::AppState> make_state(StateOptions options = {}) {
    auto peers = std::make_shared<models::PeerTable>();
    std::shared_ptr<tls::HttpsClient> pinned;
    std::shared_ptr<tls::HttpsClient> probe;
    if (options.clients) {
        auto built_pinned = tls::build_pinned_http_client(peers, options.pinned_timeout);
        auto built_probe = tls::build_probe_http_client(options.probe_timeout);
        EXPECT_TRUE(built_pinned.has_value());
        EXPECT_TRUE(built_probe.has_value());
        pinned = built_pinned.value_or(nullptr);
        probe = built_probe.value_or(nullptr);
    }
    auto state = std::make_shared<models::AppState>(std::move(options.device_name), std::move(options.ip),
                                                    options.p2p_port, std::move(options.fingerprint), peers,
                                                    options.trusted_only, options.loopback_lan);
    std::lock_guard lock(made_clients_mutex());
    made_clients()[state.get()] = p2p::PeerClients{std::move(pinned), std::move(probe)};
    return state;
}

// The clients make_state made for this state (none with clients = false), for the handlers that talk to
// peers. A reference that lives as long as the state: a handler is a coroutine that may run after the
// expression that called it and keeps its reference parameters, so a copy made for the call would be gone.
inline const p2p::PeerClients& clients_of(const models::AppState& state) {
    static const p2p::PeerClients none;
    std::lock_guard lock(made_clients_mutex());
    const auto found = made_clients().find(&state);
    return found == made_clients().end() ? none : found->second;
}

// The one fingerprint gives the id, the fingerprint and the pin code, so the three cannot
// disagree. The peer is marked online without any network exchange.
inline void put_peer(models::AppState& state, std::string fingerprint, std::string name,
                     std::vector<std::string> ips, std::uint16_t port, bool verified) {
    models::PeerDevice peer;
    peer.id = fingerprint;
    peer.fingerprint = fingerprint;
    peer.name = std::move(name);
    peer.ips = std::move(ips);
    peer.port = port;
    peer.pin_code = models::pin_of(fingerprint);
    peer.verified = verified;
    peer.online = true;
    state.peers->restore(std::move(peer));
}

} // namespace tessaly::test
