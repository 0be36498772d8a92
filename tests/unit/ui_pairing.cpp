// The page's side of pairing by a code: the code shown carries this node's address, port, fingerprint and the
// live one-time secret, and its state follows the secret; a code that does not read is refused before any
// request leaves the node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/clock.hpp"
#include "models/pairing.hpp"
#include "support/ui.hpp"
#include "ui/handlers.hpp"

namespace tessaly::ui {
namespace ui_pairing_test {
namespace {

// Calls the page's pairing handlers directly against one AppState, whose pairing member holds the
// live secret. Showing a code creates the secret, and the status handler then reports it as
// waiting, paired or expired, or as none before a code was shown. Time comes from a replaceable
// clock, so expiry is tested without sleeping. Answers are parsed as JSON here, and parsing throws
// on plain text, so refusals are checked through their raw body instead.
nlohmann::json json_of(const http::Response& response) {
    return nlohmann::json::parse(response.body);
}

class UiPairing : public ::testing::Test {
  protected:
    // The clock set by a test refers to a local variable of that test's body. Left in place, it
    // would make later tests read a dead variable.
    void TearDown() override { models::set_clock_for_tests({}); }
    // Serves both the show and the status handler, which share one signature. The request is taken
    // by value and so lives until run_handler returns the finished answer.
    http::Response call(decltype(&ui_show_pair_code) handler,
                        http::Request request = test::json_request("")) {
        return test::run_handler(io, handler(*state, request));
    }
    // Pairing by a code contacts another node, so this handler also needs the clients; the
    // overload is picked by the handler's type.
    http::Response call(decltype(&ui_pair_by_code) handler, http::Request request) {
        return test::run_handler(io, handler(*state, test::clients_of(*state), request));
    }
    boost::asio::io_context io;
    std::shared_ptr<models::AppState> state =
        test::make_state({.ip = "10.213.0.1", .p2p_port = 9443, .loopback_lan = false, .clients = false});
};

TEST_F(UiPairing, TheShownCodeCarriesTheLiveSecretAndItsStateFollowsIt) {
    std::uint64_t now = 1'800'000'000;
    // Captured by reference: adding to `now` moves the time for the code under test.
    models::set_clock_for_tests([&now] { return now; });
    EXPECT_EQ(json_of(call(ui_pair_code_status))["state"], "none");

    const auto shown = call(ui_show_pair_code);
    ASSERT_EQ(shown.status, 200u) << shown.body;
    const auto document = json_of(shown);
    EXPECT_EQ(document["expires_in"], models::pairing_secret_lifetime_secs);
    // rfind with position 0 matches only at the start, so 0 means the text begins with the tag.
    EXPECT_EQ(document["svg"].get<std::string>().rfind("<svg ", 0), 0u);
    const auto code = models::parse_pairing_code(document["code"].get<std::string>());
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(code->address, "10.213.0.1");
    EXPECT_EQ(code->port, 9443);
    EXPECT_EQ(code->fingerprint, test::own_fingerprint);

    now += 60;
    const auto waiting = json_of(call(ui_pair_code_status));
    EXPECT_EQ(waiting["state"], "waiting");
    EXPECT_EQ(waiting["expires_in"], models::pairing_secret_lifetime_secs - 60);
    EXPECT_EQ(waiting.find("message"), waiting.end());

    // the code's secret is the one the peer request will be checked against
    ASSERT_EQ(state->pairing.redeem(code->secret), models::PairingOutcome::accepted);
    // Takes the same secret that was just redeemed; the status then reports the name and
    // fingerprint given here.
    state->pairing.note_paired(code->secret, "Кухня", std::string(64, 'c'));
    const auto paired = json_of(call(ui_pair_code_status));
    EXPECT_EQ(paired["state"], "paired");
    EXPECT_EQ(paired["message"], "Сопряжено с 'Кухня'");
    EXPECT_EQ(paired["peer_id"], std::string(64, 'c'));

    // the status never carries the secret
    const auto again = call(ui_show_pair_code);
    const auto next = models::parse_pairing_code(json_of(again)["code"].get<std::string>());
    ASSERT_TRUE(next.has_value());
    // Showing a code again must make a new secret, even though the clock has not moved.
    EXPECT_NE(next->secret, code->secret);
    EXPECT_EQ(call(ui_pair_code_status).body.find(next->secret), std::string::npos);
    // Lands exactly on the end of the second code's lifetime: at that second it already counts as
    // expired.
    now += models::pairing_secret_lifetime_secs;
    EXPECT_EQ(json_of(call(ui_pair_code_status))["state"], "expired");
}

TEST_F(UiPairing, NoCodeWithoutAnAddressOthersCanReach) {
    for (const char* ip : {"0.0.0.0", "127.0.0.1", ""}) {
        // Replaces the fixture's state, so that each address starts with no secret.
        state = test::make_state({.ip = ip, .loopback_lan = false, .clients = false});
        const auto answer = call(ui_show_pair_code);
        EXPECT_EQ(answer.status, 409u) << ip;
        EXPECT_NE(answer.body.find("--ip"), std::string::npos) << answer.body;
        // The refusal must not leave a live secret behind.
        EXPECT_EQ(json_of(call(ui_pair_code_status))["state"], "none") << ip;
    }
}

TEST_F(UiPairing, ACodeThatDoesNotReadIsRefusedWithItsReason) {
    struct Case {
        std::string body;
        unsigned status;
        std::string says;
    };
    // The bodies fail at different depths: no code at all, another version number, a host name
    // where an address belongs, a well-formed code that names this very node, and a number that
    // the body reader refuses with 422.
    const Case cases[] = {
        {R"({"code":"hello"})", 400, "Это не код сопряжения Tessaly"},
        {R"({"code":"TESSALY:2:10.0.0.9:8443:AA:BB"})", 400, "другой версии"},
        {R"({"code":"TESSALY:1:host.lan:8443:)" + std::string(64, 'A') + ":" + std::string(32, 'B') + "\"}",
         400, "недопустимый адрес"},
        {R"({"code":"TESSALY:1:10.0.0.9:8443:)" + test::own_fingerprint + ":" + std::string(32, 'B') + "\"}",
         400, "этого же устройства"},
        {R"({"code":5})", 422, ""},
    };
    for (const auto& c : cases) {
        const auto answer = call(ui_pair_by_code, test::json_request(c.body));
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_NE(answer.body.find(c.says), std::string::npos) << answer.body;
    }
    // No refused code may leave a peer registered.
    EXPECT_EQ(state->peers->size(), 0u);
}

} // namespace
} // namespace ui_pairing_test
} // namespace tessaly::ui
