// The QR matrix comes from libqrencode; this file only turns its modules into SVG path runs.
#include "util/qr_svg.hpp"

#include <cerrno>
#include <memory>

#include <qrencode.h>

namespace tessaly::util {

namespace {

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

std::expected<std::string, std::string> qr_svg(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("nothing to encode"));
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("a NUL byte cannot be encoded"));
    const std::string terminated(text);
    errno = 0;
    // Version 0 picks the smallest symbol; the byte-mode hint without case folding keeps every byte as it is
    // while still letting the encoder split out digit and alphanumeric runs.
    std::unique_ptr<QRcode, QrFree> code(
        QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) {
        if (errno == ERANGE) return std::unexpected(std::string("text too long for a QR code"));
        return std::unexpected(std::string("the QR encoder failed"));
    }
    const int width = code->width;
    const int side = width + 2 * qr_quiet_zone;
    const std::string side_text = std::to_string(side);
    std::string svg;
    svg.reserve(static_cast<std::size_t>(width) * width * 4 + 256);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side_text + ' ' + side_text +
           "\" shape-rendering=\"crispEdges\" role=\"img\"><rect width=\"" + side_text + "\" height=\"" +
           side_text + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    // One horizontal run of dark modules per rectangle keeps the path short.
    for (int y = 0; y < width; ++y) {
        const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * width;
        for (int x = 0; x < width;) {
            if ((row[x] & 1) == 0) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < width && (row[x + run] & 1) != 0)
                ++run;
            svg += 'M' + std::to_string(x + qr_quiet_zone) + ' ' + std::to_string(y + qr_quiet_zone) + 'h' +
                   std::to_string(run) + "v1h-" + std::to_string(run) + 'z';
            x += run;
        }
    }
    svg += "\"/></svg>";
    return svg;
}

} // namespace tessaly::util
