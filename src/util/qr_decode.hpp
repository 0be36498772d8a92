// Reading a QR code out of one grey camera frame, for a device whose browser cannot read codes itself. The
// decoder is a build option: without it every frame is answered as not decodable here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessaly::util {

// Whether this build carries the decoder.
bool qr_decoding_built_in();

// The text of the first QR code found in a frame of 8-bit luminance, `width` × `height` bytes row by row;
// nullopt when none is found (or the build has no decoder). The frame must hold exactly width × height bytes.
std::optional<std::string> decode_qr(std::span<const std::uint8_t> luminance, int width, int height);

} // namespace tessaly::util
