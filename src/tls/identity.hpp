// The node's permanent identity: a self-signed ECDSA P-256 certificate and its key, kept in
// ".identity_{port}.json" in the working directory so that the fingerprint, and with it the PIN, survives
// restarts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::tls {

// An identity file that was there but could not be used, so that a new identity (a new PIN) was made.
struct ReplacedFile {
    std::string path;
    std::string reason;                 // short English description
    std::optional<std::string> kept_as; // where the old file was moved; none when it could not be moved
};

// Beside the identity file, the name a damaged one is kept under when a new identity replaces it.
inline constexpr const char* damaged_suffix = ".damaged";

struct Identity {
    std::string cert_der;                 // DER bytes of the certificate
    std::string key_der;                  // PKCS#8 DER bytes of the private key
    std::string fingerprint;              // SHA-256 of cert_der, 64 lower-case hex digits
    std::optional<ReplacedFile> replaced; // set by load_or_create_identity when it replaced a file
};

inline constexpr const char* identity_generation_failure = "Ошибка генерации сертификата";

std::string identity_file_name(std::uint16_t p2p_port); // ".identity_{port}.json"

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string fingerprint_of(std::string_view der);

// Reads the identity file of the port (in the working directory) or makes a new identity and writes the
// file atomically with mode 0600. A file that is there but unusable is moved aside (damaged_suffix) and
// named in the new identity's `replaced`. The error is the generation failure's description (fatal at
// start-up).
std::expected<Identity, std::string> load_or_create_identity(std::string_view lan_ip, std::uint16_t p2p_port);

// The reader alone: the identity held in a file's text, or nullopt-like error when it must be replaced.
std::expected<Identity, std::string> read_identity_text(std::string_view text);

} // namespace tessaly::tls
