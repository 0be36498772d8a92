// Pieces of the media sender that its tests look at directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "models/app_state.hpp"

namespace tessaly::ui {

// 32 KiB below 1 MiB, 128 KiB below 15 MiB, 512 KiB from there on.
std::size_t media_chunk_size(std::uint64_t total);

} // namespace tessaly::ui
