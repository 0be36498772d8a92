// The peer listener's read-ahead buffer and the TLS stream over it, against real sockets on 127.0.0.1 and
// Asio's own TLS stream as the client: every byte in order whatever the pieces, no buffer while idle, the
// ends and errors of the socket and of TLS passed on as Asio's stream reports them.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/read_ahead.hpp"
#include "http/server.hpp"
#include "http/tls_stream.hpp"
#include "support/certificate.hpp"
#include "util/awaitable.hpp"

namespace http_tls_stream_test {

namespace {

using namespace tessaly::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using tessaly::util::use_tuple;

// The standard fixes the output of mt19937, so a size and a seed give the same bytes on each run.
// Each draw keeps only its low eight bits. Varied bytes make a lost, repeated or swapped piece
// visible in a plain string comparison.
std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Two ends of one TCP connection on 127.0.0.1.
struct SocketPair {
    // Port 0 lets the system choose a free port, and local_endpoint() then tells which. The
    // blocking connect can come before accept on the same thread because the kernel completes the
    // connection into the listening socket's queue. The acceptor closes when the constructor
    // returns; the two connected sockets stay open.
    explicit SocketPair(asio::io_context& io) : near(io), far(io) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        far.connect(acceptor.local_endpoint());
        acceptor.accept(near);
    }
    tcp::socket near; // the side under test
    tcp::socket far;
};

// Runs the coroutines to their end; a test that hangs fails instead of waiting for ctest's limit.
template <class... Tasks> void run_all(asio::io_context& io, Tasks... tasks) {
    std::exception_ptr failure;
    // co_spawn calls this as each coroutine ends, with a null pointer if it returned normally.
    // Only the first real exception is kept, since later ones may merely follow from it.
    auto keep_first = [&](std::exception_ptr e) {
        if (e && !failure) failure = e;
    };
    (asio::co_spawn(io, std::move(tasks), keep_first), ...);
    // run_for returns when no work is left or when the time is up, and stopped() is true only in
    // the first case. Coroutines that a test spawns detached count as work too, so they must also
    // finish within the 30 seconds.
    io.run_for(30s);
    ASSERT_TRUE(io.stopped()) << "the exchange did not finish";
    // Rethrown on the test's own stack, where GoogleTest reports it as a failure of that test.
    if (failure) std::rethrow_exception(failure);
}

// Suspends only the calling coroutine: the timer runs on that coroutine's executor, so the others
// on the same io_context go on meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(use_tuple);
}

// ---- the read-ahead buffer ----

struct PieceCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    const char* name;
    std::size_t total;
    std::size_t write_piece; // the far end's sends
    std::size_t read_size;   // the reader's requests
    bool pause_between;      // a pause after every send: the reader waits with an empty buffer
};

class ReadAheadPieces : public testing::TestWithParam<PieceCase> {};

