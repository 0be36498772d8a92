// A layer under the TLS stream that gathers its small writes into one system call.
//
// The TLS engine hands its lower layer one record of at most 16 KiB at a time, and each became a send of its
// own: for a 512 KiB chunk 32 sends, each carrying its bytes through the whole network stack to the peer (and
// re-arming the connection's deadline timer). Here records are copied into a buffer that goes out when it is
// full, before any read (so that a handshake step or an answer is never waited for with our own bytes still
// held), and when the caller flushes after a complete request. The bytes, their order and the records on the
// wire are the same; only the number of sends changes.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

namespace tessaly::tls {

// Bytes gathered before they go out: eight full records, one 64 KiB segment offload unit and a bit.
inline constexpr std::size_t coalesced_write_bytes = 128 * 1024;

template <class Next> class WriteCoalescing {
  public:
    using next_layer_type = Next;
    using lowest_layer_type = typename Next::socket_type; // Next is a Beast stream of a socket
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit WriteCoalescing(Args&&... args)
        : next_(std::forward<Args>(args)...), buffer_(new char[coalesced_write_bytes]) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

    std::size_t pending() const noexcept { return held_; }

    // Takes as much of the buffers as fits once what is held has gone out when they do not fit.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{this, buffers}, token, next_);
    }

    // Sends what is held, then reads.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{this, buffers}, token, next_);
    }

    // Sends what is held.
    template <class Token> auto async_flush(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(FlushOp{this}, token,
                                                                                  next_);
    }

  private:
    boost::asio::const_buffer held() const { return boost::asio::buffer(buffer_.get(), held_); }

    // What is held goes out in as few sends as the socket allows (a plain async_write offers at most 64 KiB
    // per send).
    static std::size_t whole(const boost::system::error_code& error, std::size_t) {
        return error ? 0 : coalesced_write_bytes;
    }

    std::size_t take(const auto& buffers) {
        const std::size_t copied = boost::asio::buffer_copy(
            boost::asio::buffer(buffer_.get() + held_, coalesced_write_bytes - held_), buffers);
        held_ += copied;
        return copied;
    }

    template <class ConstBuffers> struct WriteOp {
        WriteCoalescing* self_;
        ConstBuffers buffers_;
        enum { starting, flushing, done } state_ = starting;

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t = 0) {
            auto& layer = *self_;
            const std::size_t size = boost::asio::buffer_size(buffers_);
            switch (state_) {
            case starting:
                if (size == 0 || layer.held_ + size <= coalesced_write_bytes || layer.held_ == 0) {
                    // completes through the executor, never inside the call that started it
                    const std::size_t copied = layer.take(buffers_);
                    state_ = done;
                    boost::asio::post(layer.next_.get_executor(), [self = std::move(self), copied]() mutable {
                        self.complete({}, copied);
                    });
                    return;
                }
                state_ = flushing;
                boost::asio::async_write(layer.next_, layer.held(), whole, std::move(self));
                return;
            case flushing:
                layer.held_ = 0;
                if (error) {
                    self.complete(error, 0);
                    return;
                }
                self.complete({}, layer.take(buffers_));
                return;
            case done:
                return;
            }
        }
    };

    template <class MutableBuffers> struct ReadOp {
        WriteCoalescing* self_;
        MutableBuffers buffers_;
        enum { starting, flushed, read } state_ = starting;

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t n = 0) {
            auto& layer = *self_;
            switch (state_) {
            case starting:
                if (layer.held_ != 0) {
                    state_ = flushed;
                    boost::asio::async_write(layer.next_, layer.held(), whole, std::move(self));
                    return;
                }
                state_ = read;
                layer.next_.async_read_some(buffers_, std::move(self));
                return;
            case flushed:
                layer.held_ = 0;
                if (error) {
                    self.complete(error, 0);
                    return;
                }
                state_ = read;
                layer.next_.async_read_some(buffers_, std::move(self));
                return;
            case read:
                self.complete(error, n);
                return;
            }
        }
    };

    struct FlushOp {
        WriteCoalescing* self_;
        enum { starting, flushed } state_ = starting;

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t = 0) {
            auto& layer = *self_;
            if (state_ == starting) {
                state_ = flushed;
                if (layer.held_ == 0) {
                    boost::asio::post(layer.next_.get_executor(),
                                      [self = std::move(self)]() mutable { self.complete({}); });
                    return;
                }
                boost::asio::async_write(layer.next_, layer.held(), whole, std::move(self));
                return;
            }
            layer.held_ = 0;
            self.complete(error);
        }
    };

    Next next_;
    std::unique_ptr<char[]> buffer_;
    std::size_t held_ = 0;
};

} // namespace tessaly::tls
