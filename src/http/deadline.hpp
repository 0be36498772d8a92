// The one time-limit scheme of both listeners: a connection has one deadline at a time (the TLS handshake and
// first head, a later head, an idle wait, a stalled body or answer) and a watchdog that runs `cut` when it
// passes. Moving the deadline later costs nothing (the watchdog re-arms when it wakes); earlier than the
// watchdog's timer wakes it. A body read lifts the deadline between its reads and sets it again, each a
// little later than the last: the timer stays as it was. Used on the connection's own single-threaded context
// only; always held by a shared_ptr (DeadlineOwner).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessaly::http {

class Deadline : public std::enable_shared_from_this<Deadline> {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    void at(Clock::time_point when);
    void after(std::chrono::milliseconds span) { at(Clock::now() + span); }
    void never() { at_ = Clock::time_point::max(); }
    Clock::time_point when() const { return at_; }
    void on_cut(std::function<void()> cut) { cut_ = std::move(cut); }

    // Starts the watchdog (once); it ends at the cut or at stop().
    void start();
    void stop();

  private:
    static boost::asio::awaitable<void> watch(std::shared_ptr<Deadline> self);
    boost::asio::steady_timer timer_;
    Clock::time_point at_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max(); // what the watchdog's timer waits for
    std::function<void()> cut_;
    bool started_ = false;
    bool stopped_ = false;
};

// Owns a deadline for the life of one connection step and stops its watchdog whichever way the step ends.
class DeadlineOwner {
  public:
    explicit DeadlineOwner(const boost::asio::any_io_executor& executor)
        : deadline_(std::make_shared<Deadline>(executor)) {}
    ~DeadlineOwner() { deadline_->stop(); }
    DeadlineOwner(const DeadlineOwner&) = delete;
    DeadlineOwner& operator=(const DeadlineOwner&) = delete;
    Deadline& operator*() const { return *deadline_; }
    Deadline* operator->() const { return deadline_.get(); }

  private:
    std::shared_ptr<Deadline> deadline_;
};

} // namespace tessaly::http
