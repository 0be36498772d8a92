// Test certificates, made with OpenSSL directly so that a fake peer or server does not depend on the node's
// own identity code: a self-signed P-256 certificate by default, or one with the faults a test needs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace tessaly::test {

// SHA-256 of the bytes in lower-case hex: a certificate's fingerprint, or a digest to compare bodies by.
inline std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

struct CertificateOptions {
    std::string common_name = "test";
    long serial = 1;
    // Validity as offsets from now, in seconds, unless fixed times are given ("YYYYMMDDHHMMSSZ").
    long valid_from = -3600;
    long valid_for = 3600L * 24 * 365;
    std::string not_before;
    std::string not_after;
    std::string subject_alt_name; // e.g. "DNS:other.example"; none when empty
    // Names itself as issuer but is signed by another key: not self-signed.
    bool signed_by_other_key = false;
};

struct TestCertificate {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
    std::string cert_der;    // DER of the certificate
    std::string key_der;     // PKCS#8 DER of the key
    std::string fingerprint; // SHA-256 of cert_der, lower-case hex

    static TestCertificate make(const CertificateOptions& options = {}) {
        TestCertificate made;
        made.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
        made.cert.reset(X509_new(), X509_free);
        X509* x = made.cert.get();
        X509_set_version(x, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(x), options.serial);
        if (options.not_before.empty())
            X509_gmtime_adj(X509_getm_notBefore(x), options.valid_from);
        else
            ASN1_TIME_set_string_X509(X509_getm_notBefore(x), options.not_before.c_str());
        if (options.not_after.empty())
            X509_gmtime_adj(X509_getm_notAfter(x), options.valid_for);
        else
            ASN1_TIME_set_string_X509(X509_getm_notAfter(x), options.not_after.c_str());
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, made.key.get());
        if (!options.subject_alt_name.empty()) {
            X509_EXTENSION* san =
                X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, options.subject_alt_name.c_str());
            X509_add_ext(x, san, -1);
            X509_EXTENSION_free(san);
        }
        std::shared_ptr<EVP_PKEY> signer = made.key;
        if (options.signed_by_other_key) signer.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
        if (X509_sign(x, signer.get(), EVP_sha256()) == 0) std::abort();

        unsigned char* der = nullptr;
        int length = i2d_X509(x, &der);
        if (length <= 0) std::abort();
        made.cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(made.key.get());
        der = nullptr;
        length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
        PKCS8_PRIV_KEY_INFO_free(info);
        if (length <= 0) std::abort();
        made.key_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        made.fingerprint = sha256_hex(made.cert_der);
        return made;
    }
};

} // namespace tessaly::test
