// The decoding is ZXing's; this file only hands it the frame and keeps to QR codes.
#include "util/qr_decode.hpp"

#ifdef TESSALY_HAVE_ZXING
#include <exception>

#define ZX_USE_UTF8 // text() as UTF-8 bytes rather than a wide string
#include <ReadBarcode.h>
#endif

namespace tessaly::util {

#ifdef TESSALY_HAVE_ZXING

bool qr_decoding_built_in() {
    return true;
}

std::optional<std::string> decode_qr(std::span<const std::uint8_t> luminance, int width, int height) {
    if (width <= 0 || height <= 0 ||
        luminance.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return std::nullopt;
    const ZXing::ImageView image(luminance.data(), width, height, ZXing::ImageFormat::Lum);
    // A phone held at an angle or a little out of focus is the common case: try hard, but only for QR codes.
    const auto hints = ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode).setTryHarder(true);
    try {
        const auto result = ZXing::ReadBarcode(image, hints);
        if (!result.isValid()) return std::nullopt;
        return result.text();
    } catch (const std::exception&) { // only out of memory: a frame that cannot be read
        return std::nullopt;
    }
}

#else

bool qr_decoding_built_in() {
    return false;
}

std::optional<std::string> decode_qr(std::span<const std::uint8_t>, int, int) {
    return std::nullopt;
}

#endif

} // namespace tessaly::util
