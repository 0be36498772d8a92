#include "p2p/polling.hpp"

#include <mutex>
#include <shared_mutex>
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

std::vector<PollTarget> snapshot_targets(const models::AppState& state) {
    std::shared_lock lock(state.peers->mutex);
    std::vector<PollTarget> targets;
    targets.reserve(state.peers->entries.size());
    for (const auto& [id, peer] : state.peers->entries)
        targets.push_back(PollTarget{id, peer.ips, peer.port});
    return targets;
}

void mark_offline_if_silent(models::AppState& state, const std::string& id) {
    std::unique_lock lock(state.peers->mutex);
    const auto found = state.peers->entries.find(id);
    if (found == state.peers->entries.end()) return;
    const std::uint64_t now = models::unix_now();
    auto& peer = found->second;
    // A last_seen in the future counts as just seen.
    const std::uint64_t silent_for = now > peer.last_seen ? now - peer.last_seen : 0;
    if (silent_for > offline_after_secs) peer.online = false;
}

asio::awaitable<void> polling_loop(std::shared_ptr<models::AppState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(state->ping_interval_secs));
        co_await timer.async_wait(util::use_tuple);
        co_await ping_all_peers(state);
    }
}

} // namespace

asio::awaitable<void> ping_all_peers(std::shared_ptr<models::AppState> state) {
    // Requests go out strictly one after the other; no lock is held while one is in flight.
    for (const auto& target : snapshot_targets(*state)) {
        bool answered = false;
        for (const auto& address : target.ips) {
            // Whoever answers at the address is recorded under its own fingerprint; the polled entry counts
            // as answered.
            const auto identity = co_await ask_identity(*state, address, target.port, polling_rules);
            if (identity) {
                answered = true;
                break;
            }
        }
        if (!answered) mark_offline_if_silent(*state, target.id);
    }
}

void start_polling(asio::any_io_executor executor, std::shared_ptr<models::AppState> state) {
    asio::co_spawn(executor, polling_loop(state), models::log_escaped("опрос устройств", state));
}

} // namespace tessaly::p2p
