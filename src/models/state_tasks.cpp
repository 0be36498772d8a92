// The state's work that waits on the blocking pool or a timer.
#include "models/state_tasks.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "models/detached.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"

namespace tessaly::models {

namespace {

// The coroutine owns the state and the id by value, because it outlives the call that spawned it
// and a reference could dangle during the wait.
boost::asio::awaitable<void> remove_transfer_after_lifetime(std::shared_ptr<AppState> state, std::string id) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, finished_transfer_lifetime);
    const auto [error] = co_await timer.async_wait(util::use_tuple);
    // A timer wait that ends with an error leaves the record where it is.
    if (!error) state->remove_transfer(id);
}

} // namespace

// The state is held by reference across the suspension, so the caller must keep it alive until the
// coroutine finishes.
boost::asio::awaitable<std::optional<PeerDevice>> trust(AppState& state, std::string fingerprint,
                                                        bool trusted) {
    auto entry = state.set_trust(fingerprint, trusted);
    // With no entry nothing is written, and the caller gets the empty optional. The table is
    // changed before the save, since the file is written from the table as it then stands.
    if (entry && state.saved) {
        auto save = [&state] { state.save_trust_now(); };
        co_await util::run_blocking(std::move(save));
    }
    co_return entry;
}

boost::asio::awaitable<ForgetOutcome> forget_peer(AppState& state, std::string fingerprint) {
    const auto forgotten = state.forget(fingerprint);
    // Forgetting a peer that was not trusted needs no rewrite of the trust file.
    if (forgotten.was_trusted && state.saved) {
        auto save = [&state] { state.save_trust_now(); };
        co_await util::run_blocking(std::move(save));
    }
    co_return forgotten.outcome;
}

void remove_transfer_later(AppState& state, const boost::asio::any_io_executor& executor, std::string id) {
    // a state that nobody shares (some in-process tests) has nothing to wait for
    auto self = state.weak_from_this().lock();
    if (!self) return;
    auto task = remove_transfer_after_lifetime(self, std::move(id));
    boost::asio::co_spawn(executor, std::move(task), log_escaped("удаление записи передачи", self));
}

} // namespace tessaly::models
