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
    if (table_ && slot_) table_->release(slot_);
    table_.reset();
    slot_.reset();
}

ConnectionLease ConnectionTable::admit(boost::asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    if (slots_.size() - evicting_ >= capacity_ && !evict_one()) return {};
    auto slot = std::make_shared<ConnectionSlot>(std::move(executor), ConnectionSlot::Clock::now());
    slots_.push_front(slot);
    slot->position_ = slots_.begin();
    return ConnectionLease(shared_from_this(), std::move(slot));
}

std::size_t ConnectionTable::live() const {
    std::lock_guard lock(mutex_);
    return slots_.size() - evicting_;
}

void ConnectionTable::release(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex_);
    if (slot->evicted()) --evicting_;
    slots_.erase(slot->position_);
}

bool ConnectionTable::evict_one() {
    for (;;) {
        std::shared_ptr<ConnectionSlot> oldest;
        ConnectionSlot::Clock::rep oldest_since = 0;
        for (const auto& slot : slots_) {
            if (!waiting(slot->phase_.load())) continue;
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
        boost::asio::post(oldest->executor_, [oldest] {
            if (oldest->close_) oldest->close_();
        });
        return true;
    }
}

} // namespace tessaly::http
