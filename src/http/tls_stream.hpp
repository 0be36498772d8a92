// The peer listener's TLS stream: OpenSSL driven straight over the connection's read-ahead buffer.
//
// Asio's TLS stream passes every byte through its own input buffer and a BIO pair: two copies more per byte
// than a TLS library reading its socket, one `recv` per record, and at most one record per read. Here the
// engine's BIO reads from the read-ahead buffer (one copy, as from a socket), a read decrypts as many
// buffered records into the caller's buffer as fit, and the records the engine writes are sent when an
// operation needs them on the wire. It offers what the HTTP/1.1 and HTTP/2 servers use of Asio's stream
// (handshake as a server, reads, writes, shutdown, the SSL object and the socket), with the same errors: eof
// after the peer's close_notify, stream_truncated for a connection that ended without one. One read and one
// write may be under way at once, as the HTTP/2 session does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/read_ahead.hpp"

namespace tessaly::http {

// Plain bytes a write encrypts before its records go out: a bound on what one stream holds for sending.
inline constexpr std::size_t tls_write_step_bytes = 64 * 1024;

namespace detail {

// What one step of the engine came to.
enum class TlsWant { done, input, failed };

// The state a stream's operations share; it stays where it is when the stream is moved, because the
// engine's BIO points at it.
struct TlsCore {
    TlsCore(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& context);
    ~TlsCore();
    TlsCore(const TlsCore&) = delete;
    TlsCore& operator=(const TlsCore&) = delete;

    // The engine's answer to a failed call, as an error of Asio's TLS stream. Empties OpenSSL's error queue.
    boost::system::error_code error_of(int result);
    // Sheds the send buffer's room after a large write, so that a connection at rest holds none.
    void sent();

