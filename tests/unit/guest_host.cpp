// The guest listener on 127.0.0.1: listening only while a session is open, its end by the node's clock, its
// token guard and its small head bound, with a real client.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "guest/handlers.hpp"
#include "guest/host.hpp"
#include "models/clock.hpp"
#include "support/state.hpp"
#include "support/wait.hpp"

namespace guest_host_test {

using namespace tessaly;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* loopback = "127.0.0.1";

// Binding port 0 lets the system pick an unused port. The acceptor closes on return, so the port
// is free for the host to bind, but nothing reserves it in between.
std::uint16_t free_port() {
    asio::io_context context;
    tcp::acceptor probe(context, tcp::endpoint(asio::ip::make_address(loopback), 0));
    return probe.local_endpoint().port();
}

// True only for a refused connection: a connect that succeeds, or fails in another way, gives
// false. The calls are synchronous, so the context is never run.
bool refuses(std::uint16_t port) {
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::make_address(loopback), port), error);
    return error == asio::error::connection_refused;
}

// The status of one request on a fresh connection, 0 when no answer came.
unsigned status_of(std::uint16_t port, const std::string& path, const std::string& extra_headers = "") {
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::make_address(loopback), port), error);
    if (error) return 0;
    // "Connection: close" matters: the loop below reads until the stream ends, so a connection
    // kept open would hold it up.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: guest\r\n" + extra_headers + "Connection: close\r\n\r\n";
    // A write error does not end the function, since a server may answer and close before it has
    // taken the whole head. The read below overwrites the error.
    asio::write(socket, asio::buffer(request), error);
    std::string answer;
    std::array<char, 4096> piece{};
    for (;;) {
        const std::size_t n = socket.read_some(asio::buffer(piece), error);
        // Append before looking at the error, so whatever arrived ahead of the end of the stream
        // is kept.
        answer.append(piece.data(), n);
        if (error) break;
    }
    if (!answer.starts_with("HTTP/1.1 ")) return 0;
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 404 ..." gives "404".
    return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

class GuestHost : public ::testing::Test {
  protected:
    void SetUp() override {
        models::set_clock_for_tests([this] { return now.load(); });
        workers.run_in_background();
        first = std::thread([this] { workers.run_first(); });
        port = free_port();
        // The route contains the token, so a router serves only the session it was built for, and
        // a path from an earlier session finds no route.
        host = std::make_shared<guest::Host>(
            state, workers, loopback, port, [](std::shared_ptr<guest::Host> host, const std::string& token) {
                auto router = std::make_shared<http::Router>();
                router->guard(guest::token_guard(host))
                    .add("GET", guest::path_prefix + token + "/ping",
                         [](const http::Request&) -> asio::awaitable<http::Response> {
                             co_return http::empty(200);
                         });
                return router;
            });
    }
    void TearDown() override {
        host->close();
        // The closed listener's last accept completes on its worker; stopped before that, the contexts would
        // be destroyed with the accept still queued against another context's socket service.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        workers.stop();
        first.join();
        workers.join();
        // Cleared only after the joins: the clock reads this fixture's now, and worker threads may
        // ask for it until they have ended.
        models::set_clock_for_tests({});
    }
    std::string ping_path() const {
        return guest::path_prefix + host->session().token().value_or("none") + "/ping";
    }

    // Atomic because the test moves it while the host's threads read it through the clock.
    std::atomic<std::uint64_t> now{1'800'000'000};
    std::shared_ptr<models::AppState> state = test::make_state({.clients = false});
    http::Workers workers{2};
    std::thread first;
    std::uint16_t port = 0;
    // Declared last, so this pointer is released before the workers and the state the host was
    // built with.
    std::shared_ptr<guest::Host> host;
};

} // namespace

TEST_F(GuestHost, ListensOnlyWhileASessionIsOpen) {
    EXPECT_TRUE(refuses(port));
    EXPECT_EQ(host->address(), "");
    ASSERT_TRUE(host->open().has_value());
    const std::string first_path = ping_path();
    // The address leaves out "/ping": it holds the path's first 36 characters, a count that must
    // follow any change in the length of the prefix or token.
    EXPECT_EQ(host->address(), "http://127.0.0.1:" + std::to_string(port) + first_path.substr(0, 36));
    EXPECT_EQ(status_of(port, first_path), 200u);
    ASSERT_TRUE(host->open().has_value()) << "opening an open session keeps it";
    EXPECT_EQ(ping_path(), first_path);

    host->close();
    EXPECT_TRUE(refuses(port)) << "closed at once, not at the next accept";
    EXPECT_EQ(host->address(), "");

    ASSERT_TRUE(host->open().has_value()) << "the port can be had again at once";
    EXPECT_NE(ping_path(), first_path);
    // The new session has a new token, so the old path is dead although the port is the same.
    EXPECT_EQ(status_of(port, first_path), 404u);
    EXPECT_EQ(status_of(port, ping_path()), 200u);
}

TEST_F(GuestHost, TheSessionsEndByTheClockClosesTheListener) {
    ASSERT_TRUE(host->open().has_value());
    const std::string path = ping_path();
    now += guest::session_lifetime_secs - 1;
    // The clock jumps but the expiry check runs in real time; two periods leave room for a check
    // that sees the new time.
    std::this_thread::sleep_for(2 * guest::expiry_check_period);
    EXPECT_EQ(status_of(port, path), 200u) << "a second before its end it is open";
    now += 1;
    EXPECT_TRUE(test::wait_until([&] { return refuses(port); }, std::chrono::seconds(5)));
    EXPECT_FALSE(host->session().token().has_value());
}

TEST_F(GuestHost, HeadsAreSmallAndOnlyTheTokensPathIsServed) {
    ASSERT_TRUE(host->open().has_value());
    EXPECT_EQ(status_of(port, ping_path()), 200u);
    // a head over the guest listener's bound is refused, one within it served
    const std::string padding(guest::max_guest_head_bytes, 'a');
    // The padding alone is as long as the bound, so the request line and header names push the
    // head over it.
    EXPECT_EQ(status_of(port, ping_path(), "X-Pad: " + padding + "\r\n"), 400u);
    EXPECT_EQ(status_of(port, ping_path(), "X-Pad: " + padding.substr(0, 4000) + "\r\n"), 200u);
    // paths outside the session are 404 and are no guesses: the browser's icon is asked for freely
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(status_of(port, "/favicon.ico"), 404u);
    EXPECT_EQ(status_of(port, ping_path()), 200u);
}

TEST_F(GuestHost, ATakenPortIsAClearFailureAndNoSession) {
    asio::io_context context;
    // Constructing the acceptor already binds and listens, which is enough to hold the port
    // without accepting anything.
    tcp::acceptor taken(context, tcp::endpoint(asio::ip::make_address(loopback), port));
    const auto opened = host->open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find(std::to_string(port)), std::string::npos) << opened.error();
    // A failed open must not leave a session behind that has no listener.
    EXPECT_FALSE(host->session().is_open(now.load()));
}

} // namespace guest_host_test
