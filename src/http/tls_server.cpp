// The peer listener: TLS 1.2/1.3 with the node's own certificate, a client certificate asked for, then HTTP/2
// or HTTP/1.1 by ALPN.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/accept.hpp"
#include "http/deadline.hpp"
#include "http/edge.hpp"
#include "http/server.hpp"
#include "models/detached.hpp"
#include "util/awaitable.hpp"
#include "util/hex.hpp"
#include "util/openssl.hpp"

namespace tessaly::http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using util::use_tuple;

// The oldest queued OpenSSL error as text, with a fallback when the queue is empty; clears the queue.
std::string openssl_error(std::string_view fallback) {
    return util::take_openssl_error().value_or(std::string(fallback));
}

// "h2" when the client offers it, else "http/1.1"; a client that offers neither gets no ALPN answer and
// is then served HTTP/1.1 like a client that sent no ALPN at all.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    unsigned char* selected = nullptr;
    if (nghttp2_select_next_protocol(&selected, outlen, in, inlen) < 0) return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

constexpr unsigned char session_id_context[] = "tessaly-peer";

// A client certificate is welcome if it is well formed and signed by its own key; whose it is, and whether
// the node trusts it, the handlers decide by its fingerprint. OpenSSL checks separately that the client
// holds the key.
int accept_self_signed(X509_STORE_CTX* store, void*) {
    X509* cert = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    if (key == nullptr || X509_check_issued(cert, cert) != X509_V_OK || X509_verify(cert, key) != 1) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

bool alpn_is_h2(SSL* ssl) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                                           std::shared_ptr<const Router> router, ServerLimits limits,
                                           ConnectionLease lease) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    TlsStream stream(std::move(socket), *tls);
    const auto& slot = lease.slot();

    // A client that never finishes its handshake must not hold the connection: its deadline, which also
    // bounds the first request head (counted from the accept), closes it. The flag keeps a close that comes
    // after the handshake from touching a stream handed on.
    auto handshake_done = std::make_shared<bool>(false);
    auto close_socket = [handshake_done, &stream] {
        if (*handshake_done) return;
        error_code ignored;
        stream.lowest_layer().close(ignored);
    };
    slot->on_evict(close_socket);
    // However this coroutine ends (a client gone before its handshake, a token refused), the listener's
    // close must not outlive the stream it names: an eviction posted as the coroutine ended would run after
    // it, on the same executor, and close a destroyed socket.
    struct ForgetClose {
        const std::shared_ptr<ConnectionSlot>& slot;
        ~ForgetClose() { slot->on_evict(nullptr); }
    } forget_close{slot};
    {
        DeadlineOwner deadline(stream.get_executor());
        deadline->on_cut(close_socket);
        deadline->at(slot->accepted_at() + limits.head_timeout);
        deadline->start();
        if (limits.gate) {
            // The handshake's cost comes with the client's first bytes: a connection that sends nothing
            // costs nothing, and is bounded by the connection table; one that starts a handshake spends a
            // token of its address, and without one is closed before any work is done for it.
            auto [wait_error] = co_await stream.next_layer().async_wait(tcp::socket::wait_read, use_tuple);
            if (wait_error || slot->evicted() || !stream.lowest_layer().is_open()) co_return;
            error_code peek_error;
            if (stream.next_layer().available(peek_error) == 0 || peek_error) co_return; // closed unused
            if (!limits.gate->take_handshake(connection_context(stream.next_layer()).remote_address)) {
                *handshake_done = true;
                slot->on_evict(nullptr);
                error_code ignored;
                stream.lowest_layer().close(ignored);
                co_return;
            }
        }
        auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
        *handshake_done = true;
        slot->on_evict(nullptr);
        if (handshake_error || !stream.lowest_layer().is_open() || slot->evicted()) co_return;
    }

    if (alpn_is_h2(stream.native_handle()))
        co_await serve_http2_connection(std::move(stream), std::move(router), limits, slot);
    else
        co_await serve_http1_connection(std::move(stream), std::move(router), limits, slot);
}

} // namespace

std::expected<std::shared_ptr<ssl::context>, std::string>
make_server_tls_context(const std::string& cert_der, const std::string& key_der) {
    std::shared_ptr<ssl::context> context;
    try {
        context = std::make_shared<ssl::context>(ssl::context::tls_server);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    SSL_CTX* ctx = context->native_handle();
    ERR_clear_error();

    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return std::unexpected(openssl_error("cannot set the lowest TLS version"));
    if (SSL_CTX_set_cipher_list(ctx, util::tls12_cipher_suites) != 1)
        return std::unexpected(openssl_error("cannot set the TLS 1.2 suites"));
    // No TLS 1.2 renegotiation: a connection's read and its write run at once, and a write in the middle of a
    // handshake would wait for input that the read is already waiting for. OpenSSL 3 refuses a client's by
    // default; said here so that it does not hang on the library's default. No peer of ours renegotiates.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Asked for, never required: a peer that presents none is served all the same.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, accept_self_signed, nullptr);
    // With client certificates asked for, resuming a session fails unless the context has an id.
    if (SSL_CTX_set_session_id_context(ctx, session_id_context, sizeof session_id_context - 1) != 1)
        return std::unexpected(openssl_error("cannot set the session context"));

    const auto* cert_bytes = reinterpret_cast<const unsigned char*>(cert_der.data());
    if (cert_der.empty() ||
        SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert_der.size()), cert_bytes) != 1)
        return std::unexpected(openssl_error("the certificate is not valid DER"));

    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der.data());
    EVP_PKEY* key = key_der.empty()
                        ? nullptr
                        : d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key_der.size()));
    if (key == nullptr) return std::unexpected(openssl_error("the private key is not valid DER"));
    const int key_used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (key_used != 1) return std::unexpected(openssl_error("the private key cannot be used"));
    if (SSL_CTX_check_private_key(ctx) != 1)
        return std::unexpected(openssl_error("the private key does not match the certificate"));

    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return context;
}

std::string client_fingerprint(TlsStream& stream) {
    return util::fingerprint_of_certificate(SSL_get0_peer_certificate(stream.native_handle()));
}

asio::awaitable<std::string> serve_tls(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls,
                                       std::shared_ptr<const Router> router, Workers& workers,
                                       ServerLimits limits) {
    if (!limits.gate) limits.gate = std::make_shared<AddressGate>(limits.handshakes);
    StartConnection start = [tls, router, limits](tcp::socket socket, ConnectionLease lease,
                                                  asio::io_context& context) {
        asio::co_spawn(context,
                       serve_tls_connection(std::move(socket), tls, router, limits, std::move(lease)),
                       models::log_escaped("соединение HTTPS"));
    };
    const error_code ended =
        co_await accept_connections(acceptor, workers, limits.max_connections, std::move(start),
                                    limits.max_connections_per_address, limits.gate);
    co_return ended.message();
}

} // namespace tessaly::http
