/*
 * Turns OpenSSL's results into standard strings: the thread's pending error as text, and a
 * certificate as DER bytes, which are then hashed into its fingerprint.
 */
#include "util/openssl.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "util/hex.hpp"

namespace tessaly::util {

std::optional<std::string> take_openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::nullopt;
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    return std::string(buffer.data());
}

std::optional<std::string> der_of(const X509* certificate) {
    if (certificate == nullptr) return std::nullopt;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, so it has to go back through
    // OPENSSL_free once copied.
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::string fingerprint_of_certificate(const X509* certificate) {
    const auto der = der_of(certificate);
    return der ? sha256_hex(*der) : std::string();
}

} // namespace tessaly::util
