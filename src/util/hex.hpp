// Hex text of bytes, as fingerprints and the node's own records write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

namespace tessaly::util {

// 0..15 for a hex digit of either case, -1 for any other byte.
inline int hex_digit_value(char c) {
    return OPENSSL_hexchar2int(static_cast<unsigned char>(c));
}

// Two lower-case hex digits a byte.
std::string to_hex(std::string_view bytes);

// The bytes of an even number of hex digits (either case); nothing for any other text.
std::optional<std::string> from_hex(std::string_view hex);

// Only the digits 0-9 and a-f (true for the empty text).
bool is_lower_hex(std::string_view text);

// `bytes` random bytes from the system's generator as lower-case hex; nothing when it has none to give.
std::optional<std::string> random_hex(std::size_t bytes);

// The lower-case hex SHA-256 of the bytes ("" if the library fails).
std::string sha256_hex(std::string_view bytes);

} // namespace tessaly::util
