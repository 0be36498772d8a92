/*
 * Turns bytes into hex text and back, and passes OpenSSL's random bytes and SHA-256 digests
 * through the same encoder, with failures returned as values.
 */
#include "util/hex.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tessaly::util {

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // As unsigned char, bytes from 0x80 up stay positive and index digits correctly: 0xAF gives 10
    // and 15, so "af".
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

std::optional<std::string> random_hex(std::size_t bytes) {
    std::string random(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size())) != 1)
        return std::nullopt;
    return to_hex(random);
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit_value(hex[i]);
        const int low = hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Both digits are 0 to 15 here, so the sum fits one byte: "7f" gives 7 * 16 + 15 = 127.
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

bool is_lower_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The call sets length to 32 for SHA-256, less than the buffer holds, so 64 digits come out.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

} // namespace tessaly::util