// Writer and reader take turns on one thread. The writer's half-close is what ends the reader's
// loop, so the reader needs no byte count and would also notice surplus bytes.
TEST_P(ReadAheadPieces, EveryByteArrivesOnceAndInOrder) {
    const auto& c = GetParam();
    asio::io_context io;
    SocketPair pair(io);
    ReadAhead<tcp::socket> in(pair.near);
    const std::string sent = pattern(c.total, 7);
    std::string received;
    std::size_t reads = 0;
    error_code end;

    auto writer = [&]() -> asio::awaitable<void> {
        for (std::size_t at = 0; at < sent.size(); at += c.write_piece) {
            // Shortens the last send to what is left. With 300,000 bytes in pieces of 16,413,
            // eighteen full sends carry 295,434 bytes and the last one carries 4,566.
            const std::size_t n = std::min(c.write_piece, sent.size() - at);
            // Completes only when the whole piece is written. When the socket's buffer is full it
            // suspends, which lets the reader run and make room. The result is dropped here: a
            // failed send shows up as missing bytes in the checks below.
            co_await asio::async_write(pair.far, asio::buffer(sent.data() + at, n), use_tuple);
            if (c.pause_between) co_await pause(2ms);
        }
        // Closes the sending direction only. Bytes already queued are still delivered, and the
        // reader sees eof after them.
        pair.far.shutdown(tcp::socket::shutdown_send);
    };
    auto reader = [&]() -> asio::awaitable<void> {
        std::vector<char> piece(c.read_size);
        for (;;) {
            auto [ec, n] = co_await in.async_read_some(asio::buffer(piece), use_tuple);
            EXPECT_LE(in.capacity(), read_ahead_large_bytes);
            // Appended before the error is looked at, so bytes handed over together with an error
            // would still be counted.
            received.append(piece.data(), n);
            ++reads;
            if (ec) {
                end = ec;
                break;
            }
        }
    };
    run_all(io, writer(), reader());
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(in.ended());
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes came out of order";
    EXPECT_EQ(in.capacity(), 0u) << "a connection at its end still holds its buffer";
    // a read takes what the buffer holds, up to its request: never fewer bytes a read than one of each
    EXPECT_GE(reads, c.total / c.read_size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAheadPieces,
    testing::Values(PieceCase{"records_read_in_header_and_body", 300'000, 16'413, 5, false},
                    PieceCase{"odd_sends_odd_reads", 300'000, 7'001, 3'333, false},
                    PieceCase{"one_byte_sends_with_pauses", 200, 1, 64, true},
                    PieceCase{"bulk_in_reads_larger_than_the_buffer", 2'000'000, 512 * 1024, 300'000, false},
                    PieceCase{"bulk_with_pauses_between_chunks", 1'000'000, 100'000, 16 * 1024, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader waits four times: before two sends of 10 bytes, before a burst of 1 MiB and before
// the close. Each time a second coroutine sleeps 20 ms, samples the capacity while the read is
// pending, and only then acts.
TEST(ReadAhead, HoldsNoBufferWhileIdleASmallOneForSmallPiecesAndTheLargeOneOnlyForABurst) {
    asio::io_context io;
    SocketPair pair(io);
    ReadAhead<tcp::socket> in(pair.near);
    EXPECT_EQ(in.capacity(), 0u) << "a new connection holds a buffer before it sent anything";
    std::vector<std::size_t> while_waiting;
    // Sampled right after a read returns. The small rounds expect the small buffer to be there
    // still although the read emptied it, so it is the next waiting read that has to give it up.
    std::vector<std::size_t> after_read;

    auto reader = [&]() -> asio::awaitable<void> {
        // Larger than the 10-byte sends, so one read can empty the buffer, and far smaller than
        // the burst, so bytes must remain buffered between reads.
        char piece[100];
        for (int round = 0; round < 3; ++round) {
            // nothing has come: the read waits on the socket, holding nothing
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    co_await pause(20ms);
                    // The reader is suspended in its read at this point and cannot advance until
                    // bytes are sent, so round, captured by reference, still has the value it had
                    // when this coroutine was spawned.
                    while_waiting.push_back(in.capacity());
                    const std::string bytes = round < 2 ? std::string(10, 'x') : pattern(1 << 20, 3);
                    // The burst may go out in several parts, so bytes has to outlive each
                    // suspension; as a local of this coroutine it lives in the coroutine's frame.
                    co_await asio::async_write(pair.far, asio::buffer(bytes), use_tuple);
                },
                asio::detached);
            auto [ec, n] = co_await in.async_read_some(asio::buffer(piece), use_tuple);
            EXPECT_FALSE(ec);
            after_read.push_back(in.capacity());
            if (round == 2) {
                // the burst: read it away, then wait once more with nothing left
                std::size_t total = n;
                // Stops on the exact count, at least 10,486 reads of up to 100 bytes. One read
                // more would wait on an idle socket, and the coroutine that closes the far end is
                // spawned only after this loop.
                while (total < (1u << 20)) {
                    auto [more_ec, more] = co_await in.async_read_some(asio::buffer(piece), use_tuple);
                    if (more_ec) break;
                    total += more;
                    // The first read of the burst may be served before the buffer has grown, so
                    // the entry for this round is raised as soon as a later read shows the large
                    // size.
                    if (in.capacity() == read_ahead_large_bytes) after_read.back() = in.capacity();
                }
                EXPECT_EQ(total, 1u << 20);
            } else {
                EXPECT_EQ(n, 10u);
            }
        }
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await pause(20ms);
                while_waiting.push_back(in.capacity());
                // The far end has received nothing that it left unread, so closing it ends the
                // stream in the ordinary way and the pending read gets eof, not a reset.
                pair.far.close();
            },
            asio::detached);
        auto [ec, n] = co_await in.async_read_some(asio::buffer(piece), use_tuple);
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(n, 0u);
    };
    run_all(io, reader());
    EXPECT_EQ(while_waiting, (std::vector<std::size_t>{0, 0, 0, 0}));
    ASSERT_EQ(after_read.size(), 3u);
    EXPECT_EQ(after_read[0], read_ahead_small_bytes);
    EXPECT_EQ(after_read[1], read_ahead_small_bytes);
    EXPECT_EQ(after_read[2], read_ahead_large_bytes) << "a burst was read through the small buffer";
}

TEST(ReadAhead, PassesOnTheSocketsErrors) {
    // Each case ends the connection in its own way while a read is pending. Closing the near
    // socket cancels its own read, hence operation_aborted. The lambdas capture nothing, which
    // lets them convert to the plain function pointer.
    struct Case {
        const char* name;
        void (*end)(SocketPair&);
        error_code expected;
    };
    const Case cases[] = {
        {"reset by the peer",
         [](SocketPair& p) {
             ::linger abort_on_close{1, 0};
             ::setsockopt(p.far.native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                          sizeof abort_on_close);
             // Linger switched on with a zero timeout makes close() abort the connection with a
             // reset instead of ending it normally. The option has to be set before the close to
             // have that effect.
             p.far.close();
         },
         asio::error::connection_reset},
        {"closed here", [](SocketPair& p) { p.near.close(); }, asio::error::operation_aborted},
        {"ended by the peer", [](SocketPair& p) { p.far.shutdown(tcp::socket::shutdown_send); },
         asio::error::eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        SocketPair pair(io);
        ReadAhead<tcp::socket> in(pair.near);
        std::string received;
        error_code error;
        auto reader = [&]() -> asio::awaitable<void> {
            // Half the size of the message, so the eight bytes take at least two reads.
            char piece[4];
            for (;;) {
                auto [ec, n] = co_await in.async_read_some(asio::buffer(piece), use_tuple);
                received.append(piece, n);
                if (ec) {
                    error = ec;
                    break;
                }
                // Until all eight bytes are in, the loop just reads on. Once they are, the
                // coroutine that ends the connection is spawned a single time, because the
                // following read brings the error and leaves the loop.
                if (received != "12345678") continue;
                // the next read is waiting when the connection ends
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        co_await pause(10ms);
                        c.end(pair);
                    },
                    asio::detached);
            }
        };
        // A blocking write before the io_context runs: eight bytes fit in the socket's buffer, so
        // it returns without a reader on the other side.
        asio::write(pair.far, asio::buffer(std::string("12345678")));
        run_all(io, reader());
        EXPECT_EQ(received, "12345678");
        EXPECT_EQ(error, c.expected) << error.message();
        EXPECT_EQ(in.capacity(), 0u);
    }
}

// ---- the TLS stream ----

struct TlsFixture {
    // Declared first and therefore destroyed last, after the sockets and streams that use it. The
    // contexts likewise come before the streams built on them.
    asio::io_context io;
    SocketPair pair{io};
    std::shared_ptr<ssl::context> server_context;
    ssl::context client_context{ssl::context::tls_client};
    std::unique_ptr<TlsStream> server;
    std::unique_ptr<ssl::stream<tcp::socket>> client;

    // Moves both sockets out of pair, so tests work through server and client afterwards. A failed
    // context is thrown, since GoogleTest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    TlsFixture() {
        const auto identity = tessaly::test::TestCertificate::make();
        auto made = make_server_tls_context(identity.cert_der, identity.key_der);
        if (!made) throw std::runtime_error(made.error());
        server_context = *made;
        // The certificate is made for the test and no authority vouches for it, so a client that
        // verified it would refuse the handshake.
        client_context.set_verify_mode(ssl::verify_none);
        server = std::make_unique<TlsStream>(std::move(pair.near), *server_context);
        client = std::make_unique<ssl::stream<tcp::socket>>(std::move(pair.far), client_context);
    }

    // Must run alongside client_handshake, as each side waits for the other's messages. EXPECT is
    // used because the plain return inside ASSERT is not allowed in a coroutine.
    asio::awaitable<void> server_handshake() {
        auto [ec] = co_await server->async_handshake(ssl::stream_base::server, use_tuple);
        EXPECT_FALSE(ec) << ec.message();
    }
    asio::awaitable<void> client_handshake() {
        auto [ec] = co_await client->async_handshake(ssl::stream_base::client, use_tuple);
        EXPECT_FALSE(ec) << ec.message();
    }
};

