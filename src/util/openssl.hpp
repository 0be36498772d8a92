// What the TLS code of the listener and of the peer clients shares.
#pragma once

#include <optional>
#include <string>

#include <openssl/types.h>

namespace tessaly::util {

// TLS 1.2 suites of both the listener and the peer clients: forward secret key exchange and authenticated
// encryption only (TLS 1.3 has nothing else anyway).
inline constexpr const char* tls12_cipher_suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// The oldest error in this thread's OpenSSL error queue as the library's text, nothing when the queue is
// empty; the queue is cleared either way, so that a later failure does not report this one.
std::optional<std::string> take_openssl_error();

// The certificate's DER bytes, nothing when it cannot be encoded.
std::optional<std::string> der_of(const X509* certificate);
// The fingerprint that names a node: SHA-256 of the certificate's DER bytes as 64 lower-case hex digits;
// empty when there is no certificate or it cannot be encoded.
std::string fingerprint_of_certificate(const X509* certificate);

} // namespace tessaly::util
