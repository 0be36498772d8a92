// Waiting for an event instead of sleeping for a guessed time: the test goes on as soon as the condition
// holds, and fails only when it has not held within a limit far beyond any normal run.
#pragma once

#include <chrono>
#include <thread>

namespace tessaly::test {

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace tessaly::test
