// The HTTP/1.1 server on arbitrary bytes from a client: the bytes are written to a real connection, the
// client half-closes, and everything the server sends back is read until it closes. The answer stream must be
// a sequence of well-formed responses that the router could have produced, and the server must close.
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_server.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using fuzz::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

fuzz::Loopback& loopback() {
    static fuzz::Loopback instance;
    return instance;
}

const std::shared_ptr<const tessaly::http::Router>& router() {
    static const auto instance = fuzz::make_router();
    return instance;
}

struct Exchange {
    std::string received;
    bool closed = false; // the server closed (clean end or reset)
    bool reset = false;  // ended by an error rather than a clean end of stream
};

asio::awaitable<void> send(tcp::socket& socket, std::string_view input) {
    co_await asio::async_write(socket, asio::buffer(input.data(), input.size()), use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive(tcp::socket& socket, Exchange& exchange, asio::steady_timer& guard) {
    std::array<char, 16384> buffer;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        exchange.received.append(buffer.data(), n);
        if (ec) {
            exchange.reset = ec != asio::error::eof;
            break;
        }
    }
    exchange.closed = true;
    guard.cancel();
}

bool is_utf8_text(const bhttp::response<bhttp::string_body>& response) {
    const auto type = response.find(bhttp::field::content_type);
    return type != response.end() && type->value() == tessaly::http::content_type_text;
}

// Every answer of the stream, in order; a cut-off last answer is allowed only when the connection was reset.
void check_answers(const Exchange& exchange) {
    std::string_view rest = exchange.received;
    while (!rest.empty()) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.eager(true);
        parser.body_limit(1 << 20);
        boost::system::error_code ec;
        while (!rest.empty() && !parser.is_done()) {
            const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(used);
            if (ec == bhttp::error::need_more) {
                if (used == 0) break;
                ec = {};
                continue;
            }
            if (ec) fuzz::fail("the server sent a malformed answer", exchange.received);
        }
        if (!parser.is_done()) {
            fuzz::check(exchange.reset, "the answer stream ends in the middle of an answer",
                        exchange.received);
            return;
        }
        const auto& response = parser.get();
        const unsigned status = response.result_int();
        switch (status) {
        case 100:
        case 200:
        case 400:
        case 404:
        case 405:
        case 413:
        case 415:
        case 422:
            break;
        default:
            fuzz::fail("an answer with a status the router does not give", exchange.received);
        }
        fuzz::check(response.version() == 11, "an answer that is not HTTP/1.1", exchange.received);
        if (is_utf8_text(response))
            fuzz::check(fuzz::valid_utf8(response.body()), "a UTF-8 text answer that is not UTF-8",
                        response.body());
        const auto route = response.find("X-Route");
        if (route != response.end() && route->value() == "files")
            fuzz::check(status == 200 && response.body().starts_with(fuzz::files_prefix),
                        "the parameter route answered something else", response.body());
        if (route != response.end() && route->value() == "download")
            fuzz::check(status == 200 && response.body() == fuzz::served_file_content(),
                        "a streamed file arrived changed");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& net = loopback();
    const std::string_view input = fuzz::as_text(data, size);
    auto [client, server] = net.connect();

    Exchange exchange;
    asio::steady_timer guard(net.io, fuzz::hang_limit);
    bool hung = false;
    guard.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        hung = true;
        boost::system::error_code ignored;
        client.close(ignored);
    });
    asio::co_spawn(net.io,
                   tessaly::http::serve_http1_connection(std::move(server), router(), fuzz::short_limits()),
                   asio::detached);
    asio::co_spawn(net.io, send(client, input), asio::detached);
    asio::co_spawn(net.io, receive(client, exchange, guard), asio::detached);
    net.io.restart();
    net.io.run();

    fuzz::check(!hung, "the server kept the connection open after the client finished", input);
    // FUZZ_SHOW=1 prints what the server sent, for looking at a saved input by hand.
    if (std::getenv("FUZZ_SHOW")) std::fprintf(stderr, "%s\n---\n", exchange.received.c_str());
    check_answers(exchange);
    return 0;
}
