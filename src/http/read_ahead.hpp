// A read-ahead buffer between a socket and the TLS engine of the peer listener.
//
// The TLS engine asks for a record header, then for the record: read straight from the socket that is one
// `recv` per 16 KiB record. Here one `recv` takes what the socket holds, up to the buffer's size, and the
// engine's reads are served from it. An idle connection holds no buffer at all: it is given back whenever the
// socket has nothing more and the connection waits, and a connection gets the large buffer only after it has
// filled the small one (bytes flowing faster than it reads them, as in a delivery). The large buffer a
// connection gives back is kept for the next one on the same thread, so that a delivery, which waits for
// every chunk's answer, does not allocate and fault in its buffer again for every chunk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace tessaly::http {

// A connection's first buffer: one whole TLS record with its header, so a handshake or a request head that
// arrives in one piece is read with one call.
inline constexpr std::size_t read_ahead_small_bytes = 17 * 1024;
// A delivery's buffer: the sender gathers its records into sends of this size.
inline constexpr std::size_t read_ahead_large_bytes = 128 * 1024;

namespace detail {
// The large buffer last given back on this thread, taken by the next connection that needs one.
inline std::unique_ptr<char[]>& spare_large_read_buffer() {
    thread_local std::unique_ptr<char[]> spare;
    return spare;
}
} // namespace detail

template <class Socket> class ReadAhead {
  public:
    // Puts the socket in non-blocking mode: the reads here are tried at once and waited for only when the
    // socket has nothing.
    explicit ReadAhead(Socket& socket) : socket_(&socket) {
        boost::system::error_code ignored;
        socket_->non_blocking(true, ignored);
    }
    ~ReadAhead() { release(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Bytes read from the socket and not yet taken.
    std::size_t buffered() const noexcept { return end_ - begin_; }
    // The size of the buffer held now; 0 when none is.
    std::size_t capacity() const noexcept { return capacity_; }
    // The socket reported its end and every byte before it was taken.
    bool ended() const noexcept { return ended_ && buffered() == 0; }

    // Copies up to size buffered bytes to out; 0 when none is buffered.
    std::size_t take(void* out, std::size_t size) noexcept {
        const std::size_t n = std::min(size, buffered());
        if (n == 0) return 0;
        std::memcpy(out, buffer_.get() + begin_, n);
        begin_ += n;
        return n;
    }

    // Completes once at least one byte is buffered (at once when one already is), or with the socket's
    // error: eof after its end, operation_aborted when it was closed.
    template <class Token> auto async_fill(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(FillOp{this}, token,
                                                                                  *socket_);
    }

    // The stream interface over the buffer (a read takes buffered bytes before the socket is asked again).
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{this, buffers}, token, *socket_);
    }

    // Drops the buffer and what it holds: the stream above ended or failed, nothing more will be read.
    void discard() noexcept { release(); }

    // The connection keeps the small buffer however fast its peer sends (one whose windows are small).
    void keep_small() noexcept { small_only_ = true; }

  private:
    void acquire(std::size_t size) {
        auto& spare = detail::spare_large_read_buffer();
        if (size == read_ahead_large_bytes && spare)
            buffer_ = std::move(spare);
        else
            buffer_.reset(new char[size]);
        capacity_ = size;
    }

    void release() noexcept {
        if (!buffer_) return;
        auto& spare = detail::spare_large_read_buffer();
        if (capacity_ == read_ahead_large_bytes && !spare) spare = std::move(buffer_);
        buffer_.reset();
        capacity_ = 0;
        begin_ = end_ = 0;
    }

    // One non-blocking read into the empty buffer.
    boost::system::error_code read_now() {
        const std::size_t wanted = grown_ && !small_only_ ? read_ahead_large_bytes : read_ahead_small_bytes;
        if (capacity_ != wanted) {
            release();
            acquire(wanted);
        }
        begin_ = end_ = 0;
        boost::system::error_code error;
        const std::size_t n = socket_->read_some(boost::asio::buffer(buffer_.get(), capacity_), error);
        if (error) {
            // waiting, or nothing more will come: either way the buffer is not needed now
            release();
            if (error == boost::asio::error::eof) ended_ = true;
            return error;
        }
        end_ = n;
        // the small buffer came back full: the peer sends faster than one record at a time
        if (n == capacity_) grown_ = true;
        return {};
    }

    static bool must_wait(const boost::system::error_code& error) {
        return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
    }

    struct FillOp {
        ReadAhead* self_;
        bool waited_ = false;

        template <class Self> void operator()(Self& self, boost::system::error_code error = {}) {
            auto& layer = *self_;
            if (waited_ && error) {
                self.complete(error);
                return;
            }
            if (layer.buffered() == 0) {
                error = layer.ended_ ? boost::system::error_code(boost::asio::error::eof) : layer.read_now();
                if (must_wait(error)) {
                    waited_ = true;
                    layer.socket_->async_wait(Socket::wait_read, std::move(self));
                    return;
                }
            }
            if (waited_) {
                self.complete(error);
                return;
            }
            // completes through the executor, never inside the call that started it
            boost::asio::post(layer.socket_->get_executor(),
                              [self = std::move(self), error]() mutable { self.complete(error); });
        }
    };

    template <class MutableBuffers> struct ReadOp {
        ReadAhead* self_;
        MutableBuffers buffers_;
        bool started_ = false;

        template <class Self> void operator()(Self& self, boost::system::error_code error = {}) {
            auto& layer = *self_;
            if (!started_) {
                started_ = true;
                if (boost::asio::buffer_size(buffers_) != 0) {
                    layer.async_fill(std::move(self));
                    return;
                }
                boost::asio::post(layer.socket_->get_executor(),
                                  [self = std::move(self)]() mutable { self.complete({}, 0); });
                return;
            }
            if (error) {
                self.complete(error, 0);
                return;
            }
            std::size_t n = 0;
            for (auto piece = boost::asio::buffer_sequence_begin(buffers_);
                 piece != boost::asio::buffer_sequence_end(buffers_); ++piece) {
                const boost::asio::mutable_buffer b(*piece);
                n += layer.take(b.data(), b.size());
            }
            self.complete({}, n);
        }
    };

    Socket* socket_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool grown_ = false;
    bool small_only_ = false;
    bool ended_ = false;
};

} // namespace tessaly::http
