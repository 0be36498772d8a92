// Manual peer connection against a fake peer answering crafted identity documents, and trust.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ui.hpp"
#include "ui/handlers.hpp"

namespace tessaly::test {
namespace ui_peers_test {
namespace {

// Runs the handlers that add a peer by address, change its trust and send it text, against a local
// FakePeer that gives scripted replies and records the requests it gets. Adding a peer asks the
// address for its identity and registers what it answers, still untrusted. Trust then flips the
// peer's verified flag, and that flag decides whether text leaves the node. The tests check both
// ends: the answer and state on this side, and the requests that reached the fake.
const std::string remote_fp = "9a8b7c6d" + std::string(56, 'f');

// The state is passed to the helpers and not kept here, because most tests must know a port before
// they can build it.
struct PeersFixture : ::testing::Test {
    asio::io_context context;

    // Takes the body as raw text, so that a test can also send broken JSON.
    http::Response manual(models::AppState& state, std::string body) {
        auto request = json_request(std::move(body));
        return run_handler(context, ui::ui_add_manual_peer(state, test::clients_of(state), request));
    }
    http::Response trust(models::AppState& state, std::string id, bool value) {
        auto request = json_request(nlohmann::json{{"peer_id", id}, {"trust", value}}.dump());
        return run_handler(context, ui::ui_trust_peer(state, request));
    }
    // Returns a copy, empty for an unknown id. Call it again after a change; an earlier result
    // does not follow the state.
    static std::optional<models::PeerDevice> peer_of(const models::AppState& state, const std::string& id) {
        return state.peer(id);
    }
    static std::size_t peer_count(const models::AppState& state) { return state.peers->size(); }
};

TEST_F(PeersFixture, AnswersOfTheIdentityExchange) {
    struct Case {
        const char* what;
        Reply reply;
        unsigned status;
        std::string body;
        std::optional<std::string> name; // registered name, when a peer must appear
        std::uint16_t registered_port;   // 0: the contacted port
    } cases[] = {
        {"full answer",
         {200, nlohmann::json{{"fingerprint", remote_fp}, {"name", "Desk"}, {"port", 9443}}.dump()},
         200,
         "",
         "Desk",
         9443},
        {"no name", {200, nlohmann::json{{"fingerprint", remote_fp}}.dump()}, 200, "", "Remote-Node", 0},
        {"string port",
         {200, nlohmann::json{{"fingerprint", remote_fp}, {"name", "A"}, {"port", "9443"}}.dump()},
         200,
         "",
         "A",
         0},
        {"negative port",
         {200, nlohmann::json{{"fingerprint", remote_fp}, {"name", "A"}, {"port", -1}}.dump()},
         200,
         "",
         "A",
         0},
        {"8 chars: not a certificate fingerprint",
         {200, nlohmann::json{{"fingerprint", "abcdef12"}, {"name", "Short"}}.dump()},
         502,
         "Недействительный отпечаток сертификата",
         std::nullopt,
         0},
        {"7 chars",
         {200, nlohmann::json{{"fingerprint", "abcdef1"}, {"name", "X"}}.dump()},
         502,
         "Недействительный отпечаток сертификата",
         std::nullopt,
         0},
        {"numeric fingerprint",
         {200, R"({"fingerprint":12345678901,"name":"X"})"},
         502,
         "Недействительный отпечаток сертификата",
         std::nullopt,
         0},
        {"404 with JSON",
         {404, nlohmann::json{{"fingerprint", remote_fp}, {"name", "X"}}.dump()},
         502,
         "Удаленный узел вернул ошибку",
         std::nullopt,
         0},
        {"not JSON",
         {200, "<html>hello</html>", "text/html"},
         502,
         "Некорректный JSON от узла",
         std::nullopt,
         0},
        {"own fingerprint",
         {200, nlohmann::json{{"fingerprint", own_fingerprint}, {"name", "Me"}}.dump()},
         200,
         "",
         std::nullopt,
         0},
    };
    for (const auto& c : cases) {
        // The reply is read through a reference to the current case, which outlives the fake made
        // in the same round. The fake comes first because the state needs its port.
        FakePeer peer([&](const Recorded&, std::size_t) { return c.reply; });
        auto state = make_state(
            {.p2p_port = peer.port()}); // no "port" in the request: the node's own port is contacted
        // The \n is a JSON escape, so the address arrives with a space before it and a line break
        // after it. Both must be trimmed: the peer is registered as plain 127.0.0.2.
        auto answer = manual(*state, R"({"ip":" 127.0.0.2\n"})");
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.body) << c.what;
        // One request even when the answer is bad, so a failed exchange is not repeated. It also
        // guards the indexing below.
        ASSERT_EQ(peer.requests().size(), 1u) << c.what;
        EXPECT_EQ(peer.requests()[0].target, "/p2p/info");
        EXPECT_EQ(peer.requests()[0].method, "GET");
        EXPECT_EQ(peer.requests()[0].header("X-Node-Fp"), own_fingerprint);
        // The node announces its own port, not the one it contacts; they are equal here because
        // the state was built with the fake's port.
        EXPECT_EQ(peer.requests()[0].header("X-Node-Port"), std::to_string(peer.port()));
        // Covers the failures and also the node that reached itself: that case answers 200 and yet
        // must not appear in its own list.
        if (!c.name) {
            EXPECT_EQ(peer_count(*state), 0u) << c.what;
            EXPECT_TRUE(logs_of(*state).empty()) << c.what;
            continue;
        }
        ASSERT_EQ(peer_count(*state), 1u) << c.what;
        const auto registered = state->peers->list().front();
        EXPECT_EQ(registered.name, *c.name) << c.what;
        EXPECT_EQ(registered.ips, std::vector<std::string>{"127.0.0.2"}) << c.what;
        // A port that is missing, negative or a string is no error: the contacted port is used.
        // The string "9443" is not converted, so that peer gets the fake's port, while the number
        // 9443 is taken as it is.
        EXPECT_EQ(registered.port, c.registered_port ? c.registered_port : peer.port()) << c.what;
        // Adding a peer by hand gives it no trust; that takes a separate call.
        EXPECT_FALSE(registered.verified);
    }
}

TEST_F(PeersFixture, ExplicitPortIsContacted) {
    FakePeer peer([](const Recorded&, std::size_t) {
        return Reply{200, nlohmann::json{{"fingerprint", remote_fp}, {"name", "Desk"}}.dump()};
    });
    // The node's own port is closed, so falling back to it would fail. Success shows that the port
    // in the request was used.
    auto state = make_state({.p2p_port = closed_port()});
    auto answer = manual(*state, R"({"ip":"127.0.0.2","port":)" + std::to_string(peer.port()) + "}");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    ASSERT_TRUE(peer_of(*state, remote_fp));
    // The identity answer names no port, so the explicitly contacted one is registered.
    EXPECT_EQ(peer_of(*state, remote_fp)->port, peer.port());
}

TEST_F(PeersFixture, UnreachableAddressesAre400) {
    // Without a port in the body the node's own port is contacted, and nothing listens there.
    auto state = make_state({.p2p_port = closed_port()});
    struct Case {
        // The message repeats the address after trimming: "  a@b " is reported as "a@b".
        std::string body;
        std::string prefix;
    } cases[] = {
        {R"({"ip":"127.0.0.2"})", "Узел 127.0.0.2 недоступен: "},
        {R"({"ip":"  a@b "})", "Узел a@b недоступен: "},
        {R"({"ip":""})", "Узел  недоступен: "},
    };
    for (const auto& c : cases) {
        auto answer = manual(*state, c.body);
        EXPECT_EQ(answer.status, 400u) << c.body;
        EXPECT_TRUE(answer.body.starts_with(c.prefix)) << answer.body;
        // Strictly longer than the prefix, so a reason must follow it; its wording is left open.
        EXPECT_GT(answer.body.size(), c.prefix.size()) << "the client's description follows";
    }
    EXPECT_EQ(peer_count(*state), 0u);
    EXPECT_TRUE(logs_of(*state).empty());
}

TEST_F(PeersFixture, MalformedBodyRefusedByReader) {
    auto state = make_state();
    // Valid JSON without the address gives 422, while text that is not JSON gives 400.
    EXPECT_EQ(manual(*state, R"({"port":1})").status, 422u);
    EXPECT_EQ(manual(*state, "{").status, 400u);
}

TEST_F(PeersFixture, TrustAndWithdraw) {
    auto state = make_state();
    put_peer(*state, remote_fp, "Bob", {"10.213.0.7"}, 8443, false);

    auto unknown = trust(*state, "nobody", true);
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, "Устройство не найдено");
    EXPECT_TRUE(logs_of(*state).empty());

