// The layer under the TLS stream that gathers records into fewer sends: every byte goes out once and in
// order, nothing is held while a read waits, and a failed send is reported.
#include "tls/write_coalescing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "util/awaitable.hpp"

namespace tessaly::tls {
namespace tls_write_coalescing_test {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A lower layer that keeps what it is sent, one entry per send, and answers a read with the end of stream.
struct RecordingLayer {
    using executor_type = asio::any_io_executor;
    using socket_type = asio::ip::tcp::socket;

    // The socket is never opened here; it only shares the executor, and all data goes to the
    // members below.
    explicit RecordingLayer(executor_type executor) : executor_(executor), socket_(executor) {}

    executor_type get_executor() { return executor_; }
    socket_type& socket() { return socket_; }

    // Takes at most max_send bytes, records them when the operation starts, and reports the count.
    // With failure set, it records nothing and reports zero bytes.
    template <class Buffers, class Token> auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& pieces) {
                std::size_t n = 0;
                const error_code error = failure;
                if (!error) {
                    n = std::min(asio::buffer_size(pieces), max_send);
                    std::string bytes(n, '\0');
                    // buffer_copy stops at the smaller side, so the n-byte string limits the copy
                    // even when pieces hold more.
                    asio::buffer_copy(asio::buffer(bytes), pieces);
                    sent += bytes;
                    sends.push_back(n);
                }
                // The handler is posted, not called, because Asio does not allow a completion to
                // run inside the initiating function.
                asio::post(executor_,
                           [handler = std::move(handler), error, n]() mutable { handler(error, n); });
            },
            token, buffers);
    }

    template <class Buffers, class Token> auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers&) {
                // Only the first read takes the snapshot, which shows how much had gone out by the
                // time a read reached this layer.
                if (!sent_at_first_read) sent_at_first_read = sent.size();
                asio::post(executor_,
                           [handler = std::move(handler)]() mutable { handler(asio::error::eof, 0); });
            },
            token, buffers);
    }

    executor_type executor_;
    socket_type socket_;
    std::string sent;
    std::vector<std::size_t> sends;
    // Empty until a read arrives, which keeps "no read yet" apart from "read with nothing sent".
    std::optional<std::size_t> sent_at_first_read;
    error_code failure;
    std::size_t max_send = SIZE_MAX; // a socket may take less than it is offered
};

using Layer = WriteCoalescing<RecordingLayer>;

// Fills with tag and writes a running number at every 97th byte, so swapped or repeated pieces
// inside one record show up too. For 300 bytes, positions 0, 97, 194 and 291 hold 0, 1, 2 and 3.
std::string record(std::size_t size, char tag) {
    std::string bytes(size, tag);
    for (std::size_t i = 0; i < size; i += 97)
        bytes[i] = static_cast<char>(i / 97);
    return bytes;
}

// Runs the coroutine to its end on a context of its own.
template <class Body> void run(Body body) {
    // The body is a parameter of this function and so outlives io.run(). That matters because a
    // lambda coroutine reaches its captures through the lambda object, not through a copy in its
    // frame.
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body(io.get_executor());
            finished = true;
        },
        [](std::exception_ptr error) {
            // Rethrowing here carries an exception from the coroutine out of io.run() and into the
            // test.
            if (error) std::rethrow_exception(error);
        });
    io.run();
    // io.run() also returns when no work is left while the coroutine is still suspended, for
    // example after a lost completion. The flag turns that into a failure.
    ASSERT_TRUE(finished);
}

