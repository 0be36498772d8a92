/*
 * Calls the p2p_info handler directly with hand-made GET headers and checks two separate results:
 * the identity it answers with and what it records about the caller. A caller that is not
 * registered still gets status 200, so the tests read the peer table after a call instead of
 * relying on the status. Within one test the requests share one node state, and later expectations
 * often build on earlier calls. Headers alone are a claim; the caller's address and certificate,
 * given to make_request where a test needs them, decide how far that claim is followed.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "p2p/handlers.hpp"
#include "support/p2p.hpp"

namespace tessaly::p2p {
namespace p2p_info_test {
namespace {

using test::Headers;

class P2pInfo : public ::testing::Test {
  protected:
    // The clock is set through a free function, not through this node's state, so TearDown must
    // clear it or the fixed time would carry over into tests that run later.
    void SetUp() override { test::use_fixed_clock(); }
    void TearDown() override { models::set_clock_for_tests({}); }

    // Gives neither a caller address nor a certificate, so whatever the headers say is an unproven
    // claim.
    http::Response ask(Headers headers) {
        return test::call(p2p_info, *state, test::make_request("GET", headers));
    }

    // The result is a copy. After another request a test has to call this again to see the change.
    std::optional<models::PeerDevice> peer(const std::string& fingerprint) {
        return state->peer(fingerprint);
    }

    std::size_t peer_count() { return state->peers->size(); }

    std::size_t log_count() { return state->logs().size(); }

    // GoogleTest builds a new fixture object for each test, so every test starts with its own node
    // and no peers from another one.
    std::shared_ptr<models::AppState> state = test::make_state(test::receiving_node());
};

// All four headers are sent even when a value is empty. A test that needs a header to be absent
// must list its headers by hand.
Headers identity(std::string fp, std::string name, std::string ip, std::string port) {
    return {{"X-Node-Fp", fp}, {"X-Node-Name", name}, {"X-Node-Ip", ip}, {"X-Node-Port", port}};
}

TEST_F(P2pInfo, AnswersTheNodeIdentityWithMembersInKeyOrder) {
    const auto answer = ask({});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/json");
    // Compared byte for byte, so member order, the unquoted port and the unescaped UTF-8 name are
    // all part of what is checked.
    EXPECT_EQ(answer.body, R"({"fingerprint":")" + test::own_fingerprint +
                               R"(","ip":"10.0.0.5","name":"Гостиная","pin_code":"3FA9C0D1","port":8443})");
    EXPECT_EQ(peer_count(), 0u);
    EXPECT_EQ(log_count(), 0u);
}

// The answer's bytes are kept between requests: two nodes answered in turn on one thread each get their own.
TEST_F(P2pInfo, EachNodeAnswersItsOwnIdentityWhenAskedInTurn) {
    auto other_options = test::receiving_node("Кухня");
    other_options.ip = "10.0.0.6";
    other_options.p2p_port = 9443;
    other_options.fingerprint = test::peer_fingerprint;
    const auto other = test::make_state(other_options);
    const std::string own_answer =
        R"({"fingerprint":")" + test::own_fingerprint +
        R"(","ip":"10.0.0.5","name":"Гостиная","pin_code":"3FA9C0D1","port":8443})";
    // The second round matters most: by then both nodes have answered once, so kept bytes handed
    // out without regard to the node would show up here.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ask({}).body, own_answer) << round;
        const auto answer = test::call(p2p_info, *other, test::make_request("GET", {}));
        EXPECT_EQ(answer.body, R"({"fingerprint":")" + test::peer_fingerprint +
                                   R"(","ip":"10.0.0.6","name":"Кухня",)" + R"("pin_code":")" +
                                   other->my_pin() + R"(","port":9443})")
            << round;
    }
    // one field apart is another identity too
    auto renamed = test::receiving_node("Гостиная 2");
    // This node differs from the fixture's in its name alone, so a comparison of fingerprint,
    // address and port would not tell the two apart.
    EXPECT_NE(test::call(p2p_info, *test::make_state(renamed), test::make_request("GET", {}))
                  .body.find("Гостиная 2"),
              std::string::npos);
    EXPECT_EQ(ask({}).body, own_answer);
}

TEST_F(P2pInfo, ReadsThePortHeaderStrictly) {
    struct Case {
        std::optional<std::string> header; // nullopt: header absent
        std::uint16_t port;
    };
    // Accepted is a decimal number from 0 to 65535 with at most one leading plus; leading zeros do
    // not make it octal, and 0 is a valid value. Anything else gives 8443. All cases update the
    // same peer, so "++80" right after "65535" also shows that an unreadable header replaces the
    // stored port instead of leaving it.
    const Case cases[] = {
        {std::nullopt, 8443}, {"", 8443},     {"abc", 8443},    {"+", 8443},     {"-", 8443},
        {"-1", 8443},         {"8 0", 8443},  {"65536", 8443},  {"70000", 8443}, {"+8080", 8080},
        {"08080", 8080},      {"0", 0},       {"65535", 65535}, {"++80", 8443},  {"80\x80", 8443},
        {" 80", 8443},        {"9443", 9443},
    };
    for (const auto& c : cases) {
        Headers headers = {{"X-Node-Fp", test::peer_fingerprint}, {"X-Node-Ip", "10.0.0.9"}};
        if (c.header) headers.emplace_back("X-Node-Port", *c.header);
        ask(headers);
        const auto registered = peer(test::peer_fingerprint);
        ASSERT_TRUE(registered.has_value()) << c.header.value_or("<absent>");
        EXPECT_EQ(registered->port, c.port) << c.header.value_or("<absent>");
    }
}

TEST_F(P2pInfo, DecodesTheNameHeader) {
    struct Case {
        std::optional<std::string> header;
        std::string name;
    };
    // Percent sequences and plus signs are decoded, but the name must arrive in ASCII: the raw
    // bytes of "é" are valid UTF-8 and still make the whole name empty. As the peer is the same
    // throughout, that empty name also replaces the "Bob Smith" stored just before.
    const Case cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"%D0%9A%D1%83%D1%85%D0%BD%D1%8F%202", "Кухня 2"},
        {"Bob+Smith", "Bob Smith"},
        {"Bob\xC3\xA9", ""}, // raw bytes above 0x7E: unreadable
        {"Tab\there", "Tab\there"},
    };
    for (const auto& c : cases) {
        Headers headers = {{"X-Node-Fp", test::peer_fingerprint}, {"X-Node-Ip", "10.0.0.9"}};
        if (c.header) headers.emplace_back("X-Node-Name", *c.header);
        ask(headers);
        const auto registered = peer(test::peer_fingerprint);
        ASSERT_TRUE(registered.has_value());
        EXPECT_EQ(registered->name, c.name) << c.header.value_or("<absent>");
    }
}

TEST_F(P2pInfo, RegistersOnlyWithAUsableFingerprintAndAddress) {
    const std::string fp = test::peer_fingerprint;
    // Each entry breaks one condition: an absent or empty address or fingerprint, an unreadable
    // byte in either, the node's own fingerprint, a malformed fingerprint, or a loopback or
    // unspecified address.
    const Headers refused[] = {
        {{"X-Node-Fp", fp}, {"X-Node-Name", "Bob"}},
        identity(fp, "Bob", "", "8443"),
        identity("", "Bob", "10.0.0.9", "8443"),
        {{"X-Node-Ip", "10.0.0.9"}, {"X-Node-Name", "Bob"}},
        identity(fp + "\x7F", "Bob", "10.0.0.9", "8443"),
        identity(fp, "Bob", "10.0.0.9\xC3\xA9", "8443"),
        identity(test::own_fingerprint, "Bob", "10.0.0.9", "8443"),
        identity("abcdefg", "Bob", "10.0.0.9", "8443"),
        identity(fp, "Bob", "127.0.0.1", "8443"),
        identity(fp, "Bob", "0.0.0.0", "8443"),
    };
    for (const auto& headers : refused) {
        const auto answer = ask(headers);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(peer_count(), 0u);
    }
    EXPECT_EQ(log_count(), 0u);

    // The same fingerprint with a usable address is accepted, so the refusals above came from the
    // other values and left nothing behind that blocks the peer.
    ask(identity(fp, "Bob", "10.0.0.9", "8443"));
    const auto registered = peer(fp);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->ips, std::vector<std::string>{"10.0.0.9"});
    EXPECT_FALSE(registered->verified);
    EXPECT_TRUE(registered->online);
}

TEST_F(P2pInfo, ARepeatedCallerFromANewAddressKeepsOneEntryWithTheNewAddressFirst) {
    ask(identity(test::peer_fingerprint, "Bob", "10.0.0.9", "8443"));
    ask(identity(test::peer_fingerprint, "Bobby", "10.0.0.10", "9443"));
    ASSERT_EQ(peer_count(), 1u);
    const auto registered = peer(test::peer_fingerprint);
    // The fingerprint identifies the peer. For one that is not trusted, a bare claim may still
    // change name and port and put its address first.
    EXPECT_EQ(registered->ips, (std::vector<std::string>{"10.0.0.10", "10.0.0.9"}));
    EXPECT_EQ(registered->name, "Bobby");
    EXPECT_EQ(registered->port, 9443);
}

TEST_F(P2pInfo, HeadersBackedByTheCallersCertificateMayRenameAndReorderATrustedPeer) {
    const auto call = [&](Headers headers, std::string certificate) {
        return test::call(p2p_info, *state, test::make_request("GET", headers, {}, "10.0.0.9", certificate));
    };
    ask(identity(test::peer_fingerprint, "Bob", "10.0.0.9", "8443"));
    ASSERT_TRUE(state->set_trust(test::peer_fingerprint, true));
    // claimed: the address goes behind, the name stays
    call(identity(test::peer_fingerprint, "Fake", "10.0.0.66", "8443"), "");
    EXPECT_EQ(peer(test::peer_fingerprint)->name, "Bob");
    // a caller whose certificate is another one's is not registered at all
    EXPECT_EQ(
        call(identity(test::peer_fingerprint, "Fake", "10.0.0.67", "8443"), std::string(64, 'e')).status,
        200u);
    EXPECT_EQ(peer(test::peer_fingerprint)->ips, (std::vector<std::string>{"10.0.0.66", "10.0.0.9"}));
    // the peer's own word
    call(identity(test::peer_fingerprint, "Bobby", "10.0.0.10", "9443"), test::peer_fingerprint);
    const auto registered = peer(test::peer_fingerprint);
    EXPECT_EQ(registered->name, "Bobby");
    EXPECT_EQ(registered->port, 9443);
    EXPECT_EQ(registered->ips.front(), "10.0.0.10");
    EXPECT_EQ(registered->proven_ips, 1u);
    EXPECT_TRUE(registered->presents_certificate);
    // from now on a claim stays behind the proven address
    call(identity(test::peer_fingerprint, "Fake", "10.0.0.66", "1"), "");
    EXPECT_EQ(peer(test::peer_fingerprint)->ips,
              (std::vector<std::string>{"10.0.0.10", "10.0.0.66", "10.0.0.9"}));
    // The claim named port 1, but a trusted peer keeps the port it gave under its own certificate.
    EXPECT_EQ(peer(test::peer_fingerprint)->port, 9443);
}

TEST_F(P2pInfo, AnAddressOtherThanTheCallersOwnIsRelayed) {
    const auto call = [&](std::string fp, std::string ip, std::string remote, std::string certificate = {}) {
        // The address in the headers and the address of the connection are passed separately;
        // whether they match decides if the address counts as relayed.
        test::call(p2p_info, *state,
                   test::make_request("GET", identity(fp, "N", ip, "8443"), {}, remote, certificate));
        return peer(fp).value_or(models::PeerDevice{}).relayed_ips;
    };
    using Ips = std::vector<std::string>;
    const std::string other(64, 'c');
    EXPECT_EQ(call(test::peer_fingerprint, "10.0.0.9", "10.0.0.9"), Ips{});
    EXPECT_EQ(call(other, "10.0.0.200", "10.0.0.9"), Ips{"10.0.0.200"});
    // its own certificate proves who calls, not that it can be reached there
    EXPECT_EQ(call(other, "10.0.0.201", "10.0.0.9", other), (Ips{"10.0.0.200", "10.0.0.201"}));
    // the device at the address calls itself
    EXPECT_EQ(call(other, "10.0.0.200", "10.0.0.200"), Ips{"10.0.0.201"});
}

} // namespace
} // namespace p2p_info_test
} // namespace tessaly::p2p
