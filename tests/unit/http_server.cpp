#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/deadline.hpp"
#include "http/edge.hpp"
#include "http/json_body.hpp"
#include "http/server.hpp"
#include "support/loopback_server.hpp"
#include "support/streamed_routes.hpp"
#include "support/wait.hpp"

namespace http_server_test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace tessaly::http;
using namespace std::chrono_literals;

// The byte at offset i of every streamed body; a 1 MiB buffer repeats it exactly.
char pattern_byte(std::size_t i) {
    // The multiplier is odd, so the values repeat only after 256 offsets, and 256 divides 1 MiB.
    // Offsets 0, 1 and 9 give 7, 38 and 30 (286 less 256). A lost or shifted piece therefore shows
    // up as a mismatch, unless the shift is a multiple of 256.
    return static_cast<char>((i * 31 + 7) & 0xFF);
}

struct Note {
    std::string text;
    // The order of the conditions matters: contains must hold before document["text"] is read,
    // because indexing a const document by a missing key is not allowed. All three failures share
    // one message.
    static std::expected<Note, std::string> from_json(const nlohmann::json& document) {
        if (!document.is_object() || !document.contains("text") || !document["text"].is_string())
            return std::unexpected("missing field `text`");
        return Note{document["text"].get<std::string>()};
    }
};

// Builds the routes the wire tests talk to. The limit applies to the buffered routes and to
// /streamed-limited, while /streamed is added without one. The router is returned as non-const, so
// a test can add routes of its own before it hands it to Server.
std::shared_ptr<Router> test_router(std::size_t limit = body_limit) {
    auto router = std::make_shared<Router>();
    router->set_body_limit(limit);
    router->add("POST", "/echo", [](const Request& request) -> asio::awaitable<Response> {
        co_return text(200, request.body);
    });
    // checks a large patterned body without sending it back
    router->add("POST", "/check", [](const Request& request) -> asio::awaitable<Response> {
        // Reports the first wrong offset in a 200 answer, so a test has to compare the body and
        // not just the status.
        for (std::size_t i = 0; i < request.body.size(); ++i)
            if (request.body[i] != pattern_byte(i)) co_return text(200, "bad at " + std::to_string(i));
        co_return text(200, "ok " + std::to_string(request.body.size()));
    });
    router->add("GET", "/who", [](const Request& request) -> asio::awaitable<Response> {
        std::string names;
        // Lists the names only, in the order and spelling in which the handler sees them.
        for (const auto& [name, value] : request.headers)
            names += name + ";";
        co_return text(200, request.method + " " + request.target + " " + request.path + " " +
                                request.remote_address + " " + names);
    });
    router->add("GET", "/header", [](const Request& request) -> asio::awaitable<Response> {
        const auto value = readable_header(request, "X-Test");
        // The brackets tell an empty value, "[]", from a header that is missing or unreadable,
        // "absent".
        co_return text(200, value ? "[" + std::string(*value) + "]" : "absent");
    });
    router->add("POST", "/note", [](const Request& request) -> asio::awaitable<Response> {
        auto note = read_json_body<Note>(request);
        // The error is already a complete Response with status and text, so it is returned as it
        // is.
        if (!note) co_return note.error();
        co_return json({{"text", note->text}});
    });
    router->add("GET", "/throw", [](const Request&) -> asio::awaitable<Response> {
        throw std::runtime_error("handler failed");
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of the awaited handler.
        co_return empty();
    });
    streamed::add_streaming_routes(*router);
    router->add("POST", "/nothing",
                [](const Request&) -> asio::awaitable<Response> { co_return empty(204); });
    router->add("GET", "/extra", [](const Request&) -> asio::awaitable<Response> {
        Response answer = empty(201);
        answer.headers.emplace_back("X-Transfer-Id", "t1");
        co_return answer;
    });
    return router;
}

// A plain listener with the router above.
class Server : public tessaly::test::LoopbackServer {
  public:
    // The lambda borrows the constructor's arguments by reference and moves the router out. The
    // base therefore has to call it just once, before this constructor returns.
    explicit Server(std::shared_ptr<Router> router, ServerLimits limits = {})
        : LoopbackServer([&](tcp::acceptor acceptor, Workers& workers) {
              return serve_plain(std::move(acceptor), std::move(router), workers, limits);
          }) {}
};

