/*
 * Checks how this node introduces itself to a peer and what it makes of the peer's answer to an
 * identity request. The first two tests call the header builder and the answer reader directly,
 * the reader through a table of status, body and rules. The last test sends real requests to a
 * fake peer on a loopback address and follows each answer through the reader into the peer table.
 * There the fingerprint in the answer is also set against the certificate the peer showed, which
 * decides whether the address counts as proven.
 */
#include <mutex>
#include <variant>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "p2p/peer_calls.hpp"
#include "support/p2p.hpp"
#include "support/ui.hpp"

namespace tessaly::p2p {
namespace p2p_peer_calls_test {
namespace {

TEST(IdentityHeaders, CarryTheNodeIdentityInOrderWithTheNameEncoded) {
    const auto state = test::make_state(test::receiving_node("Кухня 2"));
    // A vector of pairs compares order and count as well as content, so a reordered or additional
    // header fails the test. The name is percent-encoded byte by byte from its UTF-8 form: К is D0
    // 9A and becomes %D0%9A, the space becomes %20 rather than a plus sign, and the digit 2 stays
    // as it is.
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
        // Held by reference, so a row must name a rules object that outlives the table; a
        // temporary built inside the row would not do.
        const IdentityRules& rules;
        unsigned status;
        std::string body;
        std::optional<PeerIdentity> identity; // expected success
        F failure = F::bad_status;            // expected failure when no identity
    };
    const std::string fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // an object with this fingerprint and the given further members
    const auto with_fp = [&](const std::string& more) {
        // The further members must bring their own leading comma; an empty string gives an object
        // with the fingerprint alone.
        return R"({"fingerprint":")" + fp + "\"" + more + "}";
    };
    // The stated port 9443 differs from the contacted 8443, so the port in the result tells which
    // of the two a caller's rules chose.
    const std::string full = with_fp(R"(,"name":"Anna","port":9443)");
    // Rows differ by rule set. Polling and manual refuse a status outside 2xx, while scan reads
    // the body even of a 500. Polling keeps the contacted port; manual and scan take a whole
    // number from the answer and otherwise fall back to 8443. That number is cut to 16 bits, so
    // 70000 becomes 70000 - 65536 = 4464. A missing name becomes "Node" for polling and scan but
    // "Remote-Node" for manual.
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
            // ASSERT rather than EXPECT, because the lines below dereference the result; a failure
            // here ends the whole test, and later rows do not run.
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

TEST(AskIdentity, RegistersWhoeverAnsweredWithTheEvidenceOfTheHandshake) {
    namespace fake = tessaly::test;
    const auto state = fake::make_state({.probe_timeout = std::chrono::seconds(3)});
    // Guards the answer, which the test changes between cases while the peer's handler reads it.
    // Both are declared before the peer so that they are destroyed after it, as the handler refers
    // to them.
    std::mutex mutex;
    std::string answer; // the body the peer answers with
    fake::FakePeer peer([&](const fake::Recorded&, std::size_t) {
        std::lock_guard lock(mutex);
        return fake::Reply{200, answer};
    });
    // Well formed, so the reader accepts it, but not the fingerprint of the peer's certificate.
    const std::string other(64, 'c');
    const auto identity_of = [](const std::string& fingerprint) {
        return R"({"fingerprint":")" + fingerprint + R"(","name":"Кухня","port":9443})";
    };
    struct Case {
        const char* what;
        std::string answer;
        IdentityRules rules;
        std::uint16_t port;                    // asked at
        std::optional<std::string> registered; // the fingerprint registered, when it succeeds
        std::uint16_t registered_port = 0;
        std::size_t proven_ips = 0;
        std::optional<IdentityFailure> refused = std::nullopt; // an unusable answer
    };
    // The first row claims the fingerprint of the certificate actually shown and gets one proven
    // address; the second claims another and is still registered, with none proven. The last row
    // leaves the refused field empty, which makes the checks below expect a connection error
    // instead of an unusable answer.
    const Case cases[] = {
        {"its own certificate's fingerprint", identity_of(peer.fingerprint()), manual_rules, peer.port(),
         peer.fingerprint(), 9443, 1},
        {"another fingerprint", identity_of(other), polling_rules, peer.port(), other, peer.port(), 0},
        {"not an identity", "nope", scan_rules, peer.port(), std::nullopt, 0, 0, IdentityFailure::bad_json},
        {"nothing listens", identity_of(other), polling_rules, fake::closed_port(), std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty table, otherwise the size check would count the entry of
        // the case before.
        state->peers->clear();
        {
            // The inner scope releases the lock before the request runs; held any longer, it would
            // block the handler and the request would get no answer.
            std::lock_guard lock(mutex);
            answer = c.answer;
        }
        // A new context for each case, since one whose run has returned for lack of work needs a
        // restart before it runs again.
        boost::asio::io_context io;
        auto asked = boost::asio::co_spawn(
            io, ask_identity(*state, tessaly::test::clients_of(*state), "127.0.0.2", c.port, c.rules),
            boost::asio::use_future);
        // Must come before the get below: this thread drives the coroutine, so waiting on the
        // future first would never end.
        io.run();
        const auto result = asked.get();
        if (c.registered) {
            ASSERT_TRUE(result.has_value()) << c.what;
            EXPECT_EQ(result->fingerprint, *c.registered) << c.what;
            ASSERT_EQ(state->peers->size(), 1u) << c.what;
            // An entry missing under this fingerprint becomes a default device, so the checks
            // below report mismatches instead of reading an empty optional.
            const auto entry = state->peers->find(*c.registered).value_or(models::PeerDevice{});
            EXPECT_EQ(entry.name, "Кухня") << c.what;
            EXPECT_EQ(entry.ips, std::vector<std::string>{"127.0.0.2"}) << c.what;
            EXPECT_EQ(entry.port, c.registered_port) << c.what;
            EXPECT_EQ(entry.proven_ips, c.proven_ips) << c.what;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.what;
        // Neither an unusable answer nor a failed connection may leave an entry behind.
        EXPECT_TRUE(state->peers->empty()) << c.what;
        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<IdentityFailure>(result.error())) << c.what;
            EXPECT_EQ(std::get<IdentityFailure>(result.error()), *c.refused) << c.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<tls::ClientError>(result.error())) << c.what;
            EXPECT_EQ(std::get<tls::ClientError>(result.error()).kind, tls::ErrorKind::refused) << c.what;
        }
    }
    // Every request carried this node's identity.
    const auto requests = peer.requests();
    // Four cases but three requests: the one to the closed port never reaches the peer, while the
    // one answered with "nope" still counts.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/p2p/info");
        EXPECT_EQ(request.header("X-Node-Fp"), fake::own_fingerprint);
        EXPECT_EQ(request.header("X-Node-Port"), "8443");
    }
}

} // namespace
} // namespace p2p_peer_calls_test
} // namespace tessaly::p2p
