// The control listener's route table behind its guard: nothing of the control API or the page answers
// without the page's secret, and the first visit with the printed address turns it into a cookie.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/startup.hpp"
#include "support/state.hpp"
#include "support/ui.hpp"
#include "ui/secret.hpp"

namespace tessaly::test {
namespace main_control_guard_test {
namespace {

// Drives the control router in memory, with no socket: each test builds a request, hands it to the
// router's dispatch and checks the status, headers and body that come back. The fixture holds the
// state and the router built over it, both made anew for each test. Together the tests fix three
// outcomes: 401 without the right secret, 303 with a cookie when a GET carries it in the query,
// and the normal answer once the cookie is sent. A right cookie still gives 403 when Host or
// Origin is foreign.
const std::string secret = "00112233445566778899aabbccddeeff";
constexpr std::uint16_t ui_port = 8080;

struct Guarded : ::testing::Test {
    asio::io_context context;
    std::shared_ptr<models::AppState> state = make_state({.clients = false});
    std::shared_ptr<http::Router> router =
        node::control_router(state, test::clients_of(*state), ui_port, secret);

    // The path is the target up to the first '?', so "/?k=1" gives "/"; without a '?', find
    // returns npos and substr keeps the whole target. A valid Host is added to every request, so a
    // test of a foreign Host has to build its request itself.
    http::Response send(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request request;
        request.method = std::move(method);
        request.target = target;
        request.path = target.substr(0, target.find('?'));
        request.headers = std::move(headers);
        request.headers.emplace_back("Host", "127.0.0.1:8080");
        return run_handler(context, [&]() -> asio::awaitable<http::Response> {
            co_return co_await router->dispatch(request);
        });
    }
};

// Turns a route pattern into a path that can be requested: in "/a/:b" the "/:" is at 2, so the
// first 3 characters "/a/" are kept and a sample file name follows. Anything after the first
// parameter is dropped.
std::string concrete_path(const std::string& pattern) {
    const auto colon = pattern.find("/:");
    return colon == std::string::npos ? pattern : pattern.substr(0, colon + 1) + "1700000000_a.txt";
}

// Compares names exactly, case included, and returns the first match; nullopt means the header is
// absent, which is not the same as an empty value.
std::optional<std::string> header_of(const http::Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return std::nullopt;
}

TEST_F(Guarded, EveryRouteRefusesARequestWithoutTheRightSecret) {
    const std::string cookie = ui::secret_cookie_name(ui_port);
    struct Attempt {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* query;
    };
    // Each entry differs from a valid login in one respect, such as 31 or 33 characters instead of
    // 32, so a prefix or case-insensitive comparison would show up here.
    const std::vector<Attempt> attempts = {
        {"no cookie", {}, ""},
        {"wrong secret", {{"Cookie", cookie + "=ffeeddccbbaa99887766554433221100"}}, ""},
        {"secret cut short", {{"Cookie", cookie + "=" + secret.substr(0, 31)}}, ""},
        {"secret with more", {{"Cookie", cookie + "=" + secret + "0"}}, ""},
        {"upper-case secret", {{"Cookie", cookie + "=00112233445566778899AABBCCDDEEFF"}}, ""},
        {"another port's cookie", {{"Cookie", ui::secret_cookie_name(8081) + "=" + secret}}, ""},
        {"cookie name as a prefix", {{"Cookie", "x" + cookie + "=" + secret}}, ""},
        {"secret as a header", {{"X-Secret", secret}}, ""},
        {"wrong secret in the query", {}, "?k=ffeeddccbbaa99887766554433221100"},
        {"empty secret in the query", {}, "?k="},
    };
    const auto routes = router->patterns();
    // Without a lower bound, an empty route list would let the loops below pass without checking
    // anything.
    ASSERT_GE(routes.size(), 10u);
    for (const auto& [method, pattern] : routes) {
        for (const auto& attempt : attempts) {
            const auto answer = send(method, concrete_path(pattern) + attempt.query, attempt.headers);
            const std::string what = method + " " + pattern + ": " + attempt.what;
            EXPECT_EQ(answer.status, 401u) << what;
            // The refusal shows the address with an ellipsis where the secret belongs; the next
            // check makes sure the real value is not in the body.
            EXPECT_NE(answer.body.find("http://127.0.0.1:8080/?k=…"), std::string::npos) << what;
            EXPECT_EQ(answer.body.find(secret), std::string::npos) << what;
            EXPECT_FALSE(header_of(answer, "Set-Cookie")) << what;
        }
    }
    // An unknown path gets 401 rather than 404, so the answer does not tell which routes exist.
    EXPECT_EQ(send("GET", "/no/such/path").status, 401u);
}

TEST_F(Guarded, TheRefusalIsAShortRussianPageForThePageAndTextForTheApi) {
    const auto page = send("GET", "/");
    EXPECT_EQ(page.status, 401u);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<html lang=\"ru\">"), std::string::npos);
    EXPECT_NE(page.body.find("Откройте адрес страницы управления, который узел напечатал при запуске"),
              std::string::npos);
    const auto api = send("GET", "/ui/state");
    EXPECT_EQ(api.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(api.body,
              "Нет доступа. Откройте адрес страницы управления, который узел напечатал при запуске: "
              "http://127.0.0.1:8080/?k=…");
}

TEST_F(Guarded, ThePrintedAddressSetsTheCookieAndDropsTheSecretFromTheAddress) {
    // In the second target the secret is not the first parameter; the redirect still goes to a
    // bare "/", so lang is dropped along with k.
    for (const std::string& target : {"/?k=" + secret, "/?lang=ru&k=" + secret}) {
        const auto answer = send("GET", target);
        ASSERT_EQ(answer.status, 303u) << target;
        EXPECT_EQ(header_of(answer, "Location"), "/") << target;
        // The port is part of the cookie's name because browsers do not separate cookies by port:
        // two nodes on one host would otherwise overwrite each other's.
        EXPECT_EQ(header_of(answer, "Set-Cookie"),
                  "tessaly_k_8080=" + secret + "; HttpOnly; SameSite=Strict; Path=/")
            << target;
        EXPECT_EQ(header_of(answer, "Cache-Control"), "no-store");
    }
    // A download link opened with the secret lands on the file itself.
    EXPECT_EQ(header_of(send("GET", "/ui/files/a.txt?k=" + secret), "Location"), "/ui/files/a.txt");
    // Only a GET is taken from an address: a form posting it elsewhere gains nothing.
    EXPECT_EQ(send("POST", "/ui/clear-ram?k=" + secret).status, 401u);
}

TEST_F(Guarded, TheCookieOpensThePageAndTheApi) {
    const std::string cookie = ui::secret_cookie_name(ui_port) + "=" + secret;
    const auto page = send("GET", "/", {{"Cookie", "theme=dark; " + cookie + "; other=1"}});
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Cookies may come split over several headers (HTTP/2 does so).
    EXPECT_EQ(send("GET", "/ui/state", {{"Cookie", "theme=dark"}, {"cookie", cookie}}).status, 200u);
    EXPECT_EQ(send("POST", "/ui/clear-ram", {{"Cookie", cookie}}).status, 200u);
}

TEST_F(Guarded, TheSecretDoesNotReplaceTheHostAndOriginChecks) {
    const std::string cookie = ui::secret_cookie_name(ui_port) + "=" + secret;
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/ui/clear-ram";
    request.headers = {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}, {"Cookie", cookie}};
    auto answer = run_handler(
        context, [&]() -> asio::awaitable<http::Response> { co_return co_await router->dispatch(request); });
    EXPECT_EQ(answer.status, 403u);
    // Replacing the whole list also removes Origin, so the foreign Host alone must cause this 403,
    // even though its port is right.
    request.headers = {{"Host", "evil.example:8080"}, {"Cookie", cookie}};
    request.method = "GET";
    request.target = request.path = "/ui/state";
    answer = run_handler(
        context, [&]() -> asio::awaitable<http::Response> { co_return co_await router->dispatch(request); });
    EXPECT_EQ(answer.status, 403u);
}

} // namespace
} // namespace main_control_guard_test
} // namespace tessaly::test
