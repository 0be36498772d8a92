/*
 * Checks Router without a network: requests are built by hand and passed to dispatch(). A request
 * goes through the guard first, then the route is chosen by path and method, then the path
 * parameter is decoded, and last the handler runs. Each stage can end the request with its own
 * answer, and the tests pin down which stage wins when several would refuse.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/router.hpp"

namespace http_router_test {

namespace {

namespace asio = boost::asio;
using namespace tessaly::http;

// Drives the coroutine to its end on a context of its own. run() returns when no work is left, so
// the captured references stay valid throughout. detached drops an exception from dispatch(); the
// answer then stays empty and value() throws.
Response run(const Router& router, Request request) {
    asio::io_context io;
    std::optional<Response> answer;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { answer = co_await router.dispatch(request); }, asio::detached);
    io.run();
    return std::move(answer).value();
}

Request make(std::string method, std::string target) {
    Request request;
    request.method = std::move(method);
    request.target = target;
    // Without a question mark find() gives npos, and substr() takes the whole target.
    request.path = target.substr(0, target.find('?'));
    return request;
}

// Each handler answers its own name and the parameter it saw.
Handler named(std::string name) {
    // The coroutine reads name from the lambda object, not from a copy of its own, so the router
    // holding the handler has to outlive the call.
    return [name](const Request& request) -> asio::awaitable<Response> {
        co_return text(200, name + "|" + request.path_param);
    };
}

Router sample_router() {
    Router router;
    router.add("GET", "/ui/state", named("state"))
        .add("POST", "/ui/state", named("state-post"))
        .add("POST", "/ui/send", named("send"))
        .add("GET", "/ui/files/:filename", named("file"))
        .add("GET", "/", named("index"));
    return router;
}

TEST(Router, RoutesByMethodAndPath) {
    const Router router = sample_router();
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;
    };
    // A path that exists under another method is 405, and a path that matches no route is 404. The
    // query plays no part in the match, even with a slash in it, while a trailing slash makes a
    // different path.
    const Case cases[] = {
        {"GET", "/ui/state", 200, "state|"},
        {"POST", "/ui/state", 200, "state-post|"},
        {"GET", "/ui/state?x=1&y=/z", 200, "state|"},
        {"GET", "/", 200, "index|"},
        {"POST", "/ui/send", 200, "send|"},
        {"GET", "/ui/send", 405, ""},
        {"DELETE", "/ui/state", 405, ""},
        {"POST", "/ui/files/a.txt", 405, ""},
        {"GET", "/ui/nothing", 404, ""},
        {"GET", "/ui/state/", 404, ""},
        {"GET", "/ui", 404, ""},
        {"get", "/ui/state", 405, ""},  // methods are case-sensitive
        {"GET", "/ui/files/", 404, ""}, // the parameter is one non-empty segment
        {"GET", "/ui/files/a/b", 404, ""},
        {"GET", "/ui/files", 404, ""},
        {"GET", "/ui/files/a.txt?download=1", 200, "file|a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Response answer = run(router, make(c.method, c.target));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        if (c.status != 200) {
            EXPECT_EQ(answer.content_type, ""); // the defaults carry no text of ours
        }
    }
}

// Only target is set here; the router has to cut off the query itself and still decode the
// parameter, so %20 arrives as a space.
TEST(Router, PathIsTakenFromTargetWhenNotFilled) {
    const Router router = sample_router();
    Request request;
    request.method = "GET";
    request.target = "/ui/files/x%20y?q";
    EXPECT_EQ(run(router, request).body, "file|x y");
}

TEST(Router, DecodesTheParameter) {
    const Router router = sample_router();
    struct Case {
        const char* segment;
        const char* decoded;
    };
    // Escapes are decoded once, in upper or lower case: "50%25" becomes "50%". The decoded slash
    // does not split the path again, so a handler that uses the parameter as a file name has to
    // deal with slashes and dots itself.
    const Case cases[] = {
        {"1700000000_a%2Bb.jpg", "1700000000_a+b.jpg"},
        {"1700000000_50%25.txt", "1700000000_50%.txt"},
        {"a+b", "a+b"}, // a plus sign in a path stays a plus sign
        {"%D0%9A%D1%83%D1%85%D0%BD%D1%8F%202.png", "Кухня 2.png"},
        {"%d0%9a", "К"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"plain.txt", "plain.txt"},
        {"%2F..%2Fetc", "/../etc"}, // decoded after routing: still one segment for the handler to clean
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segment);
        const Response answer = run(router, make("GET", std::string("/ui/files/") + c.segment));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, std::string("file|") + c.decoded);
    }
}

TEST(Router, RefusesParametersThatAreNotUtf8OrNotEncodedProperly) {
    const Router router = sample_router();
    // Two ways to fail, both 400: an escape that is not a percent sign and two hex digits, and
    // bytes that decode but are not valid UTF-8. These carry an explanation, unlike the empty 404
    // and 405 answers.
    const char* segments[] = {
        "%FF",          // never valid
        "a%C3",         // truncated sequence
        "%C0%AF",       // overlong slash
        "%ED%A0%80",    // surrogate
        "%F4%90%80%80", // above U+10FFFF
        "%80abc",       // lone continuation byte
        "%",            // malformed escapes
        "abc%4",
        "%zz",
        "%4g",
    };
    for (const char* segment : segments) {
        SCOPED_TRACE(segment);
        const Response answer = run(router, make("GET", std::string("/ui/files/") + segment));
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.content_type, content_type_text);
        EXPECT_TRUE(answer.body.starts_with("Invalid URL")) << answer.body;
    }
}

TEST(Router, GuardRunsFirst) {
    Router router = sample_router();
    int guarded = 0;
    // A returned Response ends the request there; std::nullopt lets it go on to routing. The
    // counter is captured by reference and outlives the calls.
    router.guard([&](const Request& request) -> std::optional<Response> {
        ++guarded;
        if (request.header("Host") != std::optional<std::string_view>("127.0.0.1")) return text(403, "no");
        return std::nullopt;
    });

    // refused even where routing would have said 404, 405 or 400
    for (const char* target : {"/ui/state", "/missing", "/ui/files/%FF"}) {
        const Response answer = run(router, make("GET", target));
        EXPECT_EQ(answer.status, 403u) << target;
        EXPECT_EQ(answer.body, "no");
    }
    auto allowed = make("GET", "/ui/state");
    // Spelled in lower case, while the guard asks for "Host": the lookup ignores case.
    allowed.headers.emplace_back("host", "127.0.0.1");
    EXPECT_EQ(run(router, allowed).body, "state|");
    // Three refused requests and one allowed, so the guard ran once for each.
    EXPECT_EQ(guarded, 4);
}

// A status chosen by the handler passes through with its text unchanged.
TEST(Router, HandlerErrorsAreItsOwn) {
    Router router;
    router.add("POST", "/x", [](const Request&) -> asio::awaitable<Response> { co_return text(418, "tea"); });
    const Response answer = run(router, make("POST", "/x"));
    EXPECT_EQ(answer.status, 418u);
    EXPECT_EQ(answer.body, "tea");
    EXPECT_EQ(router.body_limit(), body_limit);
    // set_body_limit() returns the router, so it can be chained like add().
    EXPECT_EQ(router.set_body_limit(10).body_limit(), 10u);
}

} // namespace

} // namespace http_router_test
