// Limits of the range scan.
#pragma once

#include <cstddef>

namespace tessaly::ui {

inline constexpr std::size_t max_probes_in_flight = 48;

} // namespace tessaly::ui
