/*
 * Takes the oldest queued error code, empties the queue, then formats the code, which no longer
 * needs the queue.
 */
#include "util/openssl.hpp"

#include <array>

#include <openssl/err.h>

namespace tessaly::util {

std::optional<std::string> take_openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::nullopt;
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    return std::string(buffer.data());
}

} // namespace tessaly::util
