// The server-certificate checks of the two peer clients. Only the acceptance of the certificate is replaced:
// OpenSSL still checks the handshake signatures, so a server must hold the key of the certificate it shows.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "models/app_state.hpp"

namespace tessaly::tls {

inline constexpr const char* unverified_peer_pattern =
    "Устройство '{}' [PIN: {}] не заверено! Нажмите «Заверить» в списке устройств.";
inline constexpr const char* unknown_certificate_pattern =
    "Неизвестный сертификат устройства [PIN: {}]. Дождитесь обнаружения или добавьте по IP.";
inline constexpr const char* wrong_peer_pattern =
    "Сертификат устройства [PIN: {}] не совпадает с выбранным получателем [PIN: {}]";

class CertVerifier {
  public:
    virtual ~CertVerifier() = default;
    // Accepts the end-entity certificate (DER bytes) presented on `ssl`, or returns the rejection's text.
    virtual std::expected<void, std::string> check(std::string_view end_entity_der, const SSL* ssl) const = 0;
    // A connection whose handshake passed the check for `fingerprint` may carry a further request.
    virtual bool still_accepts(const std::string& fingerprint) const = 0;
};

// The probe client's check: any certificate, whatever its names, dates or chain.
struct AnyCertVerifier final : CertVerifier {
    std::expected<void, std::string> check(std::string_view end_entity_der, const SSL* ssl) const override;
    bool still_accepts(const std::string&) const override { return true; }
};

// The pinned client's check: only the certificate of the peer that the connection addresses
// (set_pin_target), and only while the user trusts that peer. Reads the table under its read lock, once
// per handshake, so trust given or withdrawn applies to the next handshake.
struct PinnedCertVerifier final : CertVerifier {
    explicit PinnedCertVerifier(std::shared_ptr<models::PeerTable> peers) : peers(std::move(peers)) {}
    std::expected<void, std::string> check(std::string_view end_entity_der, const SSL* ssl) const override;
    // While the peer is known and trusted: trust withdrawn ends the use of its kept connections.
    bool still_accepts(const std::string& fingerprint) const override;

    const std::shared_ptr<models::PeerTable> peers;
};

// Installs the check as the context's certificate acceptance (once per handshake) with verify_peer, without
// which OpenSSL ignores a rejection. The context does not own the verifier: keep it alive as long as `ctx`.
void install_verifier(SSL_CTX* ctx, const CertVerifier* verifier);

// The fingerprint that a connection must meet on the pinned client; kept on the SSL object.
void set_pin_target(SSL* ssl, std::string fingerprint);

// The text of the rejection of the last handshake on `ssl`, if the check refused the certificate.
std::optional<std::string> handshake_rejection(const SSL* ssl);

// The patterns above, filled in.
std::string unverified_peer_text(std::string_view name, std::string_view pin);
std::string unknown_certificate_text(std::string_view pin);
std::string wrong_peer_text(std::string_view presented_pin, std::string_view target_pin);

} // namespace tessaly::tls
