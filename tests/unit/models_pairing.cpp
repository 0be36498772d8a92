// Pairing codes: the one-time secrets (once, within five minutes, the latest code only) on an injected clock,
// the constant-time comparison, and the strict reading of the code's text form.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "models/clock.hpp"
#include "models/pairing.hpp"

namespace tessaly::models {
namespace models_pairing_test {
namespace {

// Exercises the life of a pairing secret from issue to redeem, the text form that carries it
// between devices, and the claim that keeps two pairings with one device from running together.
// The secret tests share a fixture whose clock is a plain variable, so they step through lifetimes
// without waiting. The text tests format a code, parse it back and then feed the parser many near
// misses. The claim test relies on scopes and moves, because a claim is given up when its holder
// is destroyed.
constexpr std::uint64_t t0 = 1'800'000'000;
// The fake clock reads this variable at each call, so a test moves time simply by changing it. It
// is shared by all tests of the fixture and keeps its value between them.
std::uint64_t now_secs = t0;

// GoogleTest builds a new fixture object for each test, so no secret carries over from one to the
// next. The clock is global and does carry over, which is why SetUp puts it back to t0 and
// TearDown removes the replacement.
class PairingSecretsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        now_secs = t0;
        set_clock_for_tests([] { return now_secs; });
    }
    void TearDown() override { set_clock_for_tests({}); }
    PairingSecrets secrets;
};

TEST_F(PairingSecretsTest, ASecretPairsOnceAndNeverAgain) {
    const auto issued = secrets.issue();
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->secret.size(), 2 * pairing_secret_bytes);
    EXPECT_EQ(issued->expires_at, t0 + pairing_secret_lifetime_secs);
    EXPECT_EQ(secrets.status().state, PairingStatus::State::waiting);
    EXPECT_EQ(secrets.redeem(issued->secret), PairingOutcome::accepted);
    // Redeeming spends the secret at once, before note_paired is called, so a second attempt
    // during an unfinished pairing is already turned away.
    EXPECT_EQ(secrets.redeem(issued->secret), PairingOutcome::used);
    now_secs += 10;
    EXPECT_EQ(secrets.redeem(issued->secret), PairingOutcome::used);
    // Only after this call does the status name the peer; it is matched to the issued secret by
    // passing that secret along.
    secrets.note_paired(issued->secret, "Кухня", std::string(64, 'c'));
    const auto status = secrets.status();
    EXPECT_EQ(status.state, PairingStatus::State::paired);
    EXPECT_EQ(status.paired_name, "Кухня");
    EXPECT_EQ(status.paired_fingerprint, std::string(64, 'c'));
}

TEST_F(PairingSecretsTest, ExpiresAfterFiveMinutes) {
    const auto first = secrets.issue();
    // The lifetime is half open: a code issued at t0 is still waiting at t0 + lifetime - 1 and is
    // expired at t0 + lifetime, the very second given as expires_at.
    now_secs += pairing_secret_lifetime_secs - 1;
    EXPECT_EQ(secrets.status().state, PairingStatus::State::waiting);
    now_secs += 1;
    EXPECT_EQ(secrets.status().state, PairingStatus::State::expired);
    EXPECT_EQ(secrets.redeem(first->secret), PairingOutcome::expired);

    // the last second of the lifetime still pairs
    const auto fresh = secrets.issue();
    now_secs += pairing_secret_lifetime_secs - 1;
    EXPECT_EQ(secrets.redeem(fresh->secret), PairingOutcome::accepted);

    // a clock set back before the issue cannot stretch the lifetime
    const auto back = secrets.issue();
    // One second before the issue time is enough for a refusal, although by the expiry time alone
    // the code would still be valid.
    now_secs -= 1;
    EXPECT_EQ(secrets.redeem(back->secret), PairingOutcome::expired);
}

TEST_F(PairingSecretsTest, ANewCodeRetiresTheOneBefore) {
    const auto first = secrets.issue();
    const auto second = secrets.issue();
    ASSERT_NE(first->secret, second->secret);
    // The replaced secret is still remembered, so it is reported as expired and not as wrong.
    EXPECT_EQ(secrets.redeem(first->secret), PairingOutcome::expired);
    EXPECT_EQ(secrets.redeem(second->secret), PairingOutcome::accepted);
}

