// Shared by the two server targets: the router they serve, the limits that keep one execution short, and a
// connected loopback pair on one io_context (the server end is handed to the code under test, the fuzz
// input is written from the client end).
#pragma once

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fuzz_check.hpp"
#include "http/json_body.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "models/requests.hpp"

namespace fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Small enough that a refused body is reached with short inputs.
inline constexpr std::size_t fuzz_body_limit = 4096;
// A connection whose client has finished sending must be closed well within this.
inline constexpr auto hang_limit = std::chrono::seconds(5);
inline constexpr std::string_view files_prefix = "param:";
// Larger than one piece of the servers' file streaming, so that an answer takes several reads.
inline constexpr std::size_t served_file_size = 600'000;

inline const std::string& served_file_content() {
    static const std::string content = [] {
        std::string bytes(served_file_size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        return bytes;
    }();
    return content;
}

// A descriptor of an unlinked temporary file holding served_file_content(); each answer gets a dup of it.
inline int served_file_descriptor() {
    static const int fd = [] {
        char name[] = "/tmp/fuzz_served_XXXXXX";
        const int made = ::mkstemp(name);
        if (made < 0) fail("cannot create the served file");
        ::unlink(name);
        const std::string& content = served_file_content();
        if (::write(made, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            fail("cannot write the served file");
        return made;
    }();
    return fd;
}

inline tessaly::http::ServerLimits short_limits() {
    tessaly::http::ServerLimits limits;
    limits.head_timeout = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::milliseconds(300);
    limits.body_stall_timeout = std::chrono::milliseconds(300);
    return limits;
}

// GET / and GET /files/:name answer plain text, GET /download/:name streams a file; POST /trust/:name reads a
// JSON record and answers it back.
inline std::shared_ptr<const tessaly::http::Router> make_router() {
    namespace http = tessaly::http;
    auto router = std::make_shared<http::Router>();
    router->add("GET", "/", [](const http::Request&) -> asio::awaitable<http::Response> {
        co_return http::text(200, "root");
    });
    router->add("GET", "/files/:name", [](const http::Request& request) -> asio::awaitable<http::Response> {
        auto response = http::text(200, std::string(files_prefix) + request.path_param);
        response.headers.emplace_back("X-Route", "files");
        co_return response;
    });
    router->add("GET", "/download/:name", [](const http::Request&) -> asio::awaitable<http::Response> {
        http::Response response;
        response.content_type = http::content_type_bytes;
        response.file = std::make_shared<http::FileBody>(::dup(served_file_descriptor()), served_file_size);
        response.headers.emplace_back("X-Route", "download");
        co_return response;
    });
    router->add("POST", "/trust/:name", [](const http::Request& request) -> asio::awaitable<http::Response> {
        auto record = http::read_json_body<tessaly::models::UiTrustRequest>(request);
        if (!record) co_return std::move(record.error());
        co_return http::json(nlohmann::json{{"peer_id", record->peer_id}, {"trust", record->trust}});
    });
    router->set_body_limit(fuzz_body_limit);
    served_file_descriptor(); // made before any handler runs
    return router;
}

// One listening loopback acceptor for the whole run; each execution connects a fresh pair through it.
struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

    Loopback() { std::signal(SIGPIPE, SIG_IGN); }

    // {client, server}. libFuzzer's timer signal would interrupt the blocking calls, so it waits meanwhile.
    std::pair<tcp::socket, tcp::socket> connect() {
        sigset_t timer, previous;
        sigemptyset(&timer);
        sigaddset(&timer, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &timer, &previous);
        tcp::socket client(io);
        tcp::socket server(io);
        boost::system::error_code ec;
        client.connect(acceptor.local_endpoint(), ec);
        if (!ec) acceptor.accept(server, ec);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (ec) fail("cannot connect on loopback", ec.message());
        return {std::move(client), std::move(server)};
    }
};

} // namespace fuzz
