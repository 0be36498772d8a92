// The connections of one listener, so that a full listener can make room for a newcomer: it closes a
// connection that only waits (idle between requests, or still in its handshake or request head), the one
// waiting longest first, and refuses the newcomer only when every connection is at work. A connection at
// work (a request being read, handled or answered) is never taken back, however slow it is. A table with a
// per-address limit applies the same rule to each remote address: an address at its limit makes room among
// its own waiting connections, or its newcomer is refused, so one device cannot fill the listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

namespace tessaly::http {

enum class ConnectionPhase : int {
    opening, // handshake or request head under way: nothing of a request was taken yet
    idle,    // kept alive between requests
    busy,    // a request is being read, handled or answered
    evicted, // taken back by the listener: the connection stops at its next step
};

class ConnectionTable;

// One connection's entry. phase and close are used on the connection's own thread; the listener only
// reads the phase and claims an idle or opening entry with a compare-and-swap.
class ConnectionSlot {
  public:
    using Clock = std::chrono::steady_clock;
    ConnectionSlot(boost::asio::any_io_executor executor, Clock::time_point accepted_at,
                   std::string remote_address = {})
        : executor_(std::move(executor)), accepted_at_(accepted_at),
          since_(accepted_at.time_since_epoch().count()), remote_address_(std::move(remote_address)) {}

    // Moves to a new phase; false when the listener has taken the connection back, which must then end.
    bool enter(ConnectionPhase phase);
    bool evicted() const { return phase_.load() == static_cast<int>(ConnectionPhase::evicted); }
    // How the listener closes this connection, run on the connection's thread; replaced as the connection
    // passes from one layer to the next, and cleared before what it refers to is gone.
    void on_evict(std::function<void()> close) { close_ = std::move(close); }
    Clock::time_point accepted_at() const { return accepted_at_; }

  private:
    friend class ConnectionTable;
    boost::asio::any_io_executor executor_;
    Clock::time_point accepted_at_;
    std::atomic<int> phase_{static_cast<int>(ConnectionPhase::opening)};
    std::atomic<Clock::rep> since_; // when the current phase began: the order of eviction
    std::function<void()> close_;
    std::string remote_address_;
    std::list<std::shared_ptr<ConnectionSlot>>::iterator position_;
};

// Holds a slot in its table for as long as the connection lives; the last step of every connection.
class ConnectionLease {
  public:
    ConnectionLease() = default;
    ConnectionLease(std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionSlot> slot)
        : table_(std::move(table)), slot_(std::move(slot)) {}
    ConnectionLease(ConnectionLease&& other) noexcept = default;
    ConnectionLease& operator=(ConnectionLease&& other) noexcept;
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    ~ConnectionLease() { release(); }
    const std::shared_ptr<ConnectionSlot>& slot() const { return slot_; }

  private:
    void release();
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<ConnectionSlot> slot_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  public:
    // per_address 0: no limit per remote address.
    explicit ConnectionTable(std::size_t capacity, std::size_t per_address = 0)
        : capacity_(capacity), per_address_(per_address) {}

    // Registers a just accepted connection whose coroutines run on executor. When the table (or the
    // remote address's share of it) is full, one waiting connection (of that address) is closed to make
    // room; when none waits, the result is empty and the newcomer must be closed at once.
    ConnectionLease admit(boost::asio::any_io_executor executor, std::string remote_address = {});
    std::size_t live() const; // connections counted against the capacity (not the ones being evicted)
    std::size_t live_from(const std::string& remote_address) const;

  private:
    friend class ConnectionLease;
    void release(const std::shared_ptr<ConnectionSlot>& slot);
    // Under mutex_; only connections of remote_address when it is given.
    bool evict_one(const std::string* remote_address = nullptr);
    void forget_address(const std::string& remote_address); // under mutex_

    const std::size_t capacity_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<ConnectionSlot>> slots_;
    std::size_t evicting_ = 0;
    std::unordered_map<std::string, std::size_t> live_per_address_; // only with a per-address limit
};

} // namespace tessaly::http
