// A QR code of a short text, drawn as a self-contained SVG image (no outside resources, no script), for pages
// that show an address or a pairing code to another device's camera.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessaly::util {

// Modules of light margin around the symbol: the quiet zone that scanners need.
inline constexpr int qr_quiet_zone = 4;

// The SVG of a QR code (error correction level M) that carries exactly these bytes, in the smallest symbol
// the encoder finds: runs of digits or of upper-case letters and `$%*+-./: ` take fewer bits than other
// bytes, so a text meant to be scanned is best written in upper case. Dark modules are one path on a white
// square, one SVG unit per module, sized by the page. An empty text, one with a NUL byte, or one too long for
// the largest symbol is an error with a short English reason.
std::expected<std::string, std::string> qr_svg(std::string_view text);

} // namespace tessaly::util
