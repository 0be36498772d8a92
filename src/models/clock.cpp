#include "models/clock.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace tessaly::models {
namespace {

std::mutex clock_mutex;
std::shared_ptr<const std::function<std::uint64_t()>> test_clock; // guarded by clock_mutex

std::uint64_t system_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

} // namespace

std::uint64_t unix_now() {
    std::shared_ptr<const std::function<std::uint64_t()>> clock;
    {
        std::lock_guard lock(clock_mutex);
        clock = test_clock;
    }
    // called outside the lock, so a test clock may itself log or read the time
    return clock ? (*clock)() : system_seconds();
}

void set_clock_for_tests(std::function<std::uint64_t()> clock) {
    auto replacement =
        clock ? std::make_shared<const std::function<std::uint64_t()>>(std::move(clock)) : nullptr;
    std::lock_guard lock(clock_mutex);
    test_clock = std::move(replacement);
}

} // namespace tessaly::models