    boost::asio::ip::tcp::socket socket;
    ReadAhead<boost::asio::ip::tcp::socket> in;
    SSL* ssl = nullptr;
    std::string out;     // records the engine made, not yet handed to the socket
    std::string sending; // records on their way out
    bool writing = false;
    int waiting_writers = 0;
    boost::asio::steady_timer write_done; // wakes an operation that waits for another's send
};

// Runs a step of the engine until it is done, sending its records and reading input as it asks.
template <class Step> struct TlsOp {
    TlsCore* core_;
    Step step_;
    enum { perform, flushing, waiting_turn, filling } state_ = perform;
    TlsWant want_ = TlsWant::done;
    boost::system::error_code result_;
    bool waited_ = false;
    bool ended_before_ = false;

    template <class Self> void operator()(Self& self, boost::system::error_code error = {}, std::size_t = 0) {
        auto& core = *core_;
        for (;;) {
            switch (state_) {
            case perform:
                want_ = step_(core, result_);
                if (!core.out.empty() && (want_ != TlsWant::failed || core.socket.is_open())) {
                    flush(self);
                    return;
                }
                if (want_ == TlsWant::input) {
                    fill(self);
                    return;
                }
                finish(self);
                return;
            case flushing:
                core.writing = false;
                core.sent();
                if (core.waiting_writers > 0) core.write_done.cancel();
                if (error && want_ != TlsWant::failed) {
                    want_ = TlsWant::failed;
                    result_ = error;
                }
                if (!error && !core.out.empty()) {
                    flush(self);
                    return;
                }
                break;
            case waiting_turn:
                --core.waiting_writers;
                // the other operation may have taken our records into its next send: wait for that too
                if (core.writing || !core.out.empty()) {
                    flush(self);
                    return;
                }
                break;
            case filling:
                // the end of the stream is the engine's to judge (close_notify seen or not), once
                if (error == boost::asio::error::eof && ended_before_)
                    error = boost::asio::ssl::error::stream_truncated;
                if (error == boost::asio::error::eof) ended_before_ = true;
                if (error && error != boost::asio::error::eof) {
                    want_ = TlsWant::failed;
                    result_ = error;
                    finish(self);
                    return;
                }
                state_ = perform;
                continue;
            }
            // the records are out (or could not go)
            if (want_ == TlsWant::input) {
                fill(self);
                return;
            }
            finish(self);
            return;
        }
    }

    template <class Self> void flush(Self& self) {
        auto& core = *core_;
        waited_ = true;
        if (core.writing) {
            // the other operation's send is under way: our records go after it
            state_ = waiting_turn;
            ++core.waiting_writers;
            core.write_done.expires_at(boost::asio::steady_timer::time_point::max());
            core.write_done.async_wait(std::move(self));
            return;
        }
        state_ = flushing;
        core.writing = true;
        core.sending.swap(core.out);
        boost::asio::async_write(core.socket, boost::asio::buffer(core.sending), std::move(self));
    }

    template <class Self> void fill(Self& self) {
        waited_ = true;
        state_ = filling;
        core_->in.async_fill(std::move(self));
    }

    template <class Self> void finish(Self& self) {
        const boost::system::error_code error =
            want_ == TlsWant::failed ? result_ : boost::system::error_code();
        if (error) core_->in.discard();
        if (waited_) {
            step_.complete(self, error);
            return;
        }
        // completes through the executor, never inside the call that started it
        auto step = step_;
        const auto executor = core_->socket.get_executor();
        boost::asio::post(executor,
                          [self = std::move(self), error, step]() mutable { step.complete(self, error); });
    }
};

struct HandshakeStep {
    TlsWant operator()(TlsCore& core, boost::system::error_code& error);
    template <class Self> void complete(Self& self, const boost::system::error_code& error) {
        self.complete(error);
    }
};

struct ShutdownStep {
    TlsWant operator()(TlsCore& core, boost::system::error_code& error);
    template <class Self> void complete(Self& self, const boost::system::error_code& error) {
        self.complete(error);
    }
};

// Decrypts into the buffers as much as the buffered records hold; asks for input only while it has
// nothing to give.
template <class MutableBuffers> struct ReadStep {
    MutableBuffers buffers;
    std::size_t done = 0;

    TlsWant operator()(TlsCore& core, boost::system::error_code& error) {
        // cleared once: a failure is looked into only when no read of this step gave bytes
        ERR_clear_error();
        std::size_t skip = done;
        for (auto piece = boost::asio::buffer_sequence_begin(buffers);
             piece != boost::asio::buffer_sequence_end(buffers); ++piece) {
            boost::asio::mutable_buffer room(*piece);
            if (skip >= room.size()) {
                skip -= room.size();
                continue;
            }
            room += skip;
            skip = 0;
            while (room.size() > 0) {
                std::size_t got = 0;
                const int result = SSL_read_ex(core.ssl, room.data(), room.size(), &got);
                if (result == 1) {
                    done += got;
                    room += got;
                    continue;
                }
                // what has been read goes to the caller; the engine says the same again next time
                if (done > 0) {
                    ERR_clear_error();
                    return TlsWant::done;
                }
                if (SSL_get_error(core.ssl, result) == SSL_ERROR_WANT_READ) return TlsWant::input;
                error = core.error_of(result);
                return TlsWant::failed;
            }
        }
        return TlsWant::done;
    }

    template <class Self> void complete(Self& self, const boost::system::error_code& error) {
        self.complete(error, error ? 0 : done);
    }
};

// Encrypts up to tls_write_step_bytes of the buffers; the operation completes once their records are sent.
template <class ConstBuffers> struct WriteStep {
    ConstBuffers buffers;
    std::size_t done = 0;

    TlsWant operator()(TlsCore& core, boost::system::error_code& error) {
        std::size_t skip = done;
        for (auto piece = boost::asio::buffer_sequence_begin(buffers);
             piece != boost::asio::buffer_sequence_end(buffers) && done < tls_write_step_bytes; ++piece) {
            boost::asio::const_buffer bytes(*piece);
            if (skip >= bytes.size()) {
                skip -= bytes.size();
                continue;
            }
            bytes += skip;
            skip = 0;
            while (bytes.size() > 0 && done < tls_write_step_bytes) {
                ERR_clear_error();
                std::size_t written = 0;
                const std::size_t size = std::min(bytes.size(), tls_write_step_bytes - done);
                const int result = SSL_write_ex(core.ssl, bytes.data(), size, &written);
                if (result != 1) {
                    // Only a second handshake makes a write wait for input, and the listener refuses those
                    // (make_server_tls_context): a write must never read beside the connection's read.
                    if (SSL_get_error(core.ssl, result) == SSL_ERROR_WANT_READ) {
                        ERR_clear_error();
                        error = boost::asio::error::operation_not_supported;
                        return TlsWant::failed;
                    }
                    error = core.error_of(result);
                    return TlsWant::failed;
                }
                done += written;
                bytes += written;
            }
        }
        return TlsWant::done;
    }

    template <class Self> void complete(Self& self, const boost::system::error_code& error) {
        self.complete(error, error ? 0 : done);
    }
};

} // namespace detail

class TlsStream {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = boost::asio::ip::tcp::socket;

    TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
        : core_(std::make_unique<detail::TlsCore>(std::move(socket), context)) {}

    executor_type get_executor() noexcept { return core_->socket.get_executor(); }
    next_layer_type& next_layer() noexcept { return core_->socket; }
    lowest_layer_type& lowest_layer() noexcept { return core_->socket; }
    SSL* native_handle() noexcept { return core_->ssl; }
    // The read-ahead buffer's size now (0 when the connection holds none).
    std::size_t read_buffer_capacity() const noexcept { return core_->in.capacity(); }
    // Holds the read-ahead buffer to its small size from now on (see ReadAhead::keep_small).
    void keep_read_buffer_small() noexcept { core_->in.keep_small(); }

    // The server's side of the handshake (the listener is a server only).
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
        SSL_set_accept_state(core_->ssl);
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            detail::TlsOp<detail::HandshakeStep>{core_.get(), {}}, token, core_->socket);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::TlsOp<detail::ReadStep<MutableBuffers>>{core_.get(), {buffers}}, token, core_->socket);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::TlsOp<detail::WriteStep<ConstBuffers>>{core_.get(), {buffers}}, token, core_->socket);
    }

    // Sends close_notify and waits for the peer's.
    template <class Token> auto async_shutdown(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            detail::TlsOp<detail::ShutdownStep>{core_.get(), {}}, token, core_->socket);
    }

  private:
    std::unique_ptr<detail::TlsCore> core_;
};

} // namespace tessaly::http
