// Pieces of the media sender that its tests look at directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "models/app_state.hpp"

namespace tessaly::ui {

// 32 KiB below 1 MiB, 128 KiB below 15 MiB, 512 KiB from there on.
std::size_t media_chunk_size(std::uint64_t total);

// Publishes the first progress record of a delivery under an identifier that no listed record uses: the
// record's id as given, else with "_2", "_3", ... appended. Returns the identifier taken.
std::string claim_transfer_id(models::AppState& state, models::TransferProgress record);

} // namespace tessaly::ui
