// The node's one clock: Unix time in whole seconds, 0 when the system clock reads earlier than 1970.
// Tests replace it so that nothing needs to sleep.
#pragma once

#include <cstdint>
#include <functional>

namespace tessaly::models {

std::uint64_t unix_now();

// Replaces the clock for the whole process; an empty function restores the system clock.
void set_clock_for_tests(std::function<std::uint64_t()> clock);

} // namespace tessaly::models
