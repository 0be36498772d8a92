/*
 * Decides which connections a listener keeps, and evicts one that is waiting when a newcomer needs
 * its place. The table's mutex guards the list and the counts, while a connection changes its own
 * phase without that lock, so enter and evict_one settle their race by compare-and-exchange on the
 * phase. An evicted slot stays in the list, counted in evicting_, until its lease is released.
 */
#include "http/connections.hpp"

#include <boost/asio/post.hpp>

namespace tessaly::http {

namespace {

constexpr int as_int(ConnectionPhase phase) {
    return static_cast<int>(phase);
}

bool waiting(int phase) {
    return phase == as_int(ConnectionPhase::opening) || phase == as_int(ConnectionPhase::idle);
}

} // namespace

// evicted is final: once it is set, enter returns false and the connection must not start anything
// new. A failed exchange reloads current, so the loop sees an eviction that came in between.
bool ConnectionSlot::enter(ConnectionPhase phase) {
    int current = phase_.load();
    for (;;) {
        if (current == as_int(ConnectionPhase::evicted)) return false;
        // the time goes first, so that a listener that sees the new phase also sees when it began
        since_.store(Clock::now().time_since_epoch().count());
        if (phase_.compare_exchange_weak(current, as_int(phase))) return true;
    }
}

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
    if (this != &other) {
        release();
        table_ = std::move(other.table_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

void ConnectionLease::release() {
    // The table is let go only after its release has returned, so its mutex is not destroyed while
    // locked even if this was the last reference.
    if (table_ && slot_) table_->release(slot_);
    table_.reset();
    slot_.reset();
}

ConnectionLease ConnectionTable::admit(boost::asio::any_io_executor executor, std::string remote_address) {
    std::lock_guard lock(mutex_);
    if (per_address_ != 0) {
        const auto held = live_per_address_.find(remote_address);
        // Only a connection from the same address can make room here. The eviction may erase the
        // entry held points to, so held is not used afterwards.
        if (held != live_per_address_.end() && held->second >= per_address_ && !evict_one(&remote_address))
            return {};
    }
    // Evicted slots no longer count as live, so an eviction for the address just above has already
    // made room here and no second connection is lost.
    if (slots_.size() - evicting_ >= capacity_ && !evict_one()) return {};
    // Has to come before remote_address is moved into the slot.
    if (per_address_ != 0) ++live_per_address_[remote_address];
    auto slot = std::make_shared<ConnectionSlot>(std::move(executor), ConnectionSlot::Clock::now(),
                                                 std::move(remote_address));
    slots_.push_front(slot);
    slot->position_ = slots_.begin();
    return ConnectionLease(shared_from_this(), std::move(slot));
}

std::size_t ConnectionTable::live() const {
    std::lock_guard lock(mutex_);
    return slots_.size() - evicting_;
}

// Addresses are counted only under a per-address limit; without one this gives 0.
std::size_t ConnectionTable::live_from(const std::string& remote_address) const {
    std::lock_guard lock(mutex_);
    const auto held = live_per_address_.find(remote_address);
    return held == live_per_address_.end() ? 0 : held->second;
}

void ConnectionTable::release(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex_);
    // evict_one has already taken an evicted connection off its address's count, so doing it here
    // too would count it down twice.
    if (slot->evicted())
        --evicting_;
    else
        forget_address(slot->remote_address_);
    slots_.erase(slot->position_);
}

void ConnectionTable::forget_address(const std::string& remote_address) {
    if (per_address_ == 0) return;
    const auto held = live_per_address_.find(remote_address);
    if (held != live_per_address_.end() && --held->second == 0) live_per_address_.erase(held);
}

// Picks the connection that has waited longest, among those of one address if given. Connections
// at work are passed over, and false means that none was waiting.
bool ConnectionTable::evict_one(const std::string* remote_address) {
    for (;;) {
        std::shared_ptr<ConnectionSlot> oldest;
        ConnectionSlot::Clock::rep oldest_since = 0;
        for (const auto& slot : slots_) {
            if (!waiting(slot->phase_.load())) continue;
            if (remote_address && slot->remote_address_ != *remote_address) continue;
            const auto since = slot->since_.load();
            if (!oldest || since < oldest_since) {
                oldest = slot;
                oldest_since = since;
            }
        }
        if (!oldest) return false;
        int seen = oldest->phase_.load();
        // The connection may have started a request since it was looked at: then look again.
        if (!waiting(seen) || !oldest->phase_.compare_exchange_strong(seen, as_int(ConnectionPhase::evicted)))
            continue;
        ++evicting_;
        forget_address(oldest->remote_address_);
        // Posted, so that close_ runs on the connection's own executor and not under the table's
        // mutex, which release would need. The captured pointer keeps the slot alive until then.
        boost::asio::post(oldest->executor_, [oldest] {
            if (oldest->close_) oldest->close_();
        });
        return true;
    }
}

} // namespace tessaly::http