TEST(WriteCoalescing, RecordsGoOutGatheredWholeAndInOrder) {
    // The second limit forces short sends, so the layer has to continue at the byte where the last
    // one stopped. The bodies use EXPECT throughout, since ASSERT contains a plain return, which a
    // coroutine does not permit.
    for (const std::size_t max_send : {SIZE_MAX, std::size_t{5000}}) {
        run([max_send](asio::any_io_executor executor) -> asio::awaitable<void> {
            Layer layer(executor);
            layer.next_layer().max_send = max_send;
            std::string expected;
            for (int i = 0; i < 50; ++i) { // 50 records of a TLS stream's largest size
                const std::string bytes = record(17 * 1024, static_cast<char>('a' + i % 26));
                expected += bytes;
                auto [error, n] = co_await asio::async_write(layer, asio::buffer(bytes), util::use_tuple);
                EXPECT_FALSE(error);
                EXPECT_EQ(n, bytes.size());
            }
            EXPECT_LT(layer.next_layer().sent.size(), expected.size()); // the last records are still held
            auto [error] = co_await layer.async_flush(util::use_tuple);
            EXPECT_FALSE(error);
            EXPECT_EQ(layer.pending(), 0u);
            const auto& sent = layer.next_layer();
            // Comparing inside EXPECT_TRUE keeps a failure message to two sizes instead of
            // printing 870,400 bytes twice.
            EXPECT_TRUE(sent.sent == expected) << sent.sent.size() << " bytes sent of " << expected.size();
            for (const std::size_t n : sent.sends)
                EXPECT_LE(n, coalesced_write_bytes);
            // 50 records of 17,408 bytes are 870,400 bytes, so eight sends average at least
            // 108,800 each. With the limit of 5000, at least 175 sends are needed, so the bound
            // applies only to the unlimited run.
            if (max_send == SIZE_MAX) {
                EXPECT_LE(sent.sends.size(), 8u) << "sends for 50 records";
            }
        });
    }
}

TEST(WriteCoalescing, WhatIsHeldGoesOutBeforeAReadWaits) {
    run([](asio::any_io_executor executor) -> asio::awaitable<void> {
        Layer layer(executor);
        const std::string request = record(300, 'q');
        co_await asio::async_write(layer, asio::buffer(request), util::use_tuple);
        EXPECT_TRUE(layer.next_layer().sent.empty());
        char answer[64];
        auto [error, n] = co_await layer.async_read_some(asio::buffer(answer), util::use_tuple);
        EXPECT_EQ(error, asio::error::eof);
        EXPECT_EQ(n, 0u);
        // All 300 bytes had reached the lower layer before its first read began, so a peer waiting
        // for the request could answer.
        EXPECT_EQ(layer.next_layer().sent_at_first_read, std::optional<std::size_t>(request.size()));
        EXPECT_EQ(layer.next_layer().sent, request);
        // nothing held: a flush is nothing to send
        auto [flushed] = co_await layer.async_flush(util::use_tuple);
        EXPECT_FALSE(flushed);
        // The one send is the read's; the flush added none.
        EXPECT_EQ(layer.next_layer().sends.size(), 1u);
    });
}

// The failure stays set for the whole test, so each attempt to send fails. Write, flush and read
// are tried in turn, and the one that triggers the send must return the error.
TEST(WriteCoalescing, AFailedSendIsReportedByTheOperationThatMadeIt) {
    run([](asio::any_io_executor executor) -> asio::awaitable<void> {
        Layer layer(executor);
        layer.next_layer().failure = asio::error::broken_pipe;
        const std::string bytes = record(100 * 1024, 'f');
        auto [held, taken] = co_await asio::async_write(layer, asio::buffer(bytes), util::use_tuple);
        EXPECT_FALSE(held); // only gathered so far
        EXPECT_EQ(taken, bytes.size());
        // The first 102,400 bytes were accepted without a send; this second batch makes the layer
        // send, so the error surfaces here with none of the new bytes counted.
        auto [overflow, n] = co_await asio::async_write(layer, asio::buffer(bytes), util::use_tuple);
        EXPECT_EQ(overflow, asio::error::broken_pipe);
        EXPECT_EQ(n, 0u);
        // Puts a few bytes in, so that the flush has something to send.
        co_await asio::async_write(layer, asio::buffer(bytes.data(), 10), util::use_tuple);
        auto [flushed] = co_await layer.async_flush(util::use_tuple);
        EXPECT_EQ(flushed, asio::error::broken_pipe);
        char answer[8];
        co_await asio::async_write(layer, asio::buffer(bytes.data(), 10), util::use_tuple);
        auto [read_error, read] = co_await layer.async_read_some(asio::buffer(answer), util::use_tuple);
        // The lower layer would answer a read with end of stream, so broken_pipe shows that the
        // error came from sending the held bytes first.
        EXPECT_EQ(read_error, asio::error::broken_pipe);
        EXPECT_EQ(read, 0u);
        EXPECT_TRUE(layer.next_layer().sent.empty());
    });
}

} // namespace
} // namespace tls_write_coalescing_test
} // namespace tessaly::tls
