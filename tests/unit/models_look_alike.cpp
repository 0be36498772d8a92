// The verification code and the look-alike check that guard trust against a forged PIN.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/app_state.hpp"
#include "models/look_alike.hpp"

namespace tessaly::models {
namespace models_look_alike_test {
namespace {

// Checks how a fingerprint becomes the grouped code that people compare, which peers are flagged
// for showing a PIN another device also shows, and how AppState logs such a sighting. Devices
// collide here when their fingerprints agree in the first eight characters, letter case aside, and
// differ later. The flagging test passes hand-made peers straight to look_alike_peers. The logging
// test goes through upsert_peer instead, where the order of calls decides which device counts as
// the one already known.
TEST(VerificationCode, FirstSixteenCharactersUpperCasedInGroupsOfFour) {
    // Characters are counted as code points, not bytes: the Cyrillic text is cut after 16 letters
    // and dashes, and its letters keep their case. An invalid byte turns into U+FFFD and takes one
    // place, so abc, FF, defg fills the first group and leaves DEFG for the second. With fewer
    // than 16 characters the last group may be short, like IJ.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"3fa9c0d1e2bb4c5d" + std::string(48, '0'), "3FA9 C0D1 E2BB 4C5D"},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "0123 4567 89AB CDEF"},
        {"ABCDEF0123456789" + std::string(48, 'f'), "ABCD EF01 2345 6789"},
        // PIN-alike: the first 8 equal, the code tells them apart
        {"2eca7a12" + std::string(56, '0'), "2ECA 7A12 0000 0000"},
        {"2eca7a12ffffffff" + std::string(48, '0'), "2ECA 7A12 FFFF FFFF"},
        // texts from datagrams: short, odd or not hexadecimal, never a failure
        {"abcdefgh", "ABCD EFGH"},
        {"abcdefghij", "ABCD EFGH IJ"},
        {"", ""},
        {"ключ-ключ-ключ-ключ", "ключ -клю ч-кл юч-к"},
        {std::string("abc\xFF") + "defg", "ABC\xEF\xBF\xBD DEFG"},
    };
    for (const auto& [fingerprint, code] : cases)
        EXPECT_EQ(verification_code(fingerprint), code) << fingerprint;
    // 16 hexadecimal characters are 64 bits of the fingerprint
    EXPECT_EQ(verification_code(std::string(64, 'a')).size(), 19u);
}

// The PIN comes from pin_of, so it cannot drift from the fingerprint the case is built on. All
// peers share one address, which leaves the fingerprint as the only difference between them.
PeerDevice peer(const std::string& fingerprint) {
    PeerDevice p;
    p.id = p.fingerprint = fingerprint;
    p.pin_code = pin_of(fingerprint);
    p.ips = {"10.0.0.2"};
    return p;
}

TEST(LookAlike, SamePinDifferentFingerprintOwnPinAndCase) {
    const std::string mine = "99887766" + std::string(56, '1');
    const std::string real = "2eca7a12" + std::string(56, '2');
    const std::string forged = "2eca7a12" + std::string(56, '3');
    const std::string forged_upper = "2ECA7A12" + std::string(56, '4');
    const std::string like_me = "99887766" + std::string(56, '5');
    const std::string like_me_upper = "99887766" + std::string(56, 'A');
    const std::string alone = "11112222" + std::string(56, '6');
    struct Case {
        const char* what;
        std::vector<std::string> listed;
        std::vector<std::string> flagged;
    } cases[] = {
        {"nobody alike", {real, alone}, {}},
        {"two fingerprints, one PIN", {real, forged, alone}, {real, forged}},
        {"the PIN in upper-case letters is the same PIN", {real, forged_upper}, {forged_upper, real}},
        {"a peer showing our own PIN", {like_me, alone}, {like_me}},
        {"our own PIN, another case of the fingerprint", {like_me_upper}, {like_me_upper}},
        {"one peer alone is never flagged", {real}, {}},
    };
    for (const auto& c : cases) {
        std::vector<PeerDevice> peers;
        for (const auto& fp : c.listed)
            peers.push_back(peer(fp));
        auto flagged = c.flagged;
        // The result is compared element by element and is expected in byte order, not in listing
        // order. Upper-case letters sort before lower-case ones, so 2ECA... comes ahead of 2eca...
        std::ranges::sort(flagged);
        EXPECT_EQ(look_alike_peers(mine, peers), flagged) << c.what;
    }
    EXPECT_TRUE(same_pin("2ECA7A12", "2eca7a12"));
    EXPECT_FALSE(same_pin("2ECA7A12", "2ECA7A13"));
    // Seven characters against eight: a matching prefix is not enough.
    EXPECT_FALSE(same_pin("2ECA7A12", "2ECA7A1"));
}

std::deque<std::string> logs_of(AppState& state) {
    return state.logs();
}

TEST(LookAlike, TheFirstSightingOfAKnownPinIsLoggedOnceWithBothDevices) {
    const std::string mine = "99887766" + std::string(56, '1');
    auto state = std::make_shared<AppState>("Я", "10.0.0.1", 8443, mine, nullptr);
    const std::string real = "2eca7a12" + std::string(56, '2');
    const std::string forged = "2eca7a12" + std::string(56, '3');
    state->upsert_peer("Кухня", "10.0.0.2", 8443, real);
    ASSERT_EQ(logs_of(*state).size(), 1u); // the discovery line alone
    state->upsert_peer("Кухня", "10.0.0.66", 9000, forged);
    auto logs = logs_of(*state);
    // The second device adds two lines, its discovery and the warning, and the newest line stands
    // at index 0.
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_NE(
        logs[0].find("Внимание: устройство 'Кухня' (10.0.0.66:9000) показывает PIN [2ECA7A12], как и уже "
                     "известное устройство 'Кухня' (10.0.0.2:8443)"),
        std::string::npos)
        << logs[0];
    // seen again: no new line
    state->upsert_peer("Кухня", "10.0.0.66", 9000, forged);
    EXPECT_EQ(logs_of(*state).size(), 3u);
    // our own PIN on another fingerprint
    state->upsert_peer("Я", "10.0.0.77", 8443, "99887766" + std::string(56, '9'));
    // logs_of returns a copy, so it has to be read again after each upsert.
    logs = logs_of(*state);
    ASSERT_EQ(logs.size(), 5u);
    EXPECT_NE(logs[0].find("показывает PIN [99887766], как и это устройство 'Я'"), std::string::npos)
        << logs[0];
}

} // namespace
} // namespace models_look_alike_test
} // namespace tessaly::models