    EXPECT_EQ(trust(*state, remote_fp, true).status, 200u);
    EXPECT_TRUE(peer_of(*state, remote_fp)->verified);
    // Trusting twice leaves the flag as it was but is logged again, which is why the same line is
    // expected twice below.
    EXPECT_EQ(trust(*state, remote_fp, true).status, 200u);
    EXPECT_TRUE(peer_of(*state, remote_fp)->verified);
    EXPECT_EQ(trust(*state, remote_fp, false).status, 200u);
    EXPECT_FALSE(peer_of(*state, remote_fp)->verified);
    // Newest first, so the withdrawal leads. The brackets hold the first eight characters of the
    // fingerprint in upper case: 9a8b7c6d becomes 9A8B7C6D.
    EXPECT_EQ(log_messages(*state), (std::vector<std::string>{
                                        "Доверие устройству 'Bob' [9A8B7C6D] ОТОЗВАНО",
                                        "Сертификат 'Bob' [9A8B7C6D] ЗАВЕРЕН",
                                        "Сертификат 'Bob' [9A8B7C6D] ЗАВЕРЕН",
                                    }));
}

TEST_F(PeersFixture, TrustDecidesWhetherTextIsSent) {
    FakePeer peer([](const Recorded&, std::size_t) { return Reply{200, "", "text/plain"}; });
    auto state = make_state();
    // Registered under the fake's own fingerprint and port, so that the trusted send really
    // reaches it.
    put_peer(*state, peer.fingerprint(), "Desk", {"127.0.0.2"}, peer.port(), false);
    // Builds a new request on each call and returns only the status, so the three sends differ in
    // nothing but the trust at that moment.
    auto send = [&] {
        auto request = json_request(nlohmann::json{{"peer_id", peer.fingerprint()}, {"text", "hi"}}.dump());
        return run_handler(context, ui::ui_send_text(*state, test::clients_of(*state), request)).status;
    };
    EXPECT_EQ(send(), 403u);
    ASSERT_EQ(trust(*state, peer.fingerprint(), true).status, 200u);
    EXPECT_EQ(send(), 200u);
    ASSERT_EQ(trust(*state, peer.fingerprint(), false).status, 200u);
    EXPECT_EQ(send(), 403u);
    // Three sends but one request: both 403 answers were given before anything went to the peer.
    EXPECT_EQ(peer.requests().size(), 1u);
}

} // namespace
} // namespace ui_peers_test
} // namespace tessaly::test