TEST_F(PairingSecretsTest, WrongSecretsAreRefusedAndSpendNothing) {
    const auto issued = secrets.issue();
    std::string first_differs = issued->secret;
    // Swaps in a digit that is certain to differ while staying valid hexadecimal, so the refusal
    // comes from the comparison and not from the format.
    first_differs[0] = first_differs[0] == '0' ? '1' : '0';
    std::string last_differs = issued->secret;
    last_differs.back() = last_differs.back() == '0' ? '1' : '0';
    const std::vector<std::string> wrong = {
        "",
        first_differs,
        last_differs,
        issued->secret.substr(0, 30),            // a prefix
        issued->secret + "00",                   // longer
        std::string(issued->secret.size(), 'z'), // not hex
        issued->secret.substr(0, 31) + "g",      // one bad digit
        std::string(issued->secret.size(), '0'), // the all-zero secret of an unset record
    };
    for (const auto& w : wrong)
        EXPECT_EQ(secrets.redeem(w), PairingOutcome::wrong) << w;
    // upper-case hex is the same secret (the code is written in upper case)
    std::string upper = issued->secret;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This also shows that the eight refusals above neither used up the secret nor blocked it.
    EXPECT_EQ(secrets.redeem(upper), PairingOutcome::accepted);
}

TEST_F(PairingSecretsTest, UsedAndExpiredAreToldApartOnlyWhileRemembered) {
    const auto issued = secrets.issue();
    ASSERT_EQ(secrets.redeem(issued->secret), PairingOutcome::accepted);
    // Once the memory time has fully passed, the spent secret is dropped: the same text goes from
    // used to wrong, and the status returns to none.
    now_secs += pairing_secret_memory_secs;
    EXPECT_EQ(secrets.redeem(issued->secret), PairingOutcome::wrong);
    EXPECT_EQ(secrets.status().state, PairingStatus::State::none);
}

TEST_F(PairingSecretsTest, SecretsAreFreshRandomBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i)
        seen.insert(secrets.issue()->secret);
    // The set drops duplicates, so a single repeat among the 64 secrets would leave it smaller.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(PairingSecretCompare, ComparesWholeSecretsOfEqualLength) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // 5a and 5b differ in the lowest bit alone, so the cases below need an exact comparison at
    // both the first and the last byte.
    const std::string s(16, '\x5a');
    const Case cases[] = {
        {s, s, true},
        {"", "", true},
        {s, "\x5b" + s.substr(1), false},
        {s, s.substr(0, 15) + "\x5b", false},
        {s, s.substr(0, 15), false},
        {s.substr(0, 15), s, false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false}, // past a NUL byte too
    };
    for (const auto& c : cases)
        EXPECT_EQ(secrets_equal(c.a, c.b), c.equal) << c.a.size() << " " << c.b.size();
}

// Both values are in lower case, the form the parser gives back, so parsed fields can be compared
// with them directly.
const std::string fp(64, 'a');
const std::string secret = "0123456789abcdef0123456789abcdef";

TEST(PairingCodeText, WritesUpperCaseAndReadsItBack) {
    const PairingCode code{"10.213.0.1", 8443, fp, secret};
    const auto text = format_pairing_code(code);
    EXPECT_EQ(text,
              "TESSALY:1:10.213.0.1:8443:" + std::string(64, 'A') + ":0123456789ABCDEF0123456789ABCDEF");
    const auto back = parse_pairing_code(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->address, code.address);
    EXPECT_EQ(back->port, code.port);
    EXPECT_EQ(back->fingerprint, code.fingerprint);
    EXPECT_EQ(back->secret, code.secret);

    const PairingCode v6{"fe80::1:abcd", 9443, fp, secret};
    const auto v6_text = format_pairing_code(v6);
    // An IPv6 address contains the colon that also separates the fields, so it is written in
    // brackets. The prefix is 25 characters: 10 for the tag and version, 14 for the bracketed
    // address and one colon.
    EXPECT_EQ(v6_text.substr(0, 25), "TESSALY:1:[FE80::1:ABCD]:");
    const auto v6_back = parse_pairing_code(v6_text);
    ASSERT_TRUE(v6_back.has_value()) << v6_back.error();
    EXPECT_EQ(v6_back->address, "fe80::1:abcd");
    EXPECT_EQ(v6_back->port, 9443);
}

