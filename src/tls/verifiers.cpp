#include "tls/verifiers.hpp"

#include "tls/identity.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"

namespace tessaly::tls {
namespace {

// What a connection carries for its certificate check: the addressed fingerprint, and the rejection's text
// so that the client can report why the handshake failed.
struct HandshakeNote {
    std::string target_fingerprint;
    std::optional<std::string> rejection;
};

// OpenSSL calls this when an SSL object is freed, which ends the life of its note.
void free_note(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<HandshakeNote*>(ptr);
}

int note_index() {
    // The slot is reserved once for the whole process, and initialization of a local static is
    // thread-safe, so concurrent first handshakes get the same index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_note);
    return index;
}

HandshakeNote* find_note(const SSL* ssl) {
    return static_cast<HandshakeNote*>(SSL_get_ex_data(ssl, note_index()));
}

// Creates the note on first use. Once attached it belongs to the SSL object; if attaching fails it
// is deleted here and the caller gets null.
HandshakeNote* note_of(SSL* ssl) {
    if (HandshakeNote* note = find_note(ssl)) return note;
    auto* note = new HandshakeNote;
    if (SSL_set_ex_data(ssl, note_index(), note) != 1) {
        delete note;
        return nullptr;
    }
    return note;
}

int verify_callback(X509_STORE_CTX* store, void* arg) {
    const auto* verifier = static_cast<const CertVerifier*>(arg);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    HandshakeNote* note = ssl ? note_of(ssl) : nullptr;
    if (note) note->rejection.reset();

    const auto bytes = util::der_of(X509_STORE_CTX_get0_cert(store));
    if (!bytes) {
        if (note) note->rejection = "the server presented no readable certificate";
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }

    auto verdict = verifier->check(*bytes, ssl);
    if (verdict) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (note) note->rejection = std::move(verdict.error());
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

} // namespace

std::expected<void, std::string> AnyCertVerifier::check(std::string_view, const SSL*) const {
    return {};
}

std::expected<void, std::string> PinnedCertVerifier::check(std::string_view end_entity_der,
                                                           const SSL* ssl) const {
    const std::string presented = fingerprint_of(end_entity_der);
    const std::string pin = models::pin_of(presented);
    const HandshakeNote* note = ssl ? find_note(ssl) : nullptr;
    const std::string target = note ? note->target_fingerprint : std::string();

    // The order decides which text the user sees. If A is addressed and B answers, an unknown B
    // gives the unknown-certificate text, an unverified B the unverified text, and only a verified
    // B the wrong-peer text.
    const auto entry = peers->find(presented);
    if (!entry) return std::unexpected(unknown_certificate_text(pin));
    if (!entry->verified) return std::unexpected(unverified_peer_text(entry->name, pin));
    // A connection without a target is refused here too, since the presented fingerprint cannot
    // match it.
    if (presented != target) return std::unexpected(wrong_peer_text(pin, models::pin_of(target)));
    return {};
}

bool PinnedCertVerifier::still_accepts(const std::string& fingerprint) const {
    const auto entry = peers->find(fingerprint);
    return entry && entry->verified;
}

void install_verifier(SSL_CTX* ctx, const CertVerifier* verifier) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The argument passes through void* and is cast back to const CertVerifier* in
    // verify_callback, so it must be a pointer to the base class, as it is here.
    SSL_CTX_set_cert_verify_callback(ctx, verify_callback, const_cast<CertVerifier*>(verifier));
}

void set_pin_target(SSL* ssl, std::string fingerprint) {
    if (HandshakeNote* note = note_of(ssl)) note->target_fingerprint = std::move(fingerprint);
}

std::optional<std::string> handshake_rejection(const SSL* ssl) {
    // Uses find_note, so asking does not create a note. The result is also empty when the
    // handshake failed for a reason other than the certificate check.
    if (const HandshakeNote* note = find_note(ssl)) return note->rejection;
    return std::nullopt;
}

std::string unverified_peer_text(std::string_view name, std::string_view pin) {
    return util::fill(unverified_peer_pattern, name, pin);
}

std::string unknown_certificate_text(std::string_view pin) {
    return util::fill(unknown_certificate_pattern, pin);
}

std::string wrong_peer_text(std::string_view presented_pin, std::string_view target_pin) {
    // Both PINs have the same type, so swapping them would compile: the presented one fills the
    // first placeholder, the addressed one the second.
    return util::fill(wrong_peer_pattern, presented_pin, target_pin);
}

} // namespace tessaly::tls