class Client {
  public:
    explicit Client(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    bhttp::response<bhttp::string_body> read(std::chrono::milliseconds wait = 5s) {
        EXPECT_TRUE(readable_within(wait)) << "no answer";
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        bhttp::read(socket_, buffer_, parser);
        return parser.release();
    }
    bhttp::response<bhttp::string_body> request(std::string_view bytes) {
        send(bytes);
        return read();
    }
    // True when the server ends the connection within the time (nothing more arrives, then end of stream).
    bool closed_within(std::chrono::milliseconds span) {
        if (buffer_.size() != 0) return false;
        if (!readable_within(span)) return false;
        char byte;
        boost::system::error_code ec;
        socket_.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    bool readable_within(std::chrono::milliseconds span) {
        if (buffer_.size() != 0) return true;
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        return ::poll(&fd, 1, static_cast<int>(span.count())) == 1;
    }
    tcp::socket& socket() { return socket_; }

  private:
    // Declared before socket_, which is constructed from it and must be destroyed first.
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// The extra argument holds whole header lines, each with its own line ending, because the blank
// line that ends the head follows directly. Content-Length counts bytes, so UTF-8 bodies come out
// right.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
    return std::string("POST ") + std::string(path) +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra) + "\r\n" + std::string(body);
}

std::string get(std::string_view path, std::string_view extra = "") {
    return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(Http1Server, DefaultsOfTheRouterOnTheWire) {
    Server server(test_router());
    Client client(server.port());
    struct Case {
        std::string request;
        unsigned status;
    };
    // The three requests share one connection, so they also show that a 404 or 405 does not end
    // it, even when the refused request had a body.
    const Case cases[] = {{get("/missing"), 404}, {get("/echo"), 405}, {post("/who", "x"), 405}};
    for (const Case& c : cases) {
        const auto answer = client.request(c.request);
        EXPECT_EQ(answer.result_int(), c.status);
        EXPECT_EQ(answer.body(), "");
        EXPECT_EQ(answer.find(bhttp::field::content_type), answer.end());
        EXPECT_EQ(answer[bhttp::field::content_length], "0");
    }
    const auto bad = client.request(get("/x/%FF"));
    EXPECT_EQ(bad.result_int(), 404); // no parameter route here: routing decides before decoding
}

// Works through one connection from start to end, so the order of the steps counts: the request
// with "Connection: close" has to be the last.
TEST(Http1Server, FillsTheRequestAndKeepsTheConnection) {
    Server server(test_router());
    Client client(server.port());
    const auto first = client.request(get("/who?a=1", "x-Custom-NAME: v\r\n"));
    EXPECT_EQ(first.result_int(), 200);
    EXPECT_EQ(first[bhttp::field::content_type], content_type_text);
    EXPECT_EQ(first.body(), "GET /who?a=1 /who 127.0.0.1 Host;x-Custom-NAME;");
    EXPECT_TRUE(first.keep_alive());

    const auto second = client.request(post("/echo", "hello"));
    EXPECT_EQ(second.result_int(), 200);
    EXPECT_EQ(second.body(), "hello");

    // two requests in one write come back in order
    const auto answers = post("/echo", "one") + post("/echo", "two");
    // Both requests are complete before an answer is read. The server has to keep the bytes of the
    // second while it handles the first.
    client.send(answers);
    EXPECT_EQ(client.read().body(), "one");
    EXPECT_EQ(client.read().body(), "two");

    const auto nothing = client.request(post("/nothing", ""));
    EXPECT_EQ(nothing.result_int(), 204);
    // A 204 has no body by definition, so it must not carry a length either, unlike the empty 404
    // with its length of 0.
    EXPECT_EQ(nothing.find(bhttp::field::content_length), nothing.end());

    const auto extra = client.request(get("/extra"));
    EXPECT_EQ(extra.result_int(), 201);
    EXPECT_EQ(extra["X-Transfer-Id"], "t1");

    // a client that asks for the end gets it after the answer
    const auto last = client.request(post("/echo", "bye", "Connection: close\r\n"));
    EXPECT_EQ(last.body(), "bye");
    EXPECT_TRUE(client.closed_within(10s));
}

TEST(Http1Server, HandlerExceptionIsAnswered500) {
    Server server(test_router());
    Client client(server.port());
    EXPECT_EQ(client.request(get("/throw")).result_int(), 500);
    // Sent on the same connection: an exception in a handler costs that one answer, not the
    // connection.
    EXPECT_EQ(client.request(post("/echo", "still here")).body(), "still here");
}

TEST(Http1Server, ChunkedBodyIsAssembled) {
    Server server(test_router());
    Client client(server.port());
    // Two chunks of 3 and 4 bytes and the closing zero chunk; the handler sees seven joined bytes
    // without the framing.
    const auto answer = client.request("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    EXPECT_EQ(answer.body(), "abcdefg");
}

TEST(Http1Server, ExpectContinueIsAnsweredBeforeTheBody) {
    // With a limit of 10, the declared 5 bytes are invited and the declared 11 are not.
    Server server(test_router(10));
    Client client(server.port());
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    const auto interim = client.read();
    EXPECT_EQ(interim.result_int(), 100);
    client.send("12345");
    const auto answer = client.read();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), "12345");

    // over the limit: refused at once, no invitation to send
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
    // The first message read here is already the 413. An interim 100 would be returned by this
    // read and fail the check.
    const auto refused = client.read();
    EXPECT_EQ(refused.result_int(), 413);
    EXPECT_EQ(refused.body(), "Failed to buffer the request body: length limit exceeded");
}

TEST(Http1Server, BodyLimitAppliesToChunkedBodies) {
    Server server(test_router(1000));
    {
        Client client(server.port());
        // Chunk sizes are hexadecimal: 1f4 is 500, so two chunks make exactly the limit of 1000.
        const std::string half(500, 'x');
        const auto answer =
            client.request("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "1f4\r\n" +
                           half + "\r\n1f4\r\n" + half + "\r\n0\r\n\r\n");
        EXPECT_EQ(answer.result_int(), 200);
        EXPECT_EQ(answer.body().size(), 1000u);
    }
    Client client(server.port());
    // 258 in hexadecimal is 600. The first chunk fits and the second brings the total to 1200, so
    // the refusal can come only while the body is being read, as no length was declared.
    const std::string piece(600, 'y');
    const auto answer = client.request("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "258\r\n" +
                                       piece + "\r\n258\r\n" + piece + "\r\n0\r\n\r\n");
    EXPECT_EQ(answer.result_int(), 413);
    EXPECT_EQ(answer[bhttp::field::content_type], content_type_text);
    EXPECT_EQ(answer.body(), "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(client.closed_within(10s));
}

TEST(Http1Server, BodyOfExactlyTheLimitIsAcceptedOneMoreIsRefused) {
    // a budget of its own, large enough for one body of the limit, with no share below its whole
    ServerLimits limits;
    limits.budget = std::make_shared<BodyBudget>(body_limit, 0, BudgetShares{body_limit, body_limit});
    Server server(test_router(), limits);
    Client client(server.port());
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = pattern_byte(i);
    static_assert(body_limit % (1 << 20) == 0);

    client.send("POST /check HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body_limit) +
                "\r\n\r\n");
    for (std::size_t sent = 0; sent < body_limit; sent += chunk.size())
        client.send(chunk);
    // the rest of the body is still on its way and the handler reads all 200 MiB: seconds under an emulator
    const auto accepted = client.read(60s);
    EXPECT_EQ(accepted.result_int(), 200);
    EXPECT_EQ(accepted.body(), "ok " + std::to_string(body_limit));

    // refused from the head alone, on the same connection
    client.send("POST /check HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body_limit + 1) +
                "\r\n\r\n");
    const auto refused = client.read();
    EXPECT_EQ(refused.result_int(), 413);
    EXPECT_EQ(refused.body(), "Failed to buffer the request body: length limit exceeded");
    EXPECT_FALSE(refused.keep_alive());
    EXPECT_TRUE(client.closed_within(10s));
}

TEST(Http1Server, RefusedBodyStillInFlightDoesNotLoseTheAnswer) {
    Server server(test_router(1000));
    Client client(server.port());
    // Head and body go out in one write, so unread bytes may be waiting at the server when it
    // refuses. Closing at once could reset the connection and discard the 413 before the client
    // reads it.
    client.send(post("/echo", std::string(1001, 'z')));
    const auto refused = client.read();
    EXPECT_EQ(refused.result_int(), 413);
}

TEST(Http1Server, ReadableHeaderRuleOnTheWire) {
    Server server(test_router());
    Client client(server.port());
    struct Case {
        std::string line; // the raw header line
        const char* seen;
    };
    // A tab inside the value is kept, the name matches in either case, and a value with a byte of
    // 0x80 or above is treated as if the header were missing.
    const Case cases[] = {
        {"X-Test: a\tb c", "[a\tb c]"},
        {"x-test: lower-case name", "[lower-case name]"},
        {"X-Test:", "[]"},
        {"X-Test: caf\xC3\xA9", "absent"},
        {"X-Test: \x80", "absent"},
        {"X-Other: 1", "absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto answer = client.request(get("/header", c.line + "\r\n"));
        EXPECT_EQ(answer.body(), c.seen);
    }
}

TEST(ReadableHeader, OnlyTabAndVisibleAscii) {
    struct Case {
        std::string value;
        bool readable;
    };
    // The boundaries of the rule: '~' is the last byte accepted and 0x7F the first above it
    // refused. The NUL case gives its length of 5, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain ~!", true}, {"\ttab", true}, {"", true},      {"del\x7F", false},
        {"\x1F", false},    {"\x80", false}, {"\xFF", false}, {std::string("nul\0x", 5), false},
    };
    for (const Case& c : cases) {
        Request request;
        // The same name appears twice in different spellings. When the first value is unreadable
        // the result is empty; the readable "second" must not stand in for it.
        request.headers = {{"Other", "x"}, {"X-NODE-NAME", c.value}, {"X-Node-Name", "second"}};
        const auto value = readable_header(request, "x-node-name");
        EXPECT_EQ(value.has_value(), c.readable) << c.value;
        if (c.readable) {
            EXPECT_EQ(*value, c.value); // the first of that name, raw
        }
    }
    EXPECT_FALSE(readable_header(Request{}, "X-Node-Name"));
}

TEST(Messages, HelpersFillTheAnswer) {
    const Response document = json({{"name", "bad \xFF byte"}, {"a", 1}}, 201); // outside text, never a throw
    EXPECT_EQ(document.status, 201u);
    EXPECT_EQ(document.content_type, "application/json");
    // The byte FF is replaced by U+FFFD, whose UTF-8 form is EF BF BD. The members come out sorted
    // by name, so "a" precedes "name" although it was given second.
    EXPECT_EQ(document.body, "{\"a\":1,\"name\":\"bad \xEF\xBF\xBD byte\"}");
    EXPECT_EQ(json_text("[]").body, "[]");
    const Response message = text(404, "Файл не найден на диске");
    EXPECT_EQ(message.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(message.body, "Файл не найден на диске");
    EXPECT_EQ(empty().status, 200u);
    EXPECT_EQ(empty().content_type, "");
    EXPECT_EQ(reason_phrase(500), "Internal Server Error");
    EXPECT_EQ(reason_phrase(413), "Payload Too Large");
    // A status without a known phrase yields an empty text, not an error.
    EXPECT_EQ(reason_phrase(799), "");
}

TEST(Http1Server, JsonRefusalsReachTheClient) {
    Server server(test_router());
    Client client(server.port());
    struct Case {
        std::string request;
        unsigned status;
        std::string body_start;
    };
    // The rows go over one connection, so each refusal must leave it usable for the next request.
    // Only the start of the body is compared, because the details after a refusal text vary.
    const Case cases[] = {
        {post("/note", R"({"text":"a"})", "Content-Type: text/plain\r\n"), 415, json_content_type_refusal},
        {post("/note", R"({"text":"a"})"), 415, json_content_type_refusal},
        {post("/note", R"({"text":"a","text":"b"})", "Content-Type: application/json\r\n"), 400,
         json_syntax_refusal},
        {post("/note", R"({"text":"a"}x)", "Content-Type: application/json\r\n"), 400, json_syntax_refusal},
        {post("/note", R"({"txt":"a"})", "Content-Type: application/json\r\n"), 422, json_data_refusal},
        {post("/note", R"({"text":"Кухня","extra":1})", "Content-Type: application/json\r\n"), 200,
         R"({"text":"Кухня"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto answer = client.request(c.request);
        EXPECT_EQ(answer.result_int(), c.status);
        EXPECT_TRUE(answer.body().starts_with(c.body_start)) << answer.body();
    }
}

// Holds a file for the lifetime of the object. The name depends only on the process id: test
// processes running side by side do not collide, but one process may have only one TempFile alive
// at a time.
class TempFile {
  public:
    explicit TempFile(const std::string& content) {
        path_ = std::filesystem::temp_directory_path() / ("http_server_test_" + std::to_string(::getpid()));
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // disk before its size is asked for.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

TEST(Http1Server, FileBodyIsStreamedUnchanged) {
    // 798777 bytes: three blocks of 256 KiB and a rest, so a copy loop working in such blocks must
    // also handle a partial last one. The fixed seed gives the same content on each run.
    std::string content(3 * 256 * 1024 + 12345, '\0');
    std::mt19937 random(7);
    for (char& c : content)
        c = static_cast<char>(random());
    TempFile file(content);

    auto router = test_router();
    const std::string path = file.path();
    // a file that claims more bytes than it has: the head is out when the shortfall shows
    for (auto [route, extra] : {std::pair{"/file", 0}, std::pair{"/short", 1000}}) {
        // The path and the extra count are captured by value, because the handler runs long after
        // this loop has ended. Each request opens the file anew, so one answer does not depend on
        // the read position left by another.
        router->add("GET", route, [path, extra](const Request&) -> asio::awaitable<Response> {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            Response answer;
            answer.content_type = content_type_bytes;
            answer.file = std::make_shared<FileBody>(fd, std::filesystem::file_size(path) + extra);
            co_return answer;
        });
    }
    Server server(router);
    Client client(server.port());
    // The second round shows that the connection is still in step after a file body.
    for (int round = 0; round < 2; ++round) {
        const auto answer = client.request(get("/file"));
        EXPECT_EQ(answer.result_int(), 200);
        EXPECT_EQ(answer[bhttp::field::content_type], content_type_bytes);
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of two bodies of
        // about 800 KB.
        EXPECT_TRUE(answer.body() == content) << "sizes " << answer.body().size() << " " << content.size();
    }

    client.send(get("/short"));
    ASSERT_TRUE(client.readable_within(5s));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> answer;
    boost::system::error_code ec;
    // Reads from the socket directly with an error code, because Client::read would throw on the
    // broken answer that is expected here. The head promises 1000 bytes more than arrive.
    bhttp::read(client.socket(), buffer, answer, ec);
    EXPECT_EQ(ec, bhttp::error::partial_message); // the connection ends instead of a wrong body
}

void run_out_of_descriptors_once(bool warmed);

TEST(Http1Server, ListenerSurvivesRunningOutOfDescriptors) {
    for (const bool warmed : {true, false}) {
#ifdef __SANITIZE_ADDRESS__
        // The library throws while no descriptor is left, and the sanitizer's check of the exception's type
        // needs a descriptor itself: it reports a fault that is its own.
        if (!warmed) continue;
#endif
        SCOPED_TRACE(warmed ? "after a request" : "before any connection");
        run_out_of_descriptors_once(warmed);
    }
}

// Lowers the process's own descriptor limit so that accept fails for a while, then restores it and
// expects the waiting connection to be served. Raw socket calls are used because a Client would
// need descriptors of its own while none are left.
void run_out_of_descriptors_once(bool warmed) {
    Server server(test_router());
    // warmed: every thread and pool is up; not warmed: no worker but the listener's has served a socket yet
    if (warmed) {
        // The temporary client is gone at the end of this statement, before the descriptors are
        // measured.
        EXPECT_EQ(Client(server.port()).request(get("/who")).result_int(), 200);
    }

    // the client's socket exists before the limit drops, so only the server's accept runs out
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int lowest_free = ::dup(0); // a new descriptor always takes the lowest free number
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is one above the highest number allowed. If the lowest free number is 12, a limit
    // of 12 permits 0 to 11, which are all taken, so the next descriptor request fails.
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds although the server cannot accept: the kernel completes the handshake and keeps the
    // connection in the listener's queue.
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::this_thread::sleep_for(350ms); // several failed accepts
    // Restored before the result of connect is checked, since a failed ASSERT returns at once and
    // would leave the whole process with the low limit.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);

    const std::string request = get("/who", "Connection: close\r\n");
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end the
    // test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 5000), 1) << "the listener gave up";
    char answer[64] = {};
    // One byte less than the zero-filled array is read, so the text stays terminated for the
    // comparison and the message below.
    EXPECT_GT(::recv(fd, answer, sizeof answer - 1, 0), 0);
    EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 200 OK")) << answer;
    ::close(fd);
}

TEST(Http1Server, MalformedRequestIsRefusedAndClosed) {
    Server server(test_router());
    for (const char* bytes :
         {"GARBAGE\r\n\r\n", "GET /who HTTP/1.1\r\nNo colon here\r\n\r\n", "GET /who HTTP/9\r\n\r\n",
          "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
        SCOPED_TRACE(bytes);
        // A new client for each input, because the server closes the connection after the refusal.
        Client client(server.port());
        const auto answer = client.request(bytes);
        EXPECT_EQ(answer.result_int(), 400);
        EXPECT_TRUE(client.closed_within(10s));
    }
}

// A body in a transfer coding other than chunked last has no knowable length: 400 and close, so that its
// bytes are never read as the next request.
TEST(Http1Server, TransferEncodingNotEndingInChunkedIsRefusedAndClosed) {
    Server server(test_router());
    for (const char* coding : {"xchunked", "gzip", "chunked, gzip", "identity", ""}) {
        SCOPED_TRACE(coding);
        Client client(server.port());
        const auto answer =
            client.request(std::string("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + coding +
                           "\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /who HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.result_int(), 400);
        // The bytes sent end with a complete GET /who. If the server went on reading them, a
        // second answer would arrive and closed_within would be false.
        EXPECT_TRUE(client.closed_within(10s));
    }
    // chunked last is read as before
    for (const char* coding : {"chunked", "gzip, chunked", "Chunked"}) {
        SCOPED_TRACE(coding);
        Client client(server.port());
        const auto answer =
            client.request(std::string("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + coding +
                           "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(answer.result_int(), 200);
        EXPECT_EQ(answer.body(), "abc");
    }
}

TEST(Http1Server, SilentConnectionIsClosedAfterTheHeadTimeout) {
    ServerLimits limits;
    limits.head_timeout = 300ms;
    limits.idle_timeout = 400ms;
    Server server(test_router(), limits);

    // Once with no byte at all and once with a head cut in the middle: a few early bytes must not
    // lift the limit.
    for (std::string_view start : {std::string_view(), std::string_view("GET /who HTT")}) {
        Client client(server.port());
        const auto began = std::chrono::steady_clock::now();
        if (!start.empty()) client.send(start);
        EXPECT_FALSE(client.readable_within(150ms)); // not before its time
        EXPECT_TRUE(client.closed_within(10s));
        // The lower bound lies 50 ms under the 300 ms limit to leave room for timer and clock
        // differences.
        EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    }

    // between requests the idle limit applies
    Client client(server.port());
    EXPECT_EQ(client.request(get("/who")).result_int(), 200);
    // After an answer the longer 400 ms idle limit counts, so 250 ms of silence must pass without
    // a close.
    EXPECT_FALSE(client.readable_within(250ms));
    EXPECT_TRUE(client.closed_within(10s));
}

TEST(Http1Server, SlowButMovingBodyIsNotCutOff) {
    ServerLimits limits;
    limits.head_timeout = 300ms;
    limits.idle_timeout = 300ms;
    limits.body_stall_timeout = 300ms;
    Server server(test_router(), limits);

    Client client(server.port());
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
    // Each gap of 100 ms is under the 300 ms limits, while the whole body takes over three times
    // as long. It passes only if progress restarts the stall timer and the head and idle limits no
    // longer count.
    for (char c : std::string_view("0123456789")) { // a second in all, far past every single limit
        std::this_thread::sleep_for(100ms);
        client.send(std::string_view(&c, 1));
    }
    const auto answer = client.read();
    EXPECT_EQ(answer.body(), "0123456789");

    // a body that stops moving is given up
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01");
    // Two of ten bytes arrive and then nothing. closed_within also requires that no answer comes
    // before the end.
    EXPECT_TRUE(client.closed_within(10s));
}

// --- streamed bodies, the budget ----------------------------------------------------------------------

// Writes as much of bytes as the server takes until the socket stays full for the wait; returns how much.
std::size_t write_until_blocked(tcp::socket& socket, std::string_view bytes, std::chrono::milliseconds wait) {
    socket.non_blocking(true);
    std::size_t written = 0;
    while (written < bytes.size()) {
        boost::system::error_code ec;
        const std::size_t n = socket.write_some(asio::buffer(bytes.substr(written, 256 * 1024)), ec);
        written += n;
        if (ec == asio::error::would_block) {
            // A full socket may drain again shortly, so it counts as blocked only when it stays
            // unwritable for the whole wait.
            pollfd fd{socket.native_handle(), POLLOUT, 0};
            if (::poll(&fd, 1, static_cast<int>(wait.count())) != 1) break;
        } else if (ec) {
            break;
        }
    }
    // Back to blocking mode, which Client::send relies on to write a whole body in one call.
    socket.non_blocking(false);
    return written;
}

TEST(Http1Server, StreamingHandlerThatStopsReadingHoldsTheSenderBack) {
    Server server(test_router());
    Client client(server.port());
    std::string body(64u << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = pattern_byte(i);
    // Armed before the request goes out, as the handler looks at the gate before each piece. It
    // pauses once its total has reached 1 MiB.
    streamed::gate().arm(1u << 20);
    client.send("POST /streamed HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
    // While the handler does not read, only the kernel's socket buffers and the server's small read room
    // take the body; a server that went on reading would take all 64 MiB at loopback speed.
    const std::size_t taken = write_until_blocked(client.socket(), body, 1500ms);
    // Checks that the handler really reached its pause; without this, a small count could have
    // another cause, such as a broken connection.
    ASSERT_TRUE(streamed::gate().paused);
    EXPECT_LT(taken, 32u << 20);
    EXPECT_GE(streamed::gate().read_before_pause.load(), 1u << 20);
    streamed::gate().released = true;
    // Goes on at the exact byte where the blocked write stopped, so the sum in the answer also
    // proves that nothing was lost or repeated around the pause.
    client.send(std::string_view(body).substr(taken));
    const auto answer = client.read();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), streamed::streamed_answer(body));
    // The gate outlives this test; 0 switches the pause off for later requests to the streaming
    // routes.
    streamed::gate().arm(0);
}

TEST(Http1Server, StreamingRouteGetsItsBodyWholeAndInOrder) {
    Server server(test_router(10)); // a limit for the buffered routes and /streamed-limited
    Client client(server.port());
    // 3 MiB against a router limit of 10 bytes: it passes only because /streamed was added with
    // no_body_limit.
    const std::string body(3u << 20, 'q');
    auto answer = client.request(post("/streamed", body));
    EXPECT_EQ(answer.body(), streamed::streamed_answer(body));
    // chunked, on the same connection
    answer = client.request("POST /streamed HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    EXPECT_EQ(answer.body(), streamed::streamed_answer("abcdefg"));
    EXPECT_TRUE(answer.keep_alive());

    // a streaming route with the router's limit: refused from a declared length, or once a chunked body
    // passes it
    for (const std::string& request :
         {post("/streamed-limited", std::string(11, 'l')),
          std::string("POST /streamed-limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n")}) {
        // A fresh connection for each case, since a refusal for length may end it. The first body
        // declares 11 bytes; the second reaches 12 with its second chunk of 6.
        Client limited(server.port());
        const auto refused = limited.request(request);
        EXPECT_EQ(refused.result_int(), 413);
        EXPECT_EQ(refused.body(), body_limit_text);
    }
    // Exactly 10 bytes still pass, so the limit itself is allowed.
    EXPECT_EQ(Client(server.port()).request(post("/streamed-limited", "0123456789")).body(),
              streamed::streamed_answer("0123456789"));
}

// Requests written in one go: each declared body is read up to its length and no further, whether the head's
// read took all of it, part of it or none, so the next head is found where it begins.
TEST(Http1Server, PipelinedStreamedBodiesEndAtTheirLengths) {
    Server server(test_router());
    Client client(server.port());
    std::string first(700u << 10, '\0'), second(5, '\0');
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = pattern_byte(i);
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = pattern_byte(i + 3);
    client.send(post("/streamed", second) + post("/streamed", first) + post("/streamed", "") +
                post("/streamed", second) + get("/who"));
    for (const std::string* body : {&second, &first, &second}) {
        const auto answer = client.read();
        EXPECT_EQ(answer.result_int(), 200);
        EXPECT_EQ(answer.body(), streamed::streamed_answer(*body)) << body->size() << " bytes";
        if (body == &first) { // the empty one
            EXPECT_EQ(client.read().body(), streamed::streamed_answer(""));
        }
    }
    EXPECT_EQ(client.read().result_int(), 200); // the GET after them
    // a body that ends before its length breaks off the request and the connection
    client.send("POST /streamed HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123");
    client.socket().shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(client.closed_within(10s));
}

// The watchdog cuts at the deadline as it was last set: one moved earlier than its timer wakes it, one lifted
// and set again later is not cut at the old time.
TEST(Deadline, CutsAtTheLastTimeSetWhicheverWayItMoved) {
    struct Case {
        const char* name;
        std::chrono::milliseconds first;
        bool lifted; // never() before it is set to `then`
        std::chrono::milliseconds then;
        std::chrono::milliseconds not_before, before;
    };
    const Case cases[] = {
        {"moved earlier", 20s, false, 100ms, 90ms, 10s},
        {"lifted, then set later", 100ms, true, 600ms, 550ms, 10s},
        {"moved later without a lift", 100ms, false, 600ms, 550ms, 10s},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        const auto began = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> cut;
        {
            DeadlineOwner deadline(io.get_executor());
            deadline->on_cut([&] { cut = std::chrono::steady_clock::now(); });
            deadline->after(c.first);
            deadline->start();
            io.run_for(20ms);
            if (c.lifted) deadline->never();
            deadline->at(began + c.then);
            while (!cut && std::chrono::steady_clock::now() - began < c.before)
                io.run_for(10ms);
        }
        ASSERT_TRUE(cut.has_value()) << c.name;
        EXPECT_GE(*cut - began, c.not_before) << c.name;
        EXPECT_LT(*cut - began, c.before) << c.name;
    }
}

TEST(Http1Server, StalledStreamedBodyIsCutAtTheStallLimit) {
    ServerLimits limits;
    limits.body_stall_timeout = 300ms;
    Server server(test_router(), limits);
    Client client(server.port());
    const auto began = std::chrono::steady_clock::now();
    // Four of the hundred bytes arrive. The handler is then waiting in its read, and the
    // connection must end without an answer, but not before the stall limit.
    client.send("POST /streamed HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123");
    EXPECT_TRUE(client.closed_within(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
}

TEST(Http1Server, AnswerBeforeTheEndOfAStreamedBodyIsSentAfterTheRestIsRead) {
    auto router = test_router();
    // Answers without touching the body, which leaves the server to decide what happens to the
    // unread bytes.
    router->add_streaming("POST", "/early", [](const Request&) -> asio::awaitable<Response> {
        co_return text(403, "refused from the head");
    });
    Server server(router);
    {
        // without Expect the rest is read away, and the connection stays usable
        Client client(server.port());
        // The client writes all 5 MiB before it reads, so the server has to take the rest of the
        // body in for this write to finish. Only then does the next request start at the right
        // byte.
        const auto answer = client.request(post("/early", std::string(5u << 20, 'e')));
        EXPECT_EQ(answer.result_int(), 403);
        EXPECT_EQ(answer.body(), "refused from the head");
        EXPECT_TRUE(answer.keep_alive());
        EXPECT_EQ(client.request(get("/who")).result_int(), 200);
    }
    // with Expect the refusal goes instead of the 100, and the connection closes
    Client client(server.port());
    // The body is not sent, as the client waits for an invitation. The server cannot know whether
    // the million bytes will still come, so keeping the connection would risk reading them as a
    // request.
    client.send("POST /early HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
    const auto answer = client.read();
    EXPECT_EQ(answer.result_int(), 403);
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_TRUE(client.closed_within(10s));
}

TEST(Http1Server, BufferedBodiesWaitForTheBudgetThenGet503) {
    const std::size_t part = 800u << 10;
    const std::string body(part, 'b');
    for (const auto head_time : {400ms, 20000ms}) {
        SCOPED_TRACE(head_time.count());
        ServerLimits limits;
        limits.head_timeout = head_time;
        limits.budget = std::make_shared<BodyBudget>(1u << 20, 0, BudgetShares{1u << 20, 1u << 20});
        Server server(test_router(), limits);
        // the first body holds 700 KiB of the budget, the bytes it has sent, while the rest is awaited
        const std::size_t sent_first = 700u << 10;
        Client first(server.port());
        first.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(part) + "\r\n\r\n" +
                   body.substr(0, sent_first));
        ASSERT_TRUE(tessaly::test::wait_until([&] { return limits.budget->in_use() == sent_first; }));
        Client second(server.port());
        if (head_time < 1s) {
            const auto refused = second.request(post("/echo", body));
            EXPECT_EQ(refused.result_int(), 503);
            EXPECT_EQ(refused.body(), body_budget_text);
            EXPECT_FALSE(refused.keep_alive());
            first.send(body.substr(sent_first));
            EXPECT_EQ(first.read().body().size(), part);
            // the room came back
            Client third(server.port());
            EXPECT_EQ(third.request(post("/echo", body)).body().size(), part);
        } else {
            // The second takes nearly all that is left (pieces of 64 KiB) and waits for more; once the first
            // needs room too, the two would wait for each other until the head time: the younger makes way at
            // once, the older completes.
            second.send(post("/echo", body));
            ASSERT_TRUE(tessaly::test::wait_until(
                [&] { return limits.budget->in_use() > (1u << 20) - (64u << 10); }));
            const auto began = std::chrono::steady_clock::now();
            first.send(body.substr(sent_first));
            EXPECT_EQ(first.read().body().size(), part);
            const auto answer = second.read();
            EXPECT_EQ(answer.result_int(), 503);
            EXPECT_EQ(answer.body(), body_budget_text);
            EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        }
        EXPECT_EQ(limits.budget->in_use(), 0u);
    }
}

TEST(BodyBudget, LeasesGiveTheirRoomBackAndABodyOverTheWholeBudgetNeverWaits) {
    auto budget = std::make_shared<BodyBudget>(100, 0);
    asio::io_context io;
    std::vector<std::string> events;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto now = std::chrono::steady_clock::now();
            auto a = co_await budget->acquire(60, now + 10s);
            events.push_back(a ? "a" : "no a");
            // 101 is more than the whole budget, so no release could ever make room for it, and it
            // is refused without using its ten seconds.
            auto never = co_await budget->acquire(101, now + 10s);
            events.push_back(never ? "101" : "no 101");
            // 40 of 100 are free, so a request for 50 could succeed later. It waits and gives up
            // at its 50 ms deadline.
            auto late = co_await budget->acquire(50, now + 50ms);
            events.push_back(late ? "late" : "no late");
            // Gives the 60 back early, so the next request for the full 100 can be met.
            a->reset();
            auto b = co_await budget->acquire(100, now + 10s);
            events.push_back(b ? "b" : "no b");
        },
        asio::detached);
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"a", "no 101", "no late", "b"}));
    // The leases lived in the coroutine, which has ended, so their room is back as well.
    EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, LargeBodiesLeaveTheReserveToSmallOnes) {
    // 100 in all, of which 20 are kept for small bodies: large ones may bring the use up to 80 at
    // most.
    auto budget = std::make_shared<BodyBudget>(100, 20);
    auto large = budget->try_acquire(80);
    ASSERT_TRUE(large);
    EXPECT_FALSE(budget->try_acquire(1));       // a large or unknown-length body: the reserve is not for it
    auto small = budget->try_acquire(15, true); // a short body still gets in
    ASSERT_TRUE(small);
    // 80, 15 and 5 make exactly 100, so the small bodies can use the reserve to the last byte.
    auto last = budget->try_acquire(5, true);
    EXPECT_TRUE(last);
    EXPECT_FALSE(budget->try_acquire(1, true)); // the whole budget is used
    large->reset();
    // large ones together never pass capacity minus reserve, counting the small ones in use (20)
    EXPECT_FALSE(budget->try_acquire(61));
    // With 20 still held by the small ones, 60 brings the use to 80 and fits, while 61 would make
    // 81.
    EXPECT_TRUE(budget->try_acquire(60));
}

TEST(BodyBudget, OneConnectionAndOneAddressHoldOnlyTheirShares) {
    // capacity 100: a connection a quarter (25), an address half (50)
    auto budget = std::make_shared<BodyBudget>(100, 0, BudgetShares{25, 50});
    auto a1 = std::make_shared<BodyBudget::Account>("10.0.0.1");
    auto a2 = std::make_shared<BodyBudget::Account>("10.0.0.1");
    auto a3 = std::make_shared<BodyBudget::Account>("10.0.0.1");
    auto b1 = std::make_shared<BodyBudget::Account>("10.0.0.2");
    auto first = budget->try_acquire(20, false, a1);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget->try_acquire(6, false, a1)); // the connection's quarter
    auto more = budget->try_acquire(5, false, a1);
    ASSERT_TRUE(more);
    first->add(std::move(*more));
    auto second = budget->try_acquire(25, false, a2);
    ASSERT_TRUE(second);
    EXPECT_FALSE(budget->try_acquire(1, false, a3)); // the address's half, across its connections
    EXPECT_EQ(budget->held_by_address("10.0.0.1"), 50u);
    auto other = budget->try_acquire(25, false, b1); // another address is not held up
    EXPECT_TRUE(other);
    EXPECT_TRUE(budget->try_acquire(25)); // a caller without an account is bound by the capacity only
    // what a share can never hold is known before any byte
    EXPECT_FALSE(budget->can_ever_hold(26, false, true));
    EXPECT_TRUE(budget->can_ever_hold(26, false, false));
    first->reset();
    EXPECT_EQ(budget->held_by_address("10.0.0.1"), 25u);
    EXPECT_TRUE(budget->try_acquire(25, false, a3));
}

TEST(BodyBudget, TwoHalfReadBodiesWaitingForRoomDoNotBlockEachOther) {
    auto budget = std::make_shared<BodyBudget>(100, 0);
    asio::io_context io;
    std::vector<std::string> events;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto older = budget->body_ticket();
    const auto younger = budget->body_ticket();
    auto held_old = budget->try_acquire(50);
    auto held_young = budget->try_acquire(50);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto room = co_await budget->acquire(10, deadline, false, nullptr, {younger, 50});
            events.push_back(room ? "young got room" : "young gave up");
            held_young->reset();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto room = co_await budget->acquire(10, deadline, false, nullptr, {older, 50});
            events.push_back(room ? "old got room" : "old gave up");
        },
        asio::detached);
    const auto began = std::chrono::steady_clock::now();
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"young gave up", "old got room"}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s); // long before the deadline
}

// --- the connection cap ------------------------------------------------------------------------------

TEST(Http1Server, FullListenerClosesTheLongestWaitingConnectionForANewcomer) {
    ServerLimits limits;
    limits.max_connections = 3;
    Server server(test_router(), limits);

    Client idle(server.port()); // kept alive after one request: waiting the longest
    // The answer has been read, so this connection is idle before the other two are opened, which
    // fixes the order of age.
    ASSERT_EQ(idle.request(get("/who")).result_int(), 200);
    Client silent(server.port());  // no byte of a head yet
    Client partial(server.port()); // in the middle of a head
    partial.send("GET /who HTT");
    // Gives the server time to accept both connections and to read the partial head, so that three
    // are in place when the newcomer arrives.
    std::this_thread::sleep_for(100ms);

    Client newcomer(server.port());
    EXPECT_EQ(newcomer.request(get("/who")).result_int(), 200);
    EXPECT_TRUE(idle.closed_within(10s));
    // Only one place was needed, so the next oldest must stay open and hear nothing.
    EXPECT_FALSE(silent.readable_within(200ms));
    // the newcomer is idle now and newest; the silent one goes next, then the partial head
    Client second(server.port());
    EXPECT_EQ(second.request(get("/who")).result_int(), 200);
    EXPECT_TRUE(silent.closed_within(10s));
    // Completes the head begun above as "GET /who HTTP/1.1". The answer shows that this connection
    // was spared both times.
    partial.send("P/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(partial.read().result_int(), 200);
}

TEST(Http1Server, FullListenerOfWorkingConnectionsRefusesTheNewcomer) {
    ServerLimits limits;
    limits.max_connections = 2;
    Server server(test_router(), limits);

    // Two uploads under way: their heads were read (the server asked for the bodies), the bodies trickle.
    std::vector<std::unique_ptr<Client>> uploads;
    for (int i = 0; i < 2; ++i) {
        uploads.push_back(std::make_unique<Client>(server.port()));
        uploads.back()->send(
            "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n");
        const auto go_on = uploads.back()->read();
        // The interim 100 proves that the head was read, so the connection counts as working and
        // not as waiting.
        ASSERT_EQ(go_on.result_int(), 100);
        uploads.back()->send("abc");
    }

    Client refused(server.port());
    // at once, well before the 30 s head time that would close it otherwise
    EXPECT_TRUE(refused.closed_within(10s));

    // Both uploads finish normally: the refusal was not paid for by a connection in the middle of
    // its body.
    for (auto& upload : uploads) {
        upload->send("def");
        EXPECT_EQ(upload->read().body(), "abcdef");
    }
    // A finished exchange leaves its connection idle, so there is room again.
    Client later(server.port());
    EXPECT_EQ(later.request(get("/who")).result_int(), 200);
}

TEST(ConnectionTable, EvictsOnlyWaitingConnectionsOldestFirst) {
    asio::io_context io;
    // Room for two. Each admit returns a lease, and the lease's slot is null when the connection
    // was refused.
    auto table = std::make_shared<ConnectionTable>(2);
    auto first = table->admit(io.get_executor());
    auto second = table->admit(io.get_executor());
    ASSERT_TRUE(first.slot() && second.slot());
    bool first_closed = false, second_closed = false;
    first.slot()->on_evict([&] { first_closed = true; });
    second.slot()->on_evict([&] { second_closed = true; });

    // the first starts a request and is safe; the second waits and is taken back, on its own executor
    ASSERT_TRUE(first.slot()->enter(ConnectionPhase::busy));
    auto third = table->admit(io.get_executor());
    ASSERT_TRUE(third.slot());
    // The callback has been handed to the io_context and not called inside admit, so nothing
    // happens until run.
    EXPECT_FALSE(second_closed);
    io.run();
    EXPECT_TRUE(second_closed);
    EXPECT_FALSE(first_closed);
    EXPECT_FALSE(second.slot()->enter(ConnectionPhase::busy)); // too late to start a request
    // Counts the first and the third. The evicted second no longer counts, though its lease is
    // still held.
    EXPECT_EQ(table->live(), 2u);

    // all at work: no room
    ASSERT_TRUE(third.slot()->enter(ConnectionPhase::busy));
    EXPECT_FALSE(table->admit(io.get_executor()).slot());
    // Its place went to the third at the eviction, so ending this lease must not free a place
    // again.
    second = ConnectionLease(); // the evicted one ends
    EXPECT_FALSE(table->admit(io.get_executor()).slot());
    // This one still held a place, so its end makes room for one more.
    first = ConnectionLease();
    EXPECT_TRUE(table->admit(io.get_executor()).slot());
}

TEST(ConnectionTable, EachAddressHoldsAtMostItsShare) {
    asio::io_context io;
    // 100 connections in all but two per address, so only the share of an address can be the limit
    // in this test.
    auto table = std::make_shared<ConnectionTable>(100, 2);
    auto a1 = table->admit(io.get_executor(), "10.0.0.1");
    auto a2 = table->admit(io.get_executor(), "10.0.0.1");
    ASSERT_TRUE(a1.slot() && a2.slot());
    bool a1_closed = false, a2_closed = false;
    a1.slot()->on_evict([&] { a1_closed = true; });
    a2.slot()->on_evict([&] { a2_closed = true; });
    ASSERT_TRUE(a1.slot()->enter(ConnectionPhase::busy));
    ASSERT_TRUE(a2.slot()->enter(ConnectionPhase::busy));

    // both at work: the address's newcomer is refused, another address is not affected
    EXPECT_FALSE(table->admit(io.get_executor(), "10.0.0.1").slot());
    auto b1 = table->admit(io.get_executor(), "10.0.0.2");
    EXPECT_TRUE(b1.slot());
    // The refused newcomer left no trace in the count.
    EXPECT_EQ(table->live_from("10.0.0.1"), 2u);

    // one waits again: the address makes room among its own connections
    ASSERT_TRUE(a2.slot()->enter(ConnectionPhase::idle));
    // The other address now has a waiting connection too. It must be left alone, because the
    // shortage belongs to the first address.
    ASSERT_TRUE(b1.slot()->enter(ConnectionPhase::idle));
    auto a3 = table->admit(io.get_executor(), "10.0.0.1");
    ASSERT_TRUE(a3.slot());
    io.run();
    EXPECT_TRUE(a2_closed);
    EXPECT_FALSE(a1_closed);
    EXPECT_FALSE(b1.slot()->evicted());
    EXPECT_EQ(table->live_from("10.0.0.1"), 2u);
    // The first address keeps its two, a1 and a3, and the other address has one.
    EXPECT_EQ(table->live(), 3u);

    // a connection that ends gives its place back
    a1 = ConnectionLease();
    a2 = ConnectionLease();
    // Two leases end but the count drops only from 2 to 1: a2 had lost its place at the eviction,
    // and a3 remains.
    EXPECT_EQ(table->live_from("10.0.0.1"), 1u);
    EXPECT_TRUE(table->admit(io.get_executor(), "10.0.0.1").slot());
}

TEST(Workers, AHandlerThatThrowsIsLoggedWithItsPlaceAndTheWorkerGoesOn) {
    Workers workers(1);
    bool went_on = false;
    // Both handlers are queued before the worker runs, so they run in this order on its one
    // thread. The second can set went_on only if the exception of the first did not end the loop.
    asio::post(workers.first(), [] { throw std::runtime_error("сбой обработчика"); });
    asio::post(workers.first(), [&] {
        went_on = true;
        workers.first().stop();
    });
    // Captures before the worker starts, since the handlers and their log line run only inside
    // run_first.
    testing::internal::CaptureStdout();
    workers.run_first(); // returns once the second handler has stopped the context
    const auto output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(went_on);
    // The prefix stops after the source file and its colon, so that edits which move the line
    // number do not break the test.
    EXPECT_TRUE(output.starts_with("[LOG] Фоновая задача 'рабочий поток' (src/http/workers.cpp:")) << output;
    EXPECT_TRUE(output.ends_with(") прервана исключением: сбой обработчика\n")) << output;
}

TEST(Workers, StopFromAnyContextEndsRunFirstAndEveryBackgroundThread) {
    Workers workers(3);
    workers.run_in_background();
    std::atomic<int> ran{0};
    // the stop is asked on a background context, as a signal's handler may be on any of them
    workers.next(); // the round starts at the first context
    auto& background = workers.next();
    ASSERT_NE(&background, &workers.first());
    asio::post(background, [&] {
        ++ran;
        workers.stop();
    });
    workers.run_first(); // returns only because of the stop
    workers.join();      // returns only if every background thread has ended
    EXPECT_EQ(ran.load(), 1);
    // stopped contexts run nothing more
    asio::post(workers.first(), [&] { ++ran; });
    EXPECT_TRUE(workers.first().stopped());
    EXPECT_EQ(ran.load(), 1);
}

TEST(Workers, AContextApartIsNeverHandedOutAndItsBusyThreadHoldsUpNoOther) {
    Workers workers(3, 1);
    auto& apart = workers.apart();
    for (int i = 0; i < 7; ++i)
        EXPECT_NE(&workers.next(), &apart);
    workers.run_in_background();
    // the apart context's thread is kept busy, as a flood of beacons keeps the receiver's
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::thread::id> apart_thread;
    asio::post(apart, [&, released] {
        apart_thread.set_value(std::this_thread::get_id());
        released.wait();
    });
    const auto apart_id = apart_thread.get_future().get();
    // work handed to every context in turn still runs, and on threads other than the busy one
    std::atomic<int> ran{0};
    std::atomic<bool> on_apart_thread{false};
    for (int i = 0; i < 3; ++i)
        asio::post(workers.next(), [&] {
            if (std::this_thread::get_id() == apart_id) on_apart_thread = true;
            if (++ran == 3) workers.first().stop();
        });
    std::thread first([&] { workers.run_first(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran.load(), 3);
    EXPECT_FALSE(on_apart_thread.load());
    release.set_value();
    workers.stop();
    first.join();
    workers.join();
}

} // namespace

} // namespace http_server_test
