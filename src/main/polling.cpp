#include "main/polling.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/clock.hpp"
#include "p2p/peer_calls.hpp"
#include "tls/https_client.hpp"

namespace tessaly::node {

namespace asio = boost::asio;

namespace {

struct PollTarget {
    std::string id;
    std::vector<std::string> ips;
    std::uint16_t port = 0;
};

std::vector<PollTarget> snapshot_targets(const models::AppState& state) {
    std::vector<PollTarget> targets;
    for (auto& peer : state.peers->list())
        targets.push_back(PollTarget{std::move(peer.id), std::move(peer.ips), peer.port});
    return targets;
}

// Asks one address for the peer's identity; true when it answered and was registered.
asio::awaitable<bool> poll_address(const std::shared_ptr<models::AppState>& state, const std::string& address,
                                   std::uint16_t port) {
    // An address that cannot form a URL is a failed request like any other.
    auto url = p2p::peer_url(address, port, p2p::info_path);
    if (!url || !state->probe_client) co_return false;

    tls::ClientRequest request;
    request.method = "GET";
    request.url = std::move(*url);
    request.headers = p2p::identity_headers(*state);
    const auto answer = co_await state->probe_client->request(std::move(request));
    if (!answer) co_return false;

    auto identity = p2p::read_identity_answer(*answer, port, p2p::polling_rules);
    if (!identity) co_return false;
    // Whoever answers at the address is recorded under its own fingerprint; the polled entry counts as
    // answered. The answer is the peer's own word only if the handshake proved the fingerprint it names.
    const auto evidence = p2p::answer_evidence(*answer, *identity);
    state->upsert_peer(std::move(identity->name), address, port, std::move(identity->fingerprint), evidence);
    co_return true;
}

asio::awaitable<void> polling_loop(std::shared_ptr<models::AppState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(state->ping_interval_secs));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await ping_all_peers(state);
    }
}

} // namespace

asio::awaitable<void> ping_all_peers(std::shared_ptr<models::AppState> state) {
    // Requests go out strictly one after the other; no lock is held while one is in flight.
    for (const auto& target : snapshot_targets(*state)) {
        bool answered = false;
        for (const auto& address : target.ips) {
            if (co_await poll_address(state, address, target.port)) {
                answered = true;
                break;
            }
        }
        if (!answered) state->mark_offline_if_silent(target.id);
    }
}

void start_polling(asio::any_io_executor executor, std::shared_ptr<models::AppState> state) {
    asio::co_spawn(executor, polling_loop(std::move(state)), asio::detached);
}

} // namespace tessaly::node
