// What an HTTP header line may hold, for the headers the node writes as an answer and as a request: a header
// that would end its line early could smuggle further headers or a second message onto the wire.
#pragma once

#include <string_view>

namespace tessaly::util {

// A token: visible ASCII without ':' (and not empty).
constexpr bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || byte == ':') return false;
    }
    return true;
}

// Anything but the bytes that end a line (CR, LF) or a C string (NUL).
constexpr bool is_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace tessaly::util
