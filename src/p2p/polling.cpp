#include "p2p/polling.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/clock.hpp"
#include "models/detached.hpp"
#include "p2p/peer_calls.hpp"
#include "util/awaitable.hpp"

namespace tessaly::p2p {

namespace asio = boost::asio;

namespace {

struct PollTarget {
    std::string id;
    std::vector<std::string> ips;
    std::uint16_t port = 0;
};

// Every entry with the addresses polling may ask: a relayed address only another device named, and a poll
// of it would be that device's doing.
std::vector<PollTarget> snapshot_targets(const models::AppState& state) {
    std::vector<PollTarget> targets;
    for (auto& peer : state.peers->list()) {
        std::erase_if(peer.ips, [&](const std::string& address) {
            return std::ranges::find(peer.relayed_ips, address) != peer.relayed_ips.end();
        });
        targets.push_back(PollTarget{std::move(peer.id), std::move(peer.ips), peer.port});
    }
    return targets;
}

asio::awaitable<void> polling_loop(std::shared_ptr<models::AppState> state, PeerClients clients) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A handshake per peer and pass was most of what a quiet node spent: the connections live in this frame,
    // on this executor, from pass to pass.
    std::optional<tls::KeptConnections> kept;
    if (clients.probe) kept.emplace(clients.probe);
    KnownAnswers known; // and so do the answers last read, which a peer repeats poll after poll
    for (;;) {
        timer.expires_after(std::chrono::seconds(state->ping_interval_secs));
        co_await timer.async_wait(util::use_tuple);
        // before the pass: what a flood of beacons left is neither polled nor kept
        state->expire_unproven_peers();
        co_await ping_all_peers(state, clients, kept ? &*kept : nullptr, &known);
        state->flush_discovery_log();
    }
}

} // namespace

asio::awaitable<void> ping_all_peers(std::shared_ptr<models::AppState> state, PeerClients clients,
                                     tls::KeptConnections* kept, KnownAnswers* known) {
    // Requests go out strictly one after the other; no lock is held while one is in flight.
    for (const auto& target : snapshot_targets(*state)) {
        bool answered = false;
        for (const auto& address : target.ips) {
            // Whoever answers at the address is recorded under its own fingerprint; the polled entry counts
            // as answered.
            const auto identity =
                co_await ask_identity(*state, clients, address, target.port, polling_rules, kept, known);
            if (identity) {
                answered = true;
                break;
            }
        }
        if (!answered) state->mark_offline_if_silent(target.id);
    }
    // A failed request has closed its connection already; what is left unused belongs to peers that left
    // the table or moved to another address.
    if (kept) kept->close_unused();
}

void start_polling(asio::any_io_executor executor, std::shared_ptr<models::AppState> state,
                   PeerClients clients) {
    asio::co_spawn(executor, polling_loop(state, std::move(clients)),
                   models::log_escaped("опрос устройств", state));
}

} // namespace tessaly::p2p
