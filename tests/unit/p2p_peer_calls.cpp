#include <gtest/gtest.h>

#include "p2p/peer_calls.hpp"
#include "support/p2p.hpp"

namespace tessaly::p2p {
namespace {

TEST(PeerUrl, BuildsUrlsForLiteralsAndHostNames) {
    struct Case {
        const char* address;
        std::uint16_t port;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"10.0.0.7", 8443, info_path, "https://10.0.0.7:8443/p2p/info"},
        {"fe80::1", 9443, text_path, "https://[fe80::1]:9443/p2p/text"},
        {"::ffff:10.0.0.7", 1, media_path, "https://[::ffff:10.0.0.7]:1/p2p/media"},
        {"kitchen-pc.local", 0, info_path, "https://kitchen-pc.local:0/p2p/info"},
    };
    for (const auto& c : cases) {
        const auto url = peer_url(c.address, c.port, c.path);
        ASSERT_TRUE(url.has_value()) << c.address;
        EXPECT_EQ(*url, c.url);
    }
}

TEST(PeerUrl, RefusesAddressesThatCouldSteerTheRequest) {
    for (const char* address : {"host/#", "a@b", "a:b", "", "10.0.0.7:80", "fe80::1%eth0", "[::1]", "a b",
                                "x?y", "тест", "evil.com/", "a\r\nb"}) {
        const auto url = peer_url(address, 8443, info_path);
        ASSERT_FALSE(url.has_value()) << address << " gave " << *url;
        EXPECT_FALSE(url.error().empty()) << address;
    }
}

TEST(IdentityHeaders, CarryTheNodeIdentityInOrderWithTheNameEncoded) {
    const auto state = test::make_state(test::receiving_node("Кухня 2"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"X-Node-Fp", test::own_fingerprint},
        {"X-Node-Name", "%D0%9A%D1%83%D1%85%D0%BD%D1%8F%202"},
        {"X-Node-Ip", "10.0.0.5"},
        {"X-Node-Port", "8443"},
    };
    EXPECT_EQ(identity_headers(*state), expected);
}

TEST(ReadIdentityAnswer, AppliesEachCallersRules) {
    using F = IdentityFailure;
    struct Case {
        const char* label;
        const IdentityRules& rules;
        unsigned status;
        std::string body;
        std::optional<PeerIdentity> identity; // expected success
        F failure = F::bad_status;            // expected failure when no identity
    };
    const std::string fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // an object with this fingerprint and the given further members
    const auto with_fp = [&](const std::string& more) {
        return R"({"fingerprint":")" + fp + "\"" + more + "}";
    };
    const std::string full = with_fp(R"(,"name":"Anna","port":9443)");
    const Case cases[] = {
        {"polling keeps the contacted port", polling_rules, 200, full, PeerIdentity{"Anna", fp, 8443}},
        {"polling refuses 404", polling_rules, 404, full, std::nullopt, F::bad_status},
        {"polling refuses 199", polling_rules, 199, full, std::nullopt, F::bad_status},
        {"polling accepts 299", polling_rules, 299, full, PeerIdentity{"Anna", fp, 8443}},
        {"polling: empty object", polling_rules, 200, "{}", std::nullopt, F::bad_fingerprint},
        {"polling: not json", polling_rules, 200, "<html>", std::nullopt, F::bad_json},
        {"polling: empty body", polling_rules, 200, "", std::nullopt, F::bad_json},
        {"polling: invalid UTF-8", polling_rules, 200, "{\"fingerprint\":\"a\xFF\"}", std::nullopt,
         F::bad_json},
        {"polling: empty fingerprint", polling_rules, 200, R"({"fingerprint":""})", std::nullopt,
         F::bad_fingerprint},
        // only the form of a certificate fingerprint: 64 lower-case hex digits
        {"polling: one byte", polling_rules, 200, R"({"fingerprint":"x"})", std::nullopt, F::bad_fingerprint},
        {"polling: upper case", polling_rules, 200, R"({"fingerprint":")" + std::string(64, 'A') + R"("})",
         std::nullopt, F::bad_fingerprint},
        {"manual: 63 digits", manual_rules, 200, R"({"fingerprint":")" + fp.substr(1) + R"("})", std::nullopt,
         F::bad_fingerprint},
        {"scan: 30 KB", scan_rules, 200, R"({"fingerprint":")" + std::string(30000, 'a') + R"("})",
         std::nullopt, F::bad_fingerprint},
        {"polling: name not a string", polling_rules, 200, with_fp(R"(,"name":5)"),
         PeerIdentity{"Node", fp, 8443}},
        {"polling: empty name kept", polling_rules, 200, with_fp(R"(,"name":"")"),
         PeerIdentity{"", fp, 8443}},
        {"polling: long name cut", polling_rules, 200, with_fp(R"(,"name":")" + std::string(300, 'n') + "\""),
         PeerIdentity{std::string(256, 'n'), fp, 8443}},
        {"manual: 7 bytes", manual_rules, 200, R"({"fingerprint":"1234567"})", std::nullopt,
         F::bad_fingerprint},
        {"manual: numeric fingerprint", manual_rules, 200, R"({"fingerprint":12345678})", std::nullopt,
         F::bad_fingerprint},
        {"manual: port from answer", manual_rules, 200, full, PeerIdentity{"Anna", fp, 9443}},
        {"manual: negative port", manual_rules, 200, with_fp(R"(,"port":-1)"),
         PeerIdentity{"Remote-Node", fp, 8443}},
        {"manual: fractional port", manual_rules, 200, with_fp(R"(,"port":9443.5)"),
         PeerIdentity{"Remote-Node", fp, 8443}},
        {"manual: string port", manual_rules, 200, with_fp(R"(,"port":"9443")"),
         PeerIdentity{"Remote-Node", fp, 8443}},
        {"manual: low 16 bits", manual_rules, 200, with_fp(R"(,"port":70000)"),
         PeerIdentity{"Remote-Node", fp, 4464}},
        {"manual: port 0", manual_rules, 200, with_fp(R"(,"port":0)"), PeerIdentity{"Remote-Node", fp, 0}},
        {"manual refuses 302", manual_rules, 302, full, std::nullopt, F::bad_status},
        {"scan ignores the status", scan_rules, 500, full, PeerIdentity{"Anna", fp, 9443}},
        {"scan: array body", scan_rules, 200, "[1,2]", std::nullopt, F::bad_fingerprint},
        {"scan: default name", scan_rules, 404, with_fp(""), PeerIdentity{"Node", fp, 8443}},
        {"scan: not json", scan_rules, 200, "nope", std::nullopt, F::bad_json},
    };
    for (const auto& c : cases) {
        const auto result = read_identity_answer(tls::ClientResponse{c.status, "", c.body}, 8443, c.rules);
        if (c.identity) {
            ASSERT_TRUE(result.has_value()) << c.label;
            EXPECT_EQ(result->name, c.identity->name) << c.label;
            EXPECT_EQ(result->fingerprint, c.identity->fingerprint) << c.label;
            EXPECT_EQ(result->port, c.identity->port) << c.label;
        } else {
            ASSERT_FALSE(result.has_value()) << c.label;
            EXPECT_EQ(result.error(), c.failure) << c.label;
        }
    }
}

} // namespace
} // namespace tessaly::p2p
