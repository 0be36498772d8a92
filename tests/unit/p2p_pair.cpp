// POST /p2p/pair, the shown side: only the live secret, presented once with a client certificate, trusts that
// certificate; every refusal trusts nothing and leaves the secret as it was; the secret never reaches the
// log.
#include <gtest/gtest.h>

#include <string>

#include "p2p/handlers.hpp"
#include "support/p2p.hpp"

namespace tessaly::p2p {
namespace p2p_pair_test {
namespace {

using test::Headers;

// Serves both as the default client certificate and as the X-Node-Fp header, so the two agree
// unless a test passes another client_fp.
const std::string scanner_fp = std::string(64, 'c');

class P2pPair : public ::testing::Test {
  protected:
    void SetUp() override { test::use_fixed_clock(); }
    void TearDown() override { models::set_clock_for_tests({}); }

    // The headers stay the same whatever client_fp is, which lets a test make certificate and
    // headers disagree. An empty body is replaced by JSON built around the secret, so an empty
    // body can't be sent through here; a body that is given goes out as it is and the secret
    // argument is ignored.
    http::Response present(const std::string& secret, std::string client_fp = scanner_fp,
                           std::string body = {}) {
        // The name is percent-encoded UTF-8: the ten bytes D0 9A to D1 8F are the five letters of
        // "Кухня", which the stored peer must show decoded.
        Headers headers = {{"Content-Type", "application/json"},
                           {"X-Node-Fp", scanner_fp},
                           {"X-Node-Name", "%D0%9A%D1%83%D1%85%D0%BD%D1%8F"},
                           {"X-Node-Ip", "10.0.0.9"},
                           {"X-Node-Port", "9443"}};
        if (body.empty()) body = R"({"secret":")" + secret + R"("})";
        return test::call(p2p_pair, *state,
                          test::make_request("POST", headers, body, "10.0.0.9", std::move(client_fp)));
    }

    // False both for an unknown peer and for one stored but not verified, so a test that must rule
    // out the second also checks the number of peers.
    bool scanner_trusted() {
        const auto peer = state->peer(scanner_fp);
        return peer && peer->verified;
    }

    // Reads the log as it stands, so call it after the request. The secret must not be empty,
    // since an empty string is found in every line.
    void expect_secret_not_logged(const std::string& secret) {
        std::string upper = secret;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const auto& line : state->logs()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(line.find(upper), std::string::npos) << line;
        }
    }

    std::shared_ptr<models::AppState> state = test::make_state(test::receiving_node());
};

TEST_F(P2pPair, TheLiveSecretTrustsTheCertificateThatPresentedIt) {
    const auto issued = state->pairing.issue();
    const auto answer = present(issued->secret);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"fingerprint":")" + test::own_fingerprint +
                               R"(","name":"Гостиная","pin_code":"3FA9C0D1"})");
    const auto peer = state->peer(scanner_fp);
    // Stops the test here when no peer was stored, because the next lines dereference it.
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->verified);
    EXPECT_EQ(peer->name, "Кухня");
    EXPECT_EQ(peer->ips.front(), "10.0.0.9");
    EXPECT_EQ(peer->port, 9443);
    const auto status = state->pairing.status();
    EXPECT_EQ(status.state, models::PairingStatus::State::paired);
    EXPECT_EQ(status.paired_name, "Кухня");
    EXPECT_EQ(status.paired_fingerprint, scanner_fp);
    expect_secret_not_logged(issued->secret);

    // once: a second device with the same secret is refused
    const std::string other_fp(64, 'd');
    const auto again = present(issued->secret, other_fp);
    EXPECT_EQ(again.status, 403u);
    EXPECT_NE(again.body.find("уже использован"), std::string::npos) << again.body;
    EXPECT_FALSE(state->peer(other_fp));
}

TEST_F(P2pPair, RefusalsTrustNothing) {
    // The label also selects the setup in the loop below: a new row without its own branch there
    // would present the live secret and be accepted.
    struct Case {
        const char* label;
        unsigned status;
        const char* says; // part of the refusal's text
    };
    const Case cases[] = {
        {"wrong", 403, "Неверный код"},
        {"expired", 403, "истёк"},
        {"retired", 403, "истёк"},
        {"used", 403, "уже использован"},
        {"no certificate", 403, "сертификат"},
        {"own certificate", 403, "само с собой"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new state for each case keeps peers, log lines and used secrets from carrying over.
        state = test::make_state(test::receiving_node());
        // Repeated for each case because the expired one moves test_now() forward.
        test::use_fixed_clock();
        auto issued = state->pairing.issue();
        std::string presented = issued->secret;
        std::string client = scanner_fp;
        const std::string label = c.label;
        if (label == "wrong") presented = std::string(32, 'f');
        // Moves the clock by exactly the lifetime, so a secret whose age equals the limit must
        // already be refused.
        if (label == "expired") test::test_now() += models::pairing_secret_lifetime_secs;
        // Issuing again replaces the first secret, which presented still holds.
        if (label == "retired") state->pairing.issue();
        if (label == "used") {
            // Redeems directly, without the handler, so the secret is used up while no peer is
            // stored and the status must still not be paired.
            ASSERT_EQ(state->pairing.redeem(presented), models::PairingOutcome::accepted);
        }
        if (label == "no certificate") client.clear();
        if (label == "own certificate") client = test::own_fingerprint;

        const auto answer = present(presented, client);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.body.find(c.says), std::string::npos) << answer.body;
        EXPECT_FALSE(scanner_trusted());
        // Also catches a peer stored unverified or under another fingerprint, such as the node's
        // own.
        EXPECT_EQ(state->peers->size(), 0u);
        EXPECT_NE(state->pairing.status().state, models::PairingStatus::State::paired);
        expect_secret_not_logged(presented);
    }
}

TEST_F(P2pPair, ARefusalBeforeTheSecretLeavesItForTheRightDevice) {
    const auto issued = state->pairing.issue();
    EXPECT_EQ(present(issued->secret, "").status, 403u);                            // no certificate
    EXPECT_EQ(present(issued->secret, scanner_fp, R"({"secret":1})").status, 422u); // malformed body
    // A repeated key is refused with 400, a value of the wrong type with 422. Neither body carries
    // the issued secret.
    EXPECT_EQ(present(issued->secret, scanner_fp, R"({"secret":"a","secret":"b"})").status, 400u);
    // Must come last, as success uses the secret up.
    EXPECT_EQ(present(issued->secret).status, 200u);
    EXPECT_TRUE(scanner_trusted());
}

TEST_F(P2pPair, HeadersThatDisagreeWithTheCertificateDoNotNameIt) {
    const auto issued = state->pairing.issue();
    const std::string presenter(64, 'e'); // the headers claim scanner_fp, the certificate is another
    const auto answer = present(issued->secret, presenter);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_FALSE(state->peer(scanner_fp));
    const auto peer = state->peer(presenter);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->verified);
    EXPECT_EQ(peer->ips.front(), "10.0.0.9"); // the address the request came from
}

} // namespace
} // namespace p2p_pair_test
} // namespace tessaly::p2p
