/*
 * Gives a node its lasting TLS identity: a self-signed EC certificate, its private key and the
 * certificate's fingerprint, stored as one JSON file per port. Loading reads that file and accepts
 * it only if it parses, decodes from hexadecimal and carries the fingerprint computed from its own
 * certificate. Otherwise a new key and certificate are generated, and the new file is written over
 * the old path. Failures travel back as text in std::expected, and a stored file that had to be
 * replaced is reported in the new identity.
 */
#include "tls/identity.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/openssl.hpp"

namespace tessaly::tls {
namespace {

constexpr const char* identity_curve = "P-256";
constexpr const char* valid_from = "19750101000000Z";
constexpr const char* valid_until = "40960101000000Z";
constexpr const char* subject_common_name = "tessaly";
constexpr const char* loopback_dns_name = "localhost";
// Stays under the 20 octets that X.509 allows a serial number.
constexpr std::size_t serial_bytes = 16;
constexpr std::size_t max_dns_name_length = 253;
constexpr std::size_t max_dns_label_length = 63;
constexpr mode_t identity_file_mode = 0600;

// The deleters let each early return of generate_identity release whatever OpenSSL objects were
// built so far.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
// Frees the list together with the entries pushed into it.
struct NamesFree {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct EncoderFree {
    void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
struct BignumFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};

// The most recent OpenSSL error as text, so that a generation failure explains itself.
std::string openssl_failure(std::string_view step) {
    // The step alone is the message when OpenSSL has queued no error.
    std::string text(step);
    if (const auto error = util::take_openssl_error()) text += ": " + *error;
    return text;
}

// Explicit ASCII ranges keep the answer independent of the locale and refuse the bytes of
// non-ASCII names.
bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Walks the name label by label. For "ab.c" the first dot is at 2, giving "ab"; start becomes 3,
// no further dot is found, and "c" is the last label. A trailing dot, as in "host.", leaves an
// empty last label and is refused.
bool is_valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > max_dns_name_length) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.size() > max_dns_label_length) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_dns_label_char(c)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The raw bytes of an IPv4 or IPv6 literal, as an IP-address entry carries them.
std::optional<std::string> ip_address_bytes(const std::string& text) {
    std::array<unsigned char, 16> buffer{};
    if (inet_pton(AF_INET, text.c_str(), buffer.data()) == 1)
        return std::string(reinterpret_cast<const char*>(buffer.data()), 4);
    if (inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1)
        return std::string(reinterpret_cast<const char*>(buffer.data()), 16);
    return std::nullopt;
}

// Appends a DNS entry to the list. On success the list owns the entry; on failure everything
// allocated here is freed and the list is unchanged.
bool add_dns_name(GENERAL_NAMES* names, std::string_view dns) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) return false;
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    if (value == nullptr || ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size())) != 1) {
        ASN1_IA5STRING_free(value);
        GENERAL_NAME_free(entry);
        return false;
    }
    // From here the entry owns the value, so freeing the entry below releases both; freeing the
    // value as well would be a double free.
    GENERAL_NAME_set0_value(entry, GEN_DNS, value);
    if (sk_GENERAL_NAME_push(names, entry) == 0) {
        GENERAL_NAME_free(entry);
        return false;
    }
    return true;
}

// Takes the raw address bytes, 4 or 16 of them, not the text form. Ownership passes as in
// add_dns_name.
bool add_ip_address(GENERAL_NAMES* names, std::string_view raw) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) return false;
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (value == nullptr || ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(raw.data()),
                                                  static_cast<int>(raw.size())) != 1) {
        ASN1_OCTET_STRING_free(value);
        GENERAL_NAME_free(entry);
        return false;
    }
    GENERAL_NAME_set0_value(entry, GEN_IPADD, value);
    if (sk_GENERAL_NAME_push(names, entry) == 0) {
        GENERAL_NAME_free(entry);
        return false;
    }
    return true;
}

