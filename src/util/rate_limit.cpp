#include "util/rate_limit.hpp"

#include <iterator>

namespace tessaly::util {

RateLimiter::RateLimiter(std::size_t limit, std::uint64_t window_secs, std::size_t max_keys)
    : limit_(limit), window_secs_(window_secs), max_keys_(max_keys) {}

bool RateLimiter::allow(const std::string& key, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(key);
    if (found == windows_.end()) {
        if (windows_.size() >= max_keys_)
            std::erase_if(windows_, [&](const auto& item) { return ended(item.second, now); });
        // Every followed key is busy in its window: a newcomer waits for the windows to end rather than
        // push out a key that has used its window up (which would give that one a fresh window).
        if (windows_.size() >= max_keys_) return false;
        found = windows_.emplace(key, Window{now, 0}).first;
    } else if (ended(found->second, now)) {
        found->second = Window{now, 0};
    }
    if (found->second.count >= limit_) return false;
    ++found->second.count;
    return true;
}

bool RateLimiter::used_up(const std::string& key, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(key);
    return found != windows_.end() && !ended(found->second, now) && found->second.count >= limit_;
}

void RateLimiter::clear() {
    std::lock_guard lock(mutex_);
    windows_.clear();
}

} // namespace tessaly::util
