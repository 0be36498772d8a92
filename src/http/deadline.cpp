/*
 * Runs a callback once a movable time has passed: a watchdog coroutine sleeps until the armed time
 * and checks the clock against at_ on waking, so a wake that comes before at_ only re-arms the
 * timer.
 */
#include "http/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/detached.hpp"
#include "util/awaitable.hpp"

namespace tessaly::http {

namespace asio = boost::asio;

void Deadline::at(Clock::time_point when) {
    at_ = when;
    if (started_ && when < armed_) timer_.cancel();
}

void Deadline::start() {
    if (started_ || stopped_) return;
    started_ = true;
    // Named before spawning: g++ 12 mishandles a temporary handed to co_spawn.
    auto watcher = watch(shared_from_this());
    asio::co_spawn(timer_.get_executor(), std::move(watcher), models::log_escaped("срок запроса"));
}

void Deadline::stop() {
    stopped_ = true;
    cut_ = nullptr;
    timer_.cancel();
}

asio::awaitable<void> Deadline::watch(std::shared_ptr<Deadline> self) {
    while (!self->stopped_) {
        self->armed_ = self->at_;
        self->timer_.expires_at(self->armed_);
        co_await self->timer_.async_wait(util::use_tuple);
        if (self->stopped_) co_return;
        if (self->at_ <= Clock::now()) {
            self->stopped_ = true;
            // Moved into a local first: a stop() called from within the callback then clears cut_,
            // not the function that is running.
            if (auto cut = std::move(self->cut_)) cut();
            co_return;
        }
    }
}

} // namespace tessaly::http