std::expected<std::string, std::string> pkcs8_der(EVP_PKEY* key) {
    // PrivateKeyInfo is the unencrypted PKCS#8 structure, so the result is protected only by how
    // it is stored.
    std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
    // OpenSSL can return a context even when no encoder fits the key, so the count is checked as
    // well as the pointer.
    if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0)
        return std::unexpected(openssl_failure("no PKCS#8 encoder for the key"));
    // A null pointer makes the encoder allocate the buffer, which the caller must then free.
    unsigned char* data = nullptr;
    size_t length = 0;
    if (OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1)
        return std::unexpected(openssl_failure("encoding the private key failed"));
    std::string der(reinterpret_cast<const char*>(data), length);
    // Wipes the key bytes before the buffer returns to the heap; the string above already has its
    // copy.
    OPENSSL_clear_free(data, length);
    return der;
}

std::expected<Identity, std::string> generate_identity(std::string_view lan_ip) {
    // The address goes into the certificate as it is, so it must be something a certificate can name.
    std::string address(lan_ip);
    std::optional<std::string> ip_bytes = ip_address_bytes(address);
    if (!ip_bytes && !is_valid_dns_name(address))
        return std::unexpected("invalid subject alternative name: '" + address +
                               "' is neither an IP address nor a valid DNS name");

    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", identity_curve));
    if (!key) return std::unexpected(openssl_failure("key generation failed"));

    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert) return std::unexpected(openssl_failure("certificate allocation failed"));
    // Extensions, and so the alternative names added below, exist only in version 3 certificates.
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1)
        return std::unexpected(openssl_failure("setting the certificate version failed"));

    std::array<unsigned char, serial_bytes> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1)
        return std::unexpected(openssl_failure("random serial number failed"));
    // A DER integer is signed, so a set top bit would cost an extra zero byte. A first byte of
    // 0x80 becomes 0x00 here and 0x01 on the next line; 0xfe becomes 0x7e, then 0x7f.
    serial[0] &= 0x7f; // a positive serial number
    serial[0] |= 0x01; // and one without leading zero bytes
    std::unique_ptr<BIGNUM, BignumFree> serial_number(
        BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!serial_number ||
        BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert.get())) == nullptr)
        return std::unexpected(openssl_failure("setting the serial number failed"));

    // Points into the certificate and must not be freed. The same name is copied in as issuer, as
    // a self-signed certificate needs.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(subject_common_name), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), subject) != 1)
        return std::unexpected(openssl_failure("setting the subject name failed"));

    // This setter picks the encoding X.509 requires: years up to 2049 become UTCTime, later ones
    // stay GeneralizedTime.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), valid_from) != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), valid_until) != 1)
        return std::unexpected(openssl_failure("setting the validity failed"));

    if (X509_set_pubkey(cert.get(), key.get()) != 1)
        return std::unexpected(openssl_failure("setting the public key failed"));

    std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
    if (!names || !add_dns_name(names.get(), loopback_dns_name) ||
        !(ip_bytes ? add_ip_address(names.get(), *ip_bytes) : add_dns_name(names.get(), address)))
        return std::unexpected(openssl_failure("building the subject alternative names failed"));
    // The list is encoded into the certificate, so it remains ours to free. The 0 marks the
    // extension as not critical.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return std::unexpected(openssl_failure("adding the subject alternative names failed"));

    // Must come after every field is set, since the signature covers them all. Success returns the
    // signature's length, hence the test against zero.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return std::unexpected(openssl_failure("signing the certificate failed"));

    unsigned char* cert_data = nullptr;
    int cert_length = i2d_X509(cert.get(), &cert_data);
    if (cert_length <= 0) return std::unexpected(openssl_failure("encoding the certificate failed"));
    std::string cert_der(reinterpret_cast<const char*>(cert_data), static_cast<std::size_t>(cert_length));
    OPENSSL_free(cert_data);

    auto key_der = pkcs8_der(key.get());
    if (!key_der) return std::unexpected(key_der.error());

    Identity identity;
    // Computed before cert_der is moved from on the next line.
    identity.fingerprint = fingerprint_of(cert_der);
    identity.cert_der = std::move(cert_der);
    identity.key_der = std::move(*key_der);
    return identity;
}

