/*
 * Checks AddressGate, which decides per address whether a new handshake may go ahead.
 * take_handshake() draws from a token bucket, strike() records breaches, and enough strikes within
 * a window lead to a timed ban that overrides the bucket. Times are passed in as offsets from one
 * t0, so no test waits.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/admission.hpp"

namespace http_admission_test {

namespace {

using namespace tessaly::http;
using namespace std::chrono_literals;
using Clock = AddressGate::Clock;

// Small numbers that can be followed by hand: 4 handshakes at once, 2 more per second, 3 strikes
// within 10 s for a 30 s ban.
HandshakeRate test_rate() {
    HandshakeRate rate;
    rate.per_second = 2;
    rate.burst = 4;
    rate.strikes = 3;
    rate.strike_window = 10s;
    rate.ban_time = 30s;
    return rate;
}

TEST(AddressGate, HandshakesComeFromABucketPerAddress) {
    AddressGate gate(test_rate());
    const auto t0 = Clock::now();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(gate.take_handshake("10.0.0.1", t0)) << i; // the burst
    EXPECT_FALSE(gate.take_handshake("10.0.0.1", t0));
    EXPECT_TRUE(gate.take_handshake("10.0.0.2", t0)); // another address has a bucket of its own
    // two a second come back, never more than the burst
    EXPECT_FALSE(gate.take_handshake("10.0.0.1", t0 + 400ms));
    // At two a second the empty bucket holds 0.8 after 400 ms and 1.2 after 600 ms. Taking one
    // leaves 0.2, and 700 ms brings it to only 0.4.
    EXPECT_TRUE(gate.take_handshake("10.0.0.1", t0 + 600ms));
    EXPECT_FALSE(gate.take_handshake("10.0.0.1", t0 + 700ms));
    int after_a_minute = 0;
    // A minute would earn about 120, but the bucket stops at 4.
    while (gate.take_handshake("10.0.0.1", t0 + 60s))
        ++after_a_minute;
    EXPECT_EQ(after_a_minute, 4);
}

TEST(AddressGate, RepeatedBreachesShutAnAddressOutForAWhile) {
    struct Case {
        const char* what;
        std::vector<std::chrono::milliseconds> strikes;
        std::chrono::milliseconds asked_at;
        bool banned;
    };
    // A ban runs from the third strike: struck at 2 s it lasts until 32 s, so 31 s is banned and
    // 33 s is not. Strikes at 0, 11 and 22 s never have two within 10 s.
    const std::vector<Case> cases = {
        {"two strikes are not enough", {0ms, 1s}, 2s, false},
        {"three within the window", {0ms, 1s, 2s}, 3s, true},
        {"three, but spread beyond the window", {0ms, 11s, 22s}, 23s, false},
        {"the ban ends after its time", {0ms, 1s, 2s}, 33s, false},
        {"still banned just before it ends", {0ms, 1s, 2s}, 31s, true},
    };
    for (const auto& c : cases) {
        AddressGate gate(test_rate());
        const auto t0 = Clock::now();
        for (const auto at : c.strikes)
            gate.strike("10.0.0.9", t0 + at);
        EXPECT_EQ(gate.banned("10.0.0.9", t0 + c.asked_at), c.banned) << c.what;
        // a banned address gets no handshake either, whatever its bucket holds
        EXPECT_EQ(gate.take_handshake("10.0.0.9", t0 + c.asked_at), !c.banned) << c.what;
        EXPECT_FALSE(gate.banned("10.0.0.8", t0 + c.asked_at)) << c.what;
    }
}

TEST(AddressGate, ForgetsQuietAddressesWhenItHoldsTooMany) {
    AddressGate gate(test_rate());
    const auto t0 = Clock::now();
    gate.strike("banned", t0);
    gate.strike("banned", t0);
    gate.strike("banned", t0);
    for (std::size_t i = 0; i < gate_max_addresses + 10; ++i)
        gate.take_handshake("10.1." + std::to_string(i), t0);
    // a minute on, every bucket is full again: the quiet ones go, the banned one stays
    gate.take_handshake("newcomer", t0 + 20s);
    // Each quiet address took one handshake and had it back after half a second, so dropping it
    // loses nothing. The ban set at t0 still has 10 s to run.
    EXPECT_LT(gate.tracked(), 10u);
    EXPECT_TRUE(gate.banned("banned", t0 + 20s));
}

} // namespace

} // namespace http_admission_test
