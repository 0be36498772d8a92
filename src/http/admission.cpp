/*
 * Keeps one entry per remote address with its handshake tokens, strikes and ban, all under one
 * mutex. Taking a handshake or recording a strike creates a missing entry, while a ban check only
 * looks one up. Tokens are topped up from the elapsed time on use, so no timer is needed.
 */
#include "http/admission.hpp"

#include <algorithm>

namespace tessaly::http {

std::size_t AddressGate::tracked() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void AddressGate::refill(Entry& entry, Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - entry.refilled).count();
    // With the default rate an empty bucket holds 4 tokens after half a second and is full after 8
    // seconds.
    if (seconds > 0) entry.tokens = std::min(rate_.burst, entry.tokens + seconds * rate_.per_second);
    // Callers may read the clock before they get the lock, so now can be older than the last
    // refill; moving back would credit the same time twice.
    entry.refilled = std::max(entry.refilled, now);
}

void AddressGate::prune(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        refill(e, now);
        // Such an entry answers just as a fresh one would, so forgetting it changes nothing for
        // the address.
        const bool quiet = e.tokens >= rate_.burst && e.banned_until <= now &&
                           (e.strikes == 0 || now - e.first_strike > rate_.strike_window);
        it = quiet ? entries_.erase(it) : std::next(it);
    }
}

AddressGate::Entry& AddressGate::entry(const std::string& address, Clock::time_point now) {
    auto it = entries_.find(address);
    if (it != entries_.end()) return it->second;
    if (entries_.size() >= gate_max_addresses) prune(now);
    Entry fresh;
    fresh.tokens = rate_.burst;
    fresh.refilled = now;
    return entries_.emplace(address, fresh).first->second;
}

bool AddressGate::banned(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(address);
    return it != entries_.end() && it->second.banned_until > now;
}

bool AddressGate::take_handshake(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Entry& e = entry(address, now);
    if (e.banned_until > now) return false;
    refill(e, now);
    if (e.tokens < 1) return false;
    e.tokens -= 1;
    return true;
}

void AddressGate::strike(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Entry& e = entry(address, now);
    if (e.strikes == 0 || now - e.first_strike > rate_.strike_window) {
        e.strikes = 0;
        e.first_strike = now;
    }
    // By default the third strike within 60 seconds of the first starts the ban, and counting then
    // begins again from zero.
    if (++e.strikes >= rate_.strikes) {
        e.banned_until = now + rate_.ban_time;
        e.strikes = 0;
    }
}

} // namespace tessaly::http