// Needs no JSON escaping, as the values are hexadecimal text. The member names must match those
// read_identity_text looks up.
std::string identity_file_text(const Identity& identity) {
    return "{\n  \"cert_hex\": \"" + util::to_hex(identity.cert_der) + "\",\n  \"key_hex\": \"" +
           util::to_hex(identity.key_der) + "\",\n  \"fingerprint\": \"" + identity.fingerprint + "\"\n}";
}

} // namespace

std::string identity_file_name(std::uint16_t p2p_port) {
    return ".identity_" + std::to_string(p2p_port) + ".json";
}

// Hashes the certificate's DER bytes; generation and the check on loading share it, so the two
// cannot drift apart.
std::string fingerprint_of(std::string_view der) {
    return util::sha256_hex(der);
}

std::expected<Identity, std::string> read_identity_text(std::string_view text) {
    // The parser refuses invalid UTF-8 and trailing garbage; trailing white space is fine.
    nlohmann::json document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::unexpected("not a JSON object");
    // Returns a pointer into the parsed document, valid only while that document lives; null
    // stands for a missing member or one of another type.
    auto member = [&](const char* name) -> const std::string* {
        auto it = document.find(name);
        if (it == document.end() || !it->is_string()) return nullptr;
        return it->get_ptr<const std::string*>();
    };
    const std::string* cert_hex = member("cert_hex");
    const std::string* key_hex = member("key_hex");
    const std::string* fingerprint = member("fingerprint");
    if (!cert_hex || !key_hex || !fingerprint) return std::unexpected("a member is missing or not a string");
    auto cert = util::from_hex(*cert_hex);
    auto key = util::from_hex(*key_hex);
    if (!cert || !key) return std::unexpected("bad hexadecimal");
    // Compared as text, so a stored fingerprint in different letter case is refused too.
    if (fingerprint_of(*cert) != *fingerprint) return std::unexpected("fingerprint mismatch");
    return Identity{std::move(*cert), std::move(*key), *fingerprint};
}

// Fails only when generation fails. A stored identity is returned as it is, even if its
// certificate names an address other than lan_ip, which is used only for a new one.
std::expected<Identity, std::string> load_or_create_identity(std::string_view lan_ip,
                                                             std::uint16_t p2p_port) {
    // A relative path, so the identity found depends on the working directory.
    const std::string path = identity_file_name(p2p_port);
    std::optional<ReplacedFile> replaced;
    // Three outcomes: an error, no file (an empty optional, which reports nothing as replaced), or
    // the text.
    auto text = util::read_file_if_any(path);
    if (!text) {
        replaced = ReplacedFile{path, text.error(), std::nullopt}; // e.g. a folder in its place
    } else if (*text) {
        auto stored = read_identity_text(**text);
        if (stored) return stored;
        // Kept beside, so that a file damaged by hand or by the disk can still be looked at or put back.
        std::string aside = path + damaged_suffix;
        // rename overwrites an earlier file kept under that name, so only the latest damaged one
        // survives. If it fails, no kept copy is reported.
        const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
        replaced = ReplacedFile{path, stored.error(), moved ? std::optional(std::move(aside)) : std::nullopt};
    }
    auto fresh = generate_identity(lan_ip);
    if (!fresh) return fresh;
    fresh->replaced = std::move(replaced);
    // Written next to the final file and renamed over it, so that a crash or a full disk never leaves a torn
    // identity behind; the key is readable by the owner only from the first byte on. A failed write is not
    // fatal: the node runs with this identity and the next start makes another.
    (void)util::write_file_atomically(path, identity_file_text(*fresh), identity_file_mode);
    return fresh;
}

} // namespace tessaly::tls