TEST(PairingCodeText, ReadsStrictly) {
    const std::string F = std::string(64, 'A');
    const std::string S = "0123456789ABCDEF0123456789ABCDEF";
    // An empty fingerprint or secret argument means the valid default, so these two fields cannot
    // be tested as empty through this helper. An empty port is passed on as it is.
    auto code = [&](std::string address, std::string port = "8443", std::string f = "", std::string s = "") {
        return "TESSALY:1:" + address + ":" + port + ":" + (f.empty() ? F : f) + ":" + (s.empty() ? S : s);
    };
    struct Case {
        std::string text;
        bool good;
        std::string address = "10.0.0.9";
        std::uint16_t port = 8443;
    };
    // Numbers have one accepted spelling: 65535 is the highest port, 65536 is refused, and leading
    // zeros fail in the version, the port and the address alike.
    const Case cases[] = {
        {code("10.0.0.9"), true},
        {"  " + code("10.0.0.9") + "\n", true},                                   // pasted with white space
        {"tessaly:1:10.0.0.9:8443:" + std::string(64, 'a') + ":" + secret, true}, // lower case
        {code("10.0.0.9", "1"), true, "10.0.0.9", 1},
        {code("10.0.0.9", "65535"), true, "10.0.0.9", 65535},
        {code("[2001:DB8::7]"), true, "2001:db8::7"},
        {"", false},
        {"TESSALY", false},
        {"OTHER:1:10.0.0.9:8443:" + F + ":" + S, false},
        {"TESSALY:2:10.0.0.9:8443:" + F + ":" + S, false}, // another version
        {"TESSALY:01:10.0.0.9:8443:" + F + ":" + S, false},
        {"TESSALY:1:10.0.0.9:8443:" + F, false}, // a field missing
        {code("10.0.0.9") + ":00", false},       // a field too many
        {code("10.0.0.9", "0"), false},
        {code("10.0.0.9", "65536"), false},
        {code("10.0.0.9", "08443"), false},
        {code("10.0.0.9", "+8443"), false},
        {code("10.0.0.9", ""), false},
        {code("10.0.0.9", "84 43"), false},
        {code("host.lan"), false},  // never a name to resolve
        {code("127.0.0.1"), false}, // loopback
        {code("0.0.0.0"), false},
        {code("255.255.255.255"), false},
        {code("224.0.0.1"), false},
        {code("10.0.0.09"), false},
        {code("10.0.0"), false},
        {code("2001:db8::7"), false}, // IPv6 without brackets
        {code("[10.0.0.9]"), false},  // IPv4 in brackets
        {code("[::1]"), false},
        {code("10.0.0.9", "8443", std::string(63, 'A')), false},
        {code("10.0.0.9", "8443", std::string(65, 'A')), false},
        {code("10.0.0.9", "8443", std::string(63, 'A') + "G"), false},
        {code("10.0.0.9", "8443", "", S.substr(0, 31)), false},
        {code("10.0.0.9", "8443", "", S + "0"), false},
        {code("10.0.0.9", "8443", "", S.substr(0, 31) + "-"), false},
        {code("10.0.0.9", "8443", "", std::string(32, ' ')), false},
        {"TESSALY:1: 10.0.0.9:8443:" + F + ":" + S, false}, // white space inside
        {"TESSALY:1:10.0.0.9:8443:" + F + " :" + S, false},
        {"TESSALY:1:10.0.0.9:8443:" + F + ":" + S + std::string(1, '\0'), false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_pairing_code(c.text);
        EXPECT_EQ(parsed.has_value(), c.good) << c.text;
        if (!c.good) {
            // The expectation above does not stop the test, so the error may be read only when
            // parsing really failed.
            if (!parsed) {
                EXPECT_FALSE(parsed.error().empty()) << c.text;
            }
            continue;
        }
        // Likewise, a good code that failed to parse has been reported already, and there is no
        // value to look into.
        if (!parsed) continue;
        EXPECT_EQ(parsed->address, c.address) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
        // The input is mostly in upper case, yet the fields come back in lower case.
        EXPECT_EQ(parsed->fingerprint, std::string(64, 'a')) << c.text;
        EXPECT_EQ(parsed->secret, secret) << c.text;
    }
}

TEST(PairingCodeText, LoopbackOnlyForANodeWhoseLanIsTheLoopback) {
    const auto text = format_pairing_code({"127.0.0.2", 8443, fp, secret});
    EXPECT_FALSE(parse_pairing_code(text).has_value());
    // The flag lifts the loopback refusal for this very text, which the default call has just
    // rejected.
    EXPECT_TRUE(parse_pairing_code(text, true).has_value());
}

// One pairing per device at a time, freed however the pairing ends; other devices are not held up.
TEST(PairingsUnderway, OnePairingPerDeviceUntilItsClaimGoes) {
    PairingsUnderway underway;
    const std::string first(64, 'a'), second(64, 'b');
    {
        auto claim = underway.claim(first);
        ASSERT_TRUE(claim.has_value());
        EXPECT_FALSE(underway.claim(first).has_value());
        auto moved = std::move(*claim); // the frame of a coroutine keeps it this way
        // Destroying the emptied source must release nothing, since the device now belongs to the
        // claim it was moved into.
        claim.reset();
        EXPECT_FALSE(underway.claim(first).has_value()) << "a moved claim still holds the device";
        EXPECT_TRUE(underway.claim(second).has_value());
    }
    // The moved claim ended with the block, so the device is free again.
    EXPECT_TRUE(underway.claim(first).has_value());
}

} // namespace
} // namespace models_pairing_test
} // namespace tessaly::models