struct TlsCase {
    const char* name;
    std::size_t total;
    std::size_t write_piece;
    std::size_t read_size;
};

class TlsStreamPieces : public testing::TestWithParam<TlsCase> {};

// Bytes both ways at once, as the HTTP/2 session reads and writes: in order, whole, and each read given as
// much as the buffered records hold.
TEST_P(TlsStreamPieces, CarriesEveryByteBothWaysAtOnce) {
    const auto& c = GetParam();
    TlsFixture f;
    const std::string upload = pattern(c.total, 11);
    // Another seed and another length than the upload, so mixed-up directions cannot pass
    // unnoticed. A total of 200,000 gives 100,001 bytes, whose last piece at 100 bytes a write is
    // a single byte.
    const std::string download = pattern(c.total / 2 + 1, 12);
    std::string at_server, at_client;
    std::size_t server_reads = 0;
    error_code server_end;
    int client_done = 0;

    auto server_side = [&]() -> asio::awaitable<void> {
        co_await f.server_handshake();
        // The lambda itself is handed over, not the result of calling it, so co_spawn keeps the
        // closure and its captured references for as long as the coroutine runs. This coroutine
        // writes while the one around it reads the same stream.
        asio::co_spawn(
            f.io,
            [&]() -> asio::awaitable<void> {
                for (std::size_t at = 0; at < download.size(); at += c.write_piece) {
                    const std::size_t n = std::min(c.write_piece, download.size() - at);
                    auto [ec, w] = co_await asio::async_write(
                        *f.server, asio::buffer(download.data() + at, n), use_tuple);
                    EXPECT_FALSE(ec) << ec.message();
                    EXPECT_EQ(w, n);
                }
            },
            asio::detached);
        std::vector<char> piece(c.read_size);
        while (at_server.size() < upload.size()) {
            auto [ec, n] = co_await f.server->async_read_some(asio::buffer(piece), use_tuple);
            at_server.append(piece.data(), n);
            ++server_reads;
            if (ec) {
                server_end = ec;
                break;
            }
        }
        // The loop above stops on the byte count, so this further read checks that nothing follows
        // the upload except the end. The client closes only after it has the whole download, so by
        // then all the download's bytes have left the server.
        auto [ec, n] = co_await f.server->async_read_some(asio::buffer(piece), use_tuple);
        server_end = ec;
        EXPECT_EQ(n, 0u);
        // the peer's close_notify came: ours answers it
        auto [shutdown_ec] = co_await f.server->async_shutdown(use_tuple);
        EXPECT_FALSE(shutdown_ec) << shutdown_ec.message();
    };
    auto client_side = [&]() -> asio::awaitable<void> {
        co_await f.client_handshake();
        asio::co_spawn(
            f.io,
            [&]() -> asio::awaitable<void> {
                std::vector<char> piece(16 * 1024);
                // Stopping at the known size leaves no client read pending when the shutdown
                // starts.
                while (at_client.size() < download.size()) {
                    auto [ec, n] = co_await f.client->async_read_some(asio::buffer(piece), use_tuple);
                    at_client.append(piece.data(), n);
                    if (ec) break;
                }
                // The two directions can finish in either order. Each adds one when done, and
                // whichever brings the count to 2 shuts the stream down, so it happens once and
                // after both. Everything runs on one thread, so a plain int is enough.
                if (++client_done == 2) co_await f.client->async_shutdown(use_tuple);
            },
            asio::detached);
        for (std::size_t at = 0; at < upload.size(); at += c.write_piece) {
            const std::size_t n = std::min(c.write_piece, upload.size() - at);
            co_await asio::async_write(*f.client, asio::buffer(upload.data() + at, n), use_tuple);
        }
        // both directions done: a clean close
        if (++client_done == 2) co_await f.client->async_shutdown(use_tuple);
    };
    run_all(f.io, server_side(), client_side());
    ASSERT_EQ(at_server.size(), upload.size());
    EXPECT_TRUE(at_server == upload) << "the upload came out of order";
    ASSERT_EQ(at_client.size(), download.size());
    EXPECT_TRUE(at_client == download) << "the download came out of order";
    // The end must come from the client's close_notify; a bare end of the socket would be reported
    // as stream_truncated.
    EXPECT_EQ(server_end, asio::error::eof) << server_end.message();
    // a read is given every record that is buffered, not one record a time
    if (c.read_size >= 64 * 1024 && c.write_piece >= 64 * 1024) {
        // Of the cases below only the one with 4,000,000 bytes gets here. A TLS record carries at
        // most 16 KiB of data, so that upload needs at least 245 records, while the limit is 244
        // reads: some reads must return more than one record.
        EXPECT_LT(server_reads, c.total / (16 * 1024)) << "one read per record";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsStreamPieces,
                         testing::Values(TlsCase{"small_writes_small_reads", 200'000, 100, 777},
                                         TlsCase{"records_split_by_reads", 500'000, 16'384, 5'000},
                                         TlsCase{"chunks_into_large_pieces", 4'000'000, 512 * 1024,
                                                 256 * 1024},
                                         TlsCase{"one_byte_reads", 40'000, 4'096, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsStream, AConnectionThatEndsWithoutCloseNotifyIsTruncatedAndOneWithItIsTheEnd) {
    for (const bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "close_notify" : "no close_notify");
        TlsFixture f;
        std::string received;
        error_code end;
        auto server_side = [&]() -> asio::awaitable<void> {
            co_await f.server_handshake();
            char piece[64];
            for (;;) {
                auto [ec, n] = co_await f.server->async_read_some(asio::buffer(piece), use_tuple);
                received.append(piece, n);
                if (ec) {
                    end = ec;
                    break;
                }
            }
            EXPECT_EQ(f.server->read_buffer_capacity(), 0u);
            // The client's async_shutdown waits for this answer. The server's socket stays open
            // until the fixture is destroyed, so without it the client would wait until run_all
            // gives up.
            if (clean) co_await f.server->async_shutdown(use_tuple);
        };
        auto client_side = [&]() -> asio::awaitable<void> {
            co_await f.client_handshake();
            co_await asio::async_write(*f.client, asio::buffer(std::string("hello")), use_tuple);
            if (clean) {
                co_await f.client->async_shutdown(use_tuple);
            } else {
                // Goes to the TCP socket beneath the TLS stream, so the sending side ends after
                // the record with "hello" and no close_notify is sent.
                f.client->next_layer().shutdown(tcp::socket::shutdown_send);
            }
        };
        run_all(f.io, server_side(), client_side());
        EXPECT_EQ(received, "hello");
        EXPECT_EQ(end, clean ? error_code(asio::error::eof) : error_code(ssl::error::stream_truncated))
            << end.message();
    }
}

TEST(TlsStream, ShutdownSendsCloseNotifyAndWaitsForThePeers) {
    TlsFixture f;
    error_code server_shutdown, client_read;
    auto server_side = [&]() -> asio::awaitable<void> {
        co_await f.server_handshake();
        auto [ec] = co_await f.server->async_shutdown(use_tuple);
        server_shutdown = ec;
    };
    auto client_side = [&]() -> asio::awaitable<void> {
        co_await f.client_handshake();
        char piece[16];
        // Nothing but close_notify comes from the server, so the read ends with eof. The client's
        // own shutdown after it sends the reply that lets the server's async_shutdown complete.
        auto [ec, n] = co_await f.client->async_read_some(asio::buffer(piece), use_tuple);
        client_read = ec;
        co_await f.client->async_shutdown(use_tuple);
    };
    run_all(f.io, server_side(), client_side());
    EXPECT_EQ(client_read, asio::error::eof) << client_read.message();
    EXPECT_FALSE(server_shutdown) << server_shutdown.message();
}

TEST(TlsStream, AHandshakeWithSomethingElseThanTlsFailsAndAStreamAtRestHoldsNoBuffer) {
    asio::io_context io;
    SocketPair pair(io);
    const auto identity = tessaly::test::TestCertificate::make();
    auto context = make_server_tls_context(identity.cert_der, identity.key_der);
    ASSERT_TRUE(context.has_value());
    // The first star unwraps the result, the second the shared pointer inside it. Only the near
    // socket is moved; the far one stays in pair and open, so the handshake cannot fail merely
    // because the connection ended.
    TlsStream server(std::move(pair.near), **context);
    error_code handshake;
    auto server_side = [&]() -> asio::awaitable<void> {
        auto [ec] = co_await server.async_handshake(ssl::stream_base::server, use_tuple);
        handshake = ec;
    };
    asio::write(pair.far, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    run_all(io, server_side());
    EXPECT_TRUE(handshake);
    // The category shows that the TLS layer rejected the bytes; an error of the socket would carry
    // a different one.
    EXPECT_EQ(handshake.category(), asio::error::get_ssl_category()) << handshake.message();
    EXPECT_EQ(server.read_buffer_capacity(), 0u);
}

} // namespace

} // namespace http_tls_stream_test
