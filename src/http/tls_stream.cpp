#include "http/tls_stream.hpp"

#include <climits>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace tessaly::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Room a send buffer keeps after its records went out; more is given back (a file answer's batches).
constexpr std::size_t kept_send_room = 16 * 1024;

TlsCore& core_of(BIO* bio) {
    return *static_cast<TlsCore*>(BIO_get_data(bio));
}

// The engine's input: the read-ahead buffer, "retry" while it is empty and the socket has not ended.
int bio_read(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    auto& core = core_of(bio);
    const std::size_t n = core.in.take(out, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (core.in.ended()) return 0;
    BIO_set_retry_read(bio);
    return -1;
}

// The engine's output: gathered until an operation sends it.
int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    core_of(bio).out.append(data, static_cast<std::size_t>(size));
    return size;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF: // tells a peer that vanished from one that has not sent its next record yet
        return core_of(bio).in.ended() ? 1 : 0;
    default:
        return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* read_ahead_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessaly read-ahead");
        if (m == nullptr) return m;
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

} // namespace

TlsCore::TlsCore(asio::ip::tcp::socket s, asio::ssl::context& context)
    : socket(std::move(s)), in(socket), write_done(socket.get_executor()) {
    const BIO_METHOD* method = read_ahead_bio_method();
    ssl = SSL_new(context.native_handle());
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        SSL_free(ssl);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio); // the one BIO both ways, owned by the SSL object
    // an idle connection gives back OpenSSL's record buffers too
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
}

TlsCore::~TlsCore() {
    SSL_free(ssl);
}

error_code TlsCore::error_of(int result) {
    const int kind = SSL_get_error(ssl, result);
    const unsigned long queued = ERR_get_error();
    ERR_clear_error();
    if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (kind == SSL_ERROR_SSL && queued != 0 && ERR_GET_REASON(queued) != SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    // the connection ended without the peer's close_notify
    return asio::ssl::error::stream_truncated;
}

void TlsCore::sent() {
    if (sending.capacity() > kept_send_room)
        std::string().swap(sending);
    else
        sending.clear();
}

TlsWant HandshakeStep::operator()(TlsCore& core, error_code& error) {
    ERR_clear_error();
    const int result = SSL_do_handshake(core.ssl);
    if (result == 1) return TlsWant::done;
    if (SSL_get_error(core.ssl, result) == SSL_ERROR_WANT_READ) return TlsWant::input;
    error = core.error_of(result);
    return TlsWant::failed;
}

TlsWant ShutdownStep::operator()(TlsCore& core, error_code& error) {
    ERR_clear_error();
    int result = SSL_shutdown(core.ssl);
    // 0: our close_notify is made; a second call waits for the peer's
    if (result == 0) result = SSL_shutdown(core.ssl);
    if (result == 1) return TlsWant::done;
    if (SSL_get_error(core.ssl, result) == SSL_ERROR_WANT_READ) return TlsWant::input;
    error = core.error_of(result);
    return TlsWant::failed;
}

} // namespace tessaly::http::detail
