// Counting events per key in fixed windows of time, so that a handler can refuse a caller that asks too
// often. The clock is the caller's (whole seconds), so tests need no sleeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessaly::util {

class RateLimiter {
  public:
    // At most `limit` events per key in each window of `window_secs`; at most `max_keys` keys are followed
    // within one window (memory stays bounded whatever the callers name themselves).
    RateLimiter(std::size_t limit, std::uint64_t window_secs, std::size_t max_keys);

    // Counts one event of the key at now; false (and nothing counted) when the key has used its window up,
    // or when max_keys other keys are active in theirs.
    bool allow(const std::string& key, std::uint64_t now);

    // Whether the key has used its window up at now (nothing counted).
    bool used_up(const std::string& key, std::uint64_t now);

    std::size_t limit() const { return limit_; }
    // Forgets every count (tests that run one after another in one process at one fixed time).
    void clear();

  private:
    struct Window {
        std::uint64_t start = 0;
        std::size_t count = 0;
    };
    bool ended(const Window& window, std::uint64_t now) const {
        return now < window.start || now - window.start >= window_secs_;
    }

    const std::size_t limit_;
    const std::uint64_t window_secs_;
    const std::size_t max_keys_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
};

} // namespace tessaly::util
