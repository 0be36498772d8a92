/*
 * Checks the state a node shares between its tasks: the log, the peer table with its trust rules,
 * received texts and files, transfer records and the running scan. The fixture puts a counter in
 * place of the clock, so a test moves time by hand and can hit an age limit to the second. A test
 * builds a fresh state, drives it through its own calls and reads the result back, mostly with
 * stdout captured because many of those calls also print. Some tests run several threads against
 * one state and check what holds after the join, whatever the interleaving. The transfer lifetime
 * test is the one that waits in real time, on an asio timer.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/app_state.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "models/state_tasks.hpp"

namespace models_app_state_test {

namespace m = tessaly::models;

namespace {

// The two differ from the first character on, so their PINs differ as well: 01234567 for the node
// itself and FEDCBA98 for the peer. The peer's begins with letters, which makes the upper-casing
// of a PIN visible.
const std::string own_fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string peer_fp = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A fingerprint of the form certificates have, made from a number.
std::string fingerprint(std::size_t n) {
    // The number stands at the end behind a padding of 'a', so 7 gives 63 letters and "7". Decimal
    // digits never include 'a', so different numbers cannot give the same text. A size_t has at
    // most 20 digits, which keeps 64 - hex.size() from wrapping.
    std::string hex = std::to_string(n);
    return std::string(64 - hex.size(), 'a') + hex;
}

// Leaves the check to the JSON library: dump() in its default strict mode throws type_error when a
// string is not valid UTF-8. The dumped text itself is of no interest.
bool is_valid_utf8(const std::string& s) {
    try {
        (void)nlohmann::json(s).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// Holds the test clock and the helpers. Time stands still unless a test changes now, so two calls
// in a row see the same second.
class AppStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hook is global to the process and captures this fixture by pointer, so it must be
        // taken out again before the fixture is destroyed.
        m::set_clock_for_tests([this] { return now.load(); });
    }
    // An empty function puts the system clock back. Without this the next reader of the clock
    // would call a lambda whose fixture is gone.
    void TearDown() override { m::set_clock_for_tests({}); }

    // Every call makes its own peer table, so states built in a loop share no entries.
    std::shared_ptr<m::AppState> make_state() {
        return std::make_shared<m::AppState>("Self", "192.168.1.23", 8443, own_fp,
                                             std::make_shared<m::PeerTable>());
    }

    // Runs fn with stdout captured and returns what it printed.
    template <class Fn> std::string printed(Fn fn) {
        // GoogleTest allows one capture of stdout at a time, so calls to this helper must not be
        // nested. Failure messages written while fn runs land in the returned text too, and an
        // ASSERT inside fn leaves only fn, not the test.
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }

    // Falls back to an empty device when the peer is missing: the expectation fails with the
    // fingerprint in its message, and the caller's comparisons still run without dereferencing an
    // empty optional.
    m::PeerDevice peer(m::AppState& state, const std::string& fp) {
        auto found = state.peer(fp);
        EXPECT_TRUE(found) << fp;
        return found.value_or(m::PeerDevice{});
    }

    // Atomic because worker threads in the concurrent tests read it through the clock hook.
    std::atomic<std::uint64_t> now{1700000000};
};

// The stored line carries the time in Unix seconds and the printed one does not. The list is
// newest first: "hello", logged at 1700000000, ends up at index 2 behind the two lines logged five
// seconds later. The three calls also cover the three argument types: string, string_view and
// literal.
TEST_F(AppStateTest, AddLogPrintsAndStoresWithTime) {
    auto state = make_state();
    EXPECT_EQ(printed([&] { state->add_log(std::string("hello")); }), "[LOG] hello\n");
    now = 1700000005;
    EXPECT_EQ(printed([&] { state->add_log(std::string_view("Привет")); }), "[LOG] Привет\n");
    EXPECT_EQ(printed([&] { state->add_log("literal"); }), "[LOG] literal\n");
    ASSERT_EQ(state->logs().size(), 3u);
    EXPECT_EQ(state->logs()[0], "[1700000005] literal");
    EXPECT_EQ(state->logs()[1], "[1700000005] Привет");
    EXPECT_EQ(state->logs()[2], "[1700000000] hello");
}

TEST_F(AppStateTest, LogKeepsNewestHundred) {
    auto state = make_state();
    printed([&] {
        for (int i = 1; i <= 101; ++i) {
            now = 1000 + i;
            state->add_log("line " + std::to_string(i));
        }
    });
    ASSERT_EQ(state->logs().size(), m::max_logs);
    EXPECT_EQ(state->logs().front(), "[1101] line 101");
    EXPECT_EQ(state->logs()[1], "[1100] line 100");
    EXPECT_EQ(state->logs().back(), "[1002] line 2");
}

// First shows that the fixture's clock is in force, then that an empty function removes it.
TEST_F(AppStateTest, EmptyTestClockRestoresSystemClock) {
    EXPECT_EQ(m::unix_now(), 1700000000u);
    m::set_clock_for_tests({});
    // Read before the clock under test, so the result cannot lie below it; the two seconds above
    // allow for a slow run between the two reads.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto read = m::unix_now();
    EXPECT_GE(read, before);
    EXPECT_LE(read, before + 2);
}

// Only the printed copy is escaped. A raw line break in a message would otherwise begin what looks
// like a second log line, and an escape sequence would act on the terminal. The stored line keeps
// the original bytes.
TEST_F(AppStateTest, ConsoleEscapesControlCharactersButStoresThemUnchanged) {
    struct Case {
        std::string message, console;
    };
    // The control range U+0080 to U+009F takes two bytes in UTF-8, and the pair C2 85 is shown as
    // the single code \x85. U+00A0 lies just past that range and stays as it is, while a lone 9B
    // byte is not valid UTF-8 and is escaped by itself. The NUL is added as a string of length one
    // because a literal would end at it.
    const Case cases[] = {
        {"red \x1b[31mtext", "red \\x1b[31mtext"},
        {"forged\n[LOG] line", "forged\\x0a[LOG] line"},
        {"cr\rnul" + std::string(1, '\0') + "end", "cr\\x0dnul\\x00end"},
        {"tab\tstays", "tab\tstays"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xC2\x85 and \xC2\x9B", "c1 \\x85 and \\x9b"},
        {"nbsp\xC2\xA0ok Ёж", "nbsp\xC2\xA0ok Ёж"},
        {"stray \x9b byte", "stray \\x9b byte"},
    };
    for (const auto& c : cases) {
        // A new state for each row, so that front() is this row's message and nothing else.
        auto state = make_state();
        EXPECT_EQ(printed([&] { state->add_log(c.message); }), "[LOG] " + c.console + "\n") << c.console;
        EXPECT_EQ(state->logs().front(), "[1700000000] " + c.message);
    }
}

// A PIN is the first eight characters, not bytes, with ASCII letters in upper case; a shorter text
// gives a shorter PIN.
TEST_F(AppStateTest, PinOf) {
    EXPECT_EQ(m::pin_of(own_fp), "01234567");
    EXPECT_EQ(m::pin_of("abcdefabcdef"), "ABCDEFAB");
    EXPECT_EQ(m::pin_of("abc"), "ABC");
    // the eighth character is two bytes long: it is taken whole
    EXPECT_EQ(m::pin_of("abcdefgжzz"), "ABCDEFGж");
    EXPECT_EQ(m::pin_of("жжжжжжжжжж"), "жжжжжжжж"); // no Cyrillic upper-casing
    // The eighth and seventh positions hold bytes that can never occur in UTF-8. Whatever the PIN
    // makes of them, the result must still be valid text, since JSON output would throw on it.
    EXPECT_TRUE(is_valid_utf8(m::pin_of("abcdef\xFF\xFEzz")));
    EXPECT_EQ(make_state()->my_pin(), "01234567");
}

// Refusal is silent: no entry, no stored line and nothing printed, so a stream of bad
// announcements leaves no trace.
TEST_F(AppStateTest, UpsertPeerIgnoresUnusableInput) {
    auto state = make_state();
    const std::string out = printed([&] {
        // The node's own fingerprint: hearing itself must not list it as a peer.
        EXPECT_FALSE(state->upsert_peer("Me", "192.168.1.50", 8443, own_fp));
        EXPECT_FALSE(state->upsert_peer("Short", "192.168.1.50", 8443, "abcdefg"));
        // only 64 lower-case hex digits are a fingerprint
        for (const std::string& bad :
             {std::string("abcdefgh"), peer_fp.substr(1), peer_fp + "0", "FEDCBA98" + peer_fp.substr(8),
              "g" + peer_fp.substr(1), peer_fp.substr(0, 63) + " ", std::string(30000, 'a')})
            EXPECT_FALSE(state->upsert_peer("Bad", "192.168.1.50", 8443, bad)) << bad.substr(0, 70);
        EXPECT_FALSE(state->upsert_peer("NoIp", "", 8443, peer_fp));
        // 254 characters, far more than an IP literal can have.
        EXPECT_FALSE(state->upsert_peer("LongIp", std::string(254, '1'), 8443, peer_fp));
        EXPECT_FALSE(state->upsert_peer("Loop", "127.0.0.1", 8443, peer_fp));
        EXPECT_FALSE(state->upsert_peer("Any", "0.0.0.0", 8443, peer_fp));
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(state->peers->empty());
    EXPECT_TRUE(state->logs().empty());
}

// Announced addresses are IP literals a peer can be reached at: no name to resolve, nothing of this
// machine's own loopback, nothing that is not one host.
TEST_F(AppStateTest, UpsertPeerTakesOnlyAddressesAPeerCanBeReachedAt) {
    struct Case {
        const char* ip;
        const char* kept;     // nullptr: refused on a LAN node
        bool on_loopback_lan; // kept when the node's own LAN is the loopback
    };
    const Case cases[] = {
        {"192.168.1.40", "192.168.1.40", true},
        {"10.213.0.7", "10.213.0.7", true},
        {"fe80::1", "fe80::1", true},
        {"FE80:0:0::0:1", "fe80::1", true}, // kept in its canonical text
        {"2001:db8::7", "2001:db8::7", true},
        {"127.0.0.1", nullptr, false},
        {"127.0.0.2", nullptr, true},
        {"127.255.255.254", nullptr, true},
        {"localhost", nullptr, false},
        {"127.1", nullptr, false},
        {"0x7f.1", nullptr, false},
        {"0x7f000001", nullptr, false},
        {"2130706433", nullptr, false},
        {"010.0.0.1", nullptr, false},
        {" 127.0.0.1", nullptr, false},
        {"192.168.1.40 ", nullptr, false},
        {"phone.lan", nullptr, false},
        {"example.com", nullptr, false},
        {"0.0.0.0", nullptr, false},
        {"0.1.2.3", nullptr, false},
        {"::", nullptr, false},
        {"::1", nullptr, false},
        {"::ffff:127.0.0.1", nullptr, false},
        {"::ffff:10.0.0.9", "::ffff:10.0.0.9", true},
        {"fe80::1%eth0", nullptr, false},
        {"[fe80::1]", nullptr, false},
        {"224.0.0.251", nullptr, false},
        {"239.255.255.250", nullptr, false},
        {"ff02::1", nullptr, false},
        {"255.255.255.255", nullptr, false},
        {"", nullptr, false},
    };
    // The whole table runs twice, so the loopback setting is shown to let in only the rows marked
    // for it and to take nothing away from the others.
    for (const bool loopback_lan : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.ip) + (loopback_lan ? " on a loopback LAN" : " on a LAN"));
            auto state = std::make_shared<m::AppState>("Self", "192.168.1.23", 8443, own_fp,
                                                       std::make_shared<m::PeerTable>(), false, loopback_lan);
            const bool want = c.kept || (loopback_lan && c.on_loopback_lan);
            bool inserted = false;
            printed([&] { inserted = state->upsert_peer("P", c.ip, 8443, peer_fp); });
            EXPECT_EQ(inserted, want);
            if (want) {
                // A row let in by the loopback setting has no kept text of its own; its address is
                // expected back as written.
                EXPECT_EQ(peer(*state, peer_fp).ips, std::vector<std::string>{c.kept ? c.kept : c.ip});
            } else {
                EXPECT_TRUE(state->peers->empty());
            }
        }
    }
}

// The limit counts bytes, yet a cut may not split a character, or the name could no longer be
// written as JSON.
TEST_F(AppStateTest, UpsertPeerCutsNamesToWholeCharacters) {
    auto state = make_state();
    struct Case {
        std::string name, kept;
    };
    // 200 characters of two bytes each make 400 bytes; the first 256 bytes are 128 whole
    // characters.
    std::string long_cyrillic;
    for (int i = 0; i < 200; ++i)
        long_cyrillic += "ж";
    // In the last row 255 + 2 = 257 bytes pass the limit by one, and since half a character is
    // useless the name ends at 255.
    const Case cases[] = {
        {"Телефон", "Телефон"},
        {std::string(256, 'n'), std::string(256, 'n')},
        {std::string(30000, 'n'), std::string(256, 'n')},
        {long_cyrillic, long_cyrillic.substr(0, 256)},
        // a two-byte character across the limit is left out whole
        {std::string(255, 'n') + "ж", std::string(255, 'n')},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        // A new fingerprint for each name makes the first sighting create an entry, so the cut on
        // creation and the cut on refresh are both exercised.
        const std::string fp = fingerprint(++n);
        printed([&] { state->upsert_peer(c.name, "10.0.0.1", 1, fp); });
        EXPECT_EQ(peer(*state, fp).name, c.kept);
        EXPECT_TRUE(is_valid_utf8(peer(*state, fp).name));
        printed([&] { state->upsert_peer(c.name + "!", "10.0.0.1", 1, fp); }); // a refresh is cut too
        EXPECT_LE(peer(*state, fp).name.size(), m::max_name_bytes);
    }
}

// The limit applies to untrusted entries alone, so trusted ones come on top of it and cannot be
// crowded out, however long ago they were heard.
TEST_F(AppStateTest, PeerTableKeepsTrustedEntriesAndEvictsTheLongestUnheard) {
    auto state = make_state();
    printed([&] {
        // two trusted entries, heard from first of all
        for (std::size_t i = 0; i < 2; ++i) {
            // The numbers start at 100000 to stay clear of those the untrusted entries use below.
            state->upsert_peer("Trusted", "10.0.0.1", 1, fingerprint(100000 + i));
            ASSERT_TRUE(state->set_trust(fingerprint(100000 + i), true));
        }
        for (std::size_t i = 0; i < m::max_untrusted_peers; ++i) {
            // One second per entry gives each its own last_seen, so which one was heard longest
            // ago is never a tie.
            ++now;
            state->upsert_peer("P", "10.0.0.2", 1, fingerprint(i));
        }
        // the first untrusted one is heard again, so the second is now the one heard from longest ago
        ++now;
        state->upsert_peer("P", "10.0.0.2", 1, fingerprint(0));
        ++now;
        EXPECT_TRUE(state->upsert_peer("New", "10.0.0.3", 1, fingerprint(5000)));
    });
    const auto& entries = *state->peers;
    // The newcomer took the place of entry 1: the untrusted count is still at its limit, and the
    // two trusted entries are extra.
    EXPECT_EQ(entries.size(), m::max_untrusted_peers + 2);
    EXPECT_TRUE(entries.find(fingerprint(100000)) && entries.find(fingerprint(100001)));
    EXPECT_TRUE(entries.find(fingerprint(0)));
    EXPECT_FALSE(entries.find(fingerprint(1)));
    EXPECT_TRUE(entries.find(fingerprint(2)));
    EXPECT_TRUE(entries.find(fingerprint(5000)));
}

// Which entries a pass of expiry removes: beyond quiet_untrusted_peers untrusted ones, those that no proof
// ever vouched for once silent beyond the offline bound; and the table a flood of beacons filled to its bound
// shrinks back to that count.
TEST_F(AppStateTest, UntrustedEntriesOnlyClaimsVouchedForExpireWhenSilentInACrowd) {
    // One entry under test, the time it stays silent, and the company it has in the table.
    struct Case {
        const char* what;
        m::Evidence evidence;
        bool trusted;
        std::uint64_t silent_secs;
        std::size_t others; // untrusted entries heard just now besides it
        bool kept;
    };
    // With this many others the entry under test is one too many, so expiry has something to
    // remove. With one fewer the total just equals the quiet count, and even an hour of silence
    // costs nothing.
    const std::size_t crowd = m::quiet_untrusted_peers;
    // The bound is exclusive: an entry silent for exactly offline_after_secs stays, one second
    // more and it goes. Proof of identity or trust exempts an entry whatever its silence and
    // however large the crowd.
    const Case cases[] = {
        {"a beacon's, heard just now", m::Evidence::claimed, false, 0, crowd, true},
        {"a beacon's, at the offline bound", m::Evidence::claimed, false, m::offline_after_secs, crowd, true},
        {"a beacon's, silent beyond it", m::Evidence::claimed, false, m::offline_after_secs + 1, crowd,
         false},
        {"a beacon's, silent for an hour", m::Evidence::claimed, false, 3600, crowd, false},
        {"a beacon's, silent for an hour on a LAN of few devices", m::Evidence::claimed, false, 3600,
         crowd - 1, true},
        {"one that answered as itself, silent for an hour", m::Evidence::authenticated, false, 3600, crowd,
         true},
        {"a trusted one from beacons, silent for an hour", m::Evidence::claimed, true, 3600, 2 * crowd, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = make_state();
        printed([&] {
            state->upsert_peer("P", "10.0.0.2", 1, peer_fp, c.evidence);
            if (c.trusted) {
                ASSERT_TRUE(state->set_trust(peer_fp, true));
            }
            // Called before the clock moves, so the entry is noted as unanswered while it is still
            // within the silence limit.
            state->mark_offline_if_silent(peer_fp); // the last poll got no answer
            now += c.silent_secs;
            // Heard after the clock has moved, so these are fresh and only the entry under test
            // can be a candidate.
            for (std::size_t i = 0; i < c.others; ++i)
                state->upsert_peer("Other", "10.0.0.3", 1, fingerprint(i));
        });
        EXPECT_EQ(state->expire_unproven_peers(), c.kept ? 0u : 1u);
        EXPECT_EQ(state->peer(peer_fp).has_value(), c.kept);
        // The note of an unanswered poll has to go with the entry; left behind, it would name a
        // peer the table no longer has.
        EXPECT_EQ(state->peers->unanswered().size(), c.kept ? 1u : 0u);
        EXPECT_EQ(state->peers->size(), c.others + (c.kept ? 1 : 0));
    }

    // The second half floods the table with three times as many devices as it holds, next to one
    // trusted peer and one that proved itself.
    auto state = make_state();
    std::uint64_t last_flood = 0;
    printed([&] {
        state->upsert_peer("Trusted", "10.0.0.1", 1, peer_fp);
        ASSERT_TRUE(state->set_trust(peer_fp, true));
        for (std::size_t i = 0; i < 3 * m::max_untrusted_peers; ++i) {
            // Time moves once per 256 sightings, so entries arrive in groups that share a
            // last_seen, and the last group carries last_flood.
            if (i % 256 == 0) ++now;
            state->upsert_peer("Flood", "10.0.0.2", 1, fingerprint(i));
        }
        last_flood = now;
        ++now;
        state->upsert_peer("Real", "10.0.0.3", 1, fingerprint(99999), m::Evidence::authenticated);
    });
    // The proven but untrusted device counts towards the limit, so one flood entry made room for
    // it; only the trusted peer is extra.
    EXPECT_EQ(state->peers->size(), m::max_untrusted_peers + 1);
    // Now everything in the table is past the bound, the trusted and the proven peer included, so
    // what survives does so by its standing or by the quiet count.
    now += m::offline_after_secs + 1;
    // Removal stops as soon as the untrusted entries are down to the quiet count, even though the
    // rest are just as silent.
    EXPECT_EQ(state->expire_unproven_peers(), m::max_untrusted_peers - crowd);
    EXPECT_EQ(state->peers->size(), crowd + 1);
    EXPECT_TRUE(state->peer(peer_fp) && state->peer(fingerprint(99999)));
    // the ones heard last stay
    for (const auto& peer : state->peers->list())
        if (peer.name == "Flood") {
            EXPECT_EQ(peer.last_seen, last_flood);
        }
    // A second pass finds the table at that count and leaves it alone.
    EXPECT_EQ(state->expire_unproven_peers(), 0u);
}

TEST_F(AppStateTest, PeerAddressListIsBounded) {
    auto state = make_state();
    printed([&] {
        for (int i = 0; i < 20; ++i)
            state->upsert_peer("P", "10.0.0." + std::to_string(i), 1, peer_fp);
    });
    const auto ips = peer(*state, peer_fp).ips;
    ASSERT_EQ(ips.size(), m::max_peer_addresses);
    EXPECT_EQ(ips.front(), "10.0.0.19");
    EXPECT_EQ(ips.back(), "10.0.0.12");
}

// Two limits work together, one on total bytes and one on the number of texts. Both drop from the
// old end, which is the back of the list.
TEST_F(AppStateTest, TextsKeepTheirCountAndByteBudgetOldestFirst) {
    auto state = make_state();
    const auto item = [](std::string text) { return m::TextItem{"s", std::move(text), 1}; };
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& t : state->texts())
            out.push_back(t.text.substr(0, 2));
        return out;
    };
    // The sender's name counts as well, so the first three items take third + 2, third + 2 and
    // third - 8 bytes: 3 * third - 4 in all, just inside the budget.
    const std::size_t third = m::max_text_bytes / 3;
    EXPECT_TRUE(state->add_text(item("a" + std::string(third, '.'))));
    EXPECT_TRUE(state->add_text(item("b" + std::string(third, '.'))));
    EXPECT_TRUE(state->add_text(item("c" + std::string(third - 10, '.'))));
    EXPECT_EQ(texts().size(), 3u);
    // one more pushes out as many of the oldest as it takes
    EXPECT_TRUE(state->add_text(item("d" + std::string(third, '.'))));
    // Dropping 'a' alone frees as many bytes as 'd' needs, so 'b' becomes the oldest.
    EXPECT_EQ(state->texts().size(), 3u);
    EXPECT_EQ(state->texts().back().text[0], 'b');
    // This one takes 2 * third - 8 bytes. Next to 'd' that makes 3 * third - 6 and fits, but with
    // 'c' as well it would not, so both 'b' and 'c' go.
    EXPECT_TRUE(state->add_text(item("e" + std::string(2 * third - 10, '.'))));
    EXPECT_EQ(state->texts().size(), 2u);
    EXPECT_EQ(state->texts().back().text[0], 'd');
    // exactly the budget fits alone; one byte more is refused and changes nothing
    EXPECT_FALSE(state->add_text(m::TextItem{"s", std::string(m::max_text_bytes, 'x'), 1}));
    EXPECT_EQ(state->texts().size(), 2u);
    EXPECT_TRUE(state->add_text(m::TextItem{"", std::string(m::max_text_bytes, 'y'), 1}));
    EXPECT_EQ(state->texts().size(), 1u);
    // small texts: the count limit
    for (int i = 0; i < 60; ++i)
        state->add_text(item(std::to_string(i)));
    // The large text and the first ten small ones have gone, which leaves "59" down to "10": fifty
    // texts.
    EXPECT_EQ(state->texts().size(), m::max_texts);
    EXPECT_EQ(state->texts().front().text, "59");
    EXPECT_EQ(state->texts().back().text, "10");
}

// A first sighting creates the entry, prints a line and returns true; a later one updates the same
// entry in silence and returns false.
TEST_F(AppStateTest, UpsertPeerCreatesThenRefreshes) {
    auto state = make_state();
    bool inserted = false;
    EXPECT_EQ(printed([&] { inserted = state->upsert_peer("Телефон", "192.168.1.40", 8443, peer_fp); }),
              "[LOG] Обнаружено устройство 'Телефон' (192.168.1.40:8443) PIN: [FEDCBA98]\n");
    EXPECT_TRUE(inserted);
    ASSERT_EQ(state->logs().size(), 1u);
    EXPECT_EQ(state->logs().front(),
              "[1700000000] Обнаружено устройство 'Телефон' (192.168.1.40:8443) PIN: [FEDCBA98]");

    const m::PeerDevice created = peer(*state, peer_fp);
    EXPECT_EQ(created.id, peer_fp);
    EXPECT_EQ(created.fingerprint, peer_fp);
    EXPECT_EQ(created.name, "Телефон");
    EXPECT_EQ(created.ips, std::vector<std::string>{"192.168.1.40"});
    EXPECT_EQ(created.port, 8443);
    EXPECT_EQ(created.pin_code, "FEDCBA98");
    EXPECT_FALSE(created.verified);
    EXPECT_TRUE(created.online);
    EXPECT_EQ(created.last_seen, 1700000000u);

    // the user trusts it and polling marks it offline; a later authenticated refresh keeps trust and brings
    // it back online (what a mere claim may change of a trusted entry is tabled in TrustedEntryRules)
    ASSERT_TRUE(state->set_trust(peer_fp, true));
    // One second past the limit, since silence of exactly that length still counts as online.
    now = 1700000000 + m::offline_after_secs + 1;
    state->mark_offline_if_silent(peer_fp);
    // Has to hold before the refresh, or the online flag checked afterwards would show nothing.
    ASSERT_FALSE(peer(*state, peer_fp).online);
    now = 1700000100;
    const auto authenticated = m::Evidence::authenticated;
    // Even an empty name replaces the old one when the peer has proven who it is.
    auto refresh = [&] { inserted = state->upsert_peer("", "192.168.1.40", 9000, peer_fp, authenticated); };
    EXPECT_EQ(printed(refresh), "");
    EXPECT_FALSE(inserted);
    EXPECT_EQ(state->logs().size(), 1u);
    const m::PeerDevice refreshed = peer(*state, peer_fp);
    EXPECT_EQ(refreshed.name, "");
    EXPECT_EQ(refreshed.port, 9000);
    EXPECT_TRUE(refreshed.online);
    EXPECT_TRUE(refreshed.verified);
    EXPECT_EQ(refreshed.last_seen, 1700000100u);
    // The id, the PIN and the address list come through the refresh unchanged, and the repeated
    // address is not listed twice.
    EXPECT_EQ(refreshed.id, peer_fp);
    EXPECT_EQ(refreshed.pin_code, "FEDCBA98");
    EXPECT_EQ(refreshed.ips, std::vector<std::string>{"192.168.1.40"});
    EXPECT_EQ(state->peers->size(), 1u);
}

// A flood of made-up devices cannot fill the output: ten lines a minute, then the count of the rest.
TEST_F(AppStateTest, NewDeviceLinesAreLimitedPerMinuteAndTheRestCounted) {
    auto state = make_state();
    // Hides the helper of the same name. The number is written in hex with leading zeros, and the
    // buffer has room for 64 digits and the terminator.
    const auto fingerprint = [](int i) {
        char text[65];
        std::snprintf(text, sizeof text, "%064x", i + 1);
        return std::string(text);
    };
    // Counts how often a piece of text occurs, so a test can count one kind of line among others.
    const auto lines_with = [](const std::string& out, const std::string& part) {
        std::size_t count = 0;
        for (auto at = out.find(part); at != std::string::npos; at = out.find(part, at + 1))
            ++count;
        return count;
    };
    std::string out = printed([&] {
        // All 25 arrive in the same second and so within one window: ten get a line and fifteen
        // are only counted.
        for (int i = 0; i < 25; ++i)
            EXPECT_TRUE(state->upsert_peer("n", "10.0.0.1", 1, fingerprint(i)));
    });
    EXPECT_EQ(lines_with(out, "Обнаружено устройство"), m::max_discovery_lines_per_window);
    EXPECT_EQ(state->peers->size(), 25u); // every one is listed all the same
    // Within the minute no count yet, from a flush or a newcomer.
    now += m::discovery_log_window_secs - 1;
    out = printed([&] { state->flush_discovery_log(); });
    EXPECT_EQ(out, "");

    // Once it is over, the count comes once (the next pass of polling writes it)...
    now += 1;
    // Flushing twice shows that writing the count also clears it.
    out = printed([&] {
        state->flush_discovery_log();
        state->flush_discovery_log();
    });
    EXPECT_EQ(out, "[LOG] Ещё 15 новых устройств обнаружено за минуту; в журнал записываются не более 10 в "
                   "минуту\n");
    // ... and a new minute has its ten lines again; a newcomer after it writes the count of the one before.
    out = printed([&] {
        // Twelve newcomers in the new window: ten lines, and two left over for the next count.
        for (int i = 100; i < 112; ++i)
            state->upsert_peer("n", "10.0.0.1", 1, fingerprint(i));
    });
    EXPECT_EQ(lines_with(out, "Обнаружено устройство"), 10u);
    now += m::discovery_log_window_secs;
    out = printed([&] { state->upsert_peer("n", "10.0.0.1", 1, fingerprint(200)); });
    // Position 0 means the count of the past minute is printed before the newcomer's own line,
    // which keeps the log in order of time.
    EXPECT_EQ(out.find("[LOG] Ещё 2 новых устройств"), 0u) << out;
    EXPECT_EQ(lines_with(out, "Обнаружено устройство"), 1u);
}

// With nothing proven the list is ordered by the latest sighting. A known address is moved to the
// front, not added again, and the others keep their order: .2 heard again turns (.3, .1, .2) into
// (.2, .3, .1). Hearing the front one again changes nothing.
TEST_F(AppStateTest, UpsertPeerMovesLatestAddressToFront) {
    auto state = make_state();
    printed([&] {
        state->upsert_peer("P", "10.0.0.1", 1, peer_fp);
        state->upsert_peer("P", "10.0.0.2", 1, peer_fp);
    });
    EXPECT_EQ(peer(*state, peer_fp).ips, (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
    printed([&] { state->upsert_peer("P", "10.0.0.1", 1, peer_fp); });
    EXPECT_EQ(peer(*state, peer_fp).ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    printed([&] { state->upsert_peer("P", "10.0.0.3", 1, peer_fp); });
    EXPECT_EQ(peer(*state, peer_fp).ips, (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
    printed([&] { state->upsert_peer("P", "10.0.0.2", 1, peer_fp); });
    EXPECT_EQ(peer(*state, peer_fp).ips, (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.1"}));
    printed([&] { state->upsert_peer("P", "10.0.0.2", 1, peer_fp); });
    EXPECT_EQ(peer(*state, peer_fp).ips, (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.1"}));
}

// What one sighting does to an existing entry, by trust and evidence. "Real" holds the entry's name; R1/R2
// are addresses that passed the pin, X is the attacker's.
struct EntryCase {
    const char* what;
    bool verified;
    std::vector<std::string> ips;
    // How many addresses at the head of ips are proven. Proven ones stand before claimed ones, so
    // a single count is enough to tell them apart.
    std::size_t proven;
    // A claim is anyone's word; authenticated means the sender proved to hold the certificate
    // behind the fingerprint.
    m::Evidence evidence;
    const char* name;
    const char* ip;
    std::uint16_t port;
    std::vector<std::string> want_ips;
    std::size_t want_proven;
    const char* want_name;
    std::uint16_t want_port;
};

// A claim inserts right behind the proven part: {R1, A, X} with one proven becomes {R1, X, A}. An
// authenticated sighting goes to the very front and raises the count, so {R1, X} becomes {R2, R1,
// X} with two. On a trusted entry a claim never changes the name, and it changes the port only
// while no address is proven. In a full list a claimed address pushes out the last claimed one,
// and if all eight are proven the claim is dropped.
TEST_F(AppStateTest, TrustedEntryRules) {
    using E = m::Evidence;
    // one case per row reads better than one field per line
    // clang-format off
    const std::vector<EntryCase> cases = {
        {"claim adds an address behind the proven one", true, {"R1"}, 1, E::claimed, "Peer ✔ Банк", "X", 9,
         {"R1", "X"}, 1, "Real", 8443},
        {"claim of a known address does not move it ahead", true, {"R1", "X"}, 1, E::claimed, "Fake", "X", 9,
         {"R1", "X"}, 1, "Real", 8443},
        {"claim goes first among unproven addresses", true, {"R1", "A", "X"}, 1, E::claimed, "Fake", "X", 9,
         {"R1", "X", "A"}, 1, "Real", 8443},
        {"claim of a proven address leaves the order", true, {"R1", "R2"}, 2, E::claimed, "Fake", "R2", 9,
         {"R1", "R2"}, 2, "Real", 8443},
        {"claim on a trusted entry with nothing proven: first, port taken, name kept", true, {"A"}, 0,
         E::claimed, "Fake", "X", 9, {"X", "A"}, 0, "Real", 9},
        {"claim on an untrusted entry takes name and port", false, {"A"}, 0, E::claimed, "New", "X", 9,
         {"X", "A"}, 0, "New", 9},
        {"claim on an untrusted entry stays behind its proven address", false, {"R1"}, 1, E::claimed, "New",
         "X", 9, {"R1", "X"}, 1, "New", 9},
        {"authenticated sighting goes first, proven, and renames", true, {"R1", "X"}, 1, E::authenticated,
         "Renamed", "R2", 9000, {"R2", "R1", "X"}, 2, "Renamed", 9000},
        {"authenticated sighting of a claimed address proves it", true, {"R1", "X"}, 1, E::authenticated,
         "Real", "X", 8443, {"X", "R1"}, 2, "Real", 8443},
        {"a claim never pushes out a proven address from a full list", true,
         {"R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8"}, 8, E::claimed, "Fake", "X", 9,
         {"R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8"}, 8, "Real", 8443},
        {"a claim into a full list drops the oldest claimed address", true,
         {"R1", "A2", "A3", "A4", "A5", "A6", "A7", "A8"}, 1, E::claimed, "Fake", "X", 9,
         {"R1", "X", "A2", "A3", "A4", "A5", "A6", "A7"}, 1, "Real", 8443},
    };
    // clang-format on
    // The rows name addresses by role (R: proven, A: claimed, X: the attacker's); the table holds the LAN
    // addresses they stand for.
    const auto address = [](const std::string& role) {
        const std::string number = role.size() > 1 ? role.substr(1) : "1";
        return std::string(role[0] == 'R' ? "10.9.0." : role[0] == 'A' ? "10.9.1." : "10.9.2.") + number;
    };
    const auto addresses = [&](const std::vector<std::string>& roles) {
        std::vector<std::string> out;
        for (const auto& role : roles)
            out.push_back(address(role));
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = make_state();
        {
            // Restored straight into the table, because building the entry through sightings would
            // rely on the very rules being tested.
            m::PeerDevice entry;
            entry.id = entry.fingerprint = peer_fp;
            entry.name = "Real";
            entry.ips = addresses(c.ips);
            entry.proven_ips = c.proven;
            entry.port = 8443;
            entry.verified = c.verified;
            state->peers->restore(entry);
        }
        // A later second, so that last_seen shows the sighting was taken even in rows where the
        // rest of the entry stays the same.
        now = 1700000500;
        // False in every row, since the entry already exists; a refused name or address does not
        // make the call fail in any other way.
        EXPECT_FALSE(state->upsert_peer(c.name, address(c.ip), c.port, peer_fp, c.evidence));
        const auto after = peer(*state, peer_fp);
        EXPECT_EQ(after.ips, addresses(c.want_ips));
        EXPECT_EQ(after.proven_ips, c.want_proven);
        EXPECT_EQ(after.name, c.want_name);
        EXPECT_EQ(after.port, c.want_port);
        // No sighting, authenticated or not, gives or takes away trust.
        EXPECT_EQ(after.verified, c.verified);
        EXPECT_TRUE(after.online);
        EXPECT_EQ(after.last_seen, 1700000500u);
    }
}

TEST_F(AppStateTest, ANewEntryIsProvenOnlyOnAuthenticatedEvidence) {
    auto state = make_state();
    const std::string other = std::string(64, 'b');
    printed([&] {
        // No evidence is passed here, which counts as a mere claim.
        state->upsert_peer("Claimed", "10.0.0.1", 8443, peer_fp);
        state->upsert_peer("Proven", "10.0.0.2", 8443, other, m::Evidence::authenticated);
    });
    EXPECT_EQ(peer(*state, peer_fp).proven_ips, 0u);
    EXPECT_EQ(peer(*state, other).proven_ips, 1u);
}

// After the two claims .2 stands first as the latest. The confirmation moves .1 ahead of it and
// makes the proven count 1.
TEST_F(AppStateTest, AnAddressThatPassedThePinGoesFirstAsProven) {
    auto state = make_state();
    printed([&] {
        state->upsert_peer("P", "10.0.0.1", 1, peer_fp);
        state->upsert_peer("P", "10.0.0.2", 1, peer_fp);
    });
    ASSERT_TRUE(state->set_trust(peer_fp, true));
    state->confirm_peer_address(peer_fp, "10.0.0.1");
    EXPECT_EQ(peer(*state, peer_fp).ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(peer(*state, peer_fp).proven_ips, 1u);
    // Confirming twice must not count the address twice, or the count would reach over .2, which
    // nobody has proven.
    state->confirm_peer_address(peer_fp, "10.0.0.1"); // again: nothing changes
    EXPECT_EQ(peer(*state, peer_fp).proven_ips, 1u);
    // Without a proven address this claim would go to the front; now it stays behind .1.
    printed([&] { state->upsert_peer("Fake", "10.0.0.2", 1, peer_fp); });
    EXPECT_EQ(peer(*state, peer_fp).ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    state->confirm_peer_address(std::string(64, 'e'), "10.0.0.1"); // an unknown peer is left alone
    EXPECT_EQ(state->peers->size(), 1u);
}

// Which addresses of an entry are relayed (named only by another device, so polling leaves them alone)
// after a series of sightings. A step is (address, where it came from, evidence); "pin" as the source is a
// pinned connection that passed at the address.
struct RelayedStep {
    std::string ip;
    // The address the sighting came from; empty for an answer received at the address itself.
    std::string from;
    m::Evidence evidence = m::Evidence::claimed;
};
struct RelayedCase {
    const char* what;
    std::vector<RelayedStep> steps;
    std::vector<std::string> want_relayed;
};

// An address loses its mark once something is heard from it or answered at it, and a later mention
// from elsewhere does not bring the mark back. Authenticated evidence from another address does
// not clear it, since it says who is calling and not where the named address leads. Addresses are
// compared by value, so two spellings of one IPv6 address count as the same.
TEST_F(AppStateTest, AnAddressNamedFromElsewhereIsRelayedUntilHeardFromItself) {
    using E = m::Evidence;
    const std::string t = "10.0.0.7", x = "10.0.0.66", a = "10.0.0.1";
    // The relayed address comes first, then eight that spoke for themselves. The list holds eight,
    // so the relayed one is pushed out and its mark has to go along.
    std::vector<RelayedStep> full_list = {{t, x}};
    for (int i = 1; i <= 8; ++i)
        full_list.push_back({"10.0.1." + std::to_string(i), "10.0.1." + std::to_string(i)});
    const std::vector<RelayedCase> cases = {
        {"a beacon from the address it names", {{t, t}}, {}},
        {"an answer at the address", {{t, ""}}, {}},
        {"an address named from elsewhere", {{t, x}}, {t}},
        {"named from elsewhere again", {{t, x}, {t, x}}, {t}},
        {"then answered at", {{t, x}, {t, ""}}, {}},
        {"then heard from itself", {{t, x}, {t, t}}, {}},
        {"heard from itself before, named from elsewhere after", {{t, t}, {t, x}}, {}},
        {"a certificate proves the caller, not the address it names", {{t, x, E::authenticated}}, {t}},
        {"an authenticated answer at the address", {{t, x}, {t, "", E::authenticated}}, {}},
        {"a pinned connection passed there", {{t, x}, {t, "pin"}}, {}},
        {"each address keeps its own mark", {{a, a}, {t, x}}, {t}},
        {"the same address spelled otherwise", {{"2001:db8::7", "2001:0db8:0:0::7"}}, {}},
        {"a mark leaves with its address", full_list, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = make_state();
        printed([&] {
            for (const auto& step : c.steps) {
                if (step.from == "pin")
                    state->confirm_peer_address(peer_fp, step.ip);
                else
                    state->upsert_peer("P", step.ip, 8443, peer_fp, step.evidence, step.from);
            }
        });
        const auto after = peer(*state, peer_fp);
        EXPECT_EQ(after.relayed_ips, c.want_relayed);
        // A mark for an address no longer in the list would linger and hit that address if it were
        // ever added again.
        for (const auto& address : after.relayed_ips)
            EXPECT_NE(std::ranges::find(after.ips, address), after.ips.end()) << address;
    }
}

TEST_F(AppStateTest, AClientCertificateIsRememberedOnTheEntry) {
    auto state = make_state();
    // For an unknown peer nothing is stored for later: once the entry is created below, its flag
    // is still false.
    EXPECT_FALSE(state->note_client_certificate(peer_fp).listed);
    printed([&] { state->upsert_peer("Alice", "10.0.0.1", 8443, peer_fp); });
    EXPECT_FALSE(peer(*state, peer_fp).presents_certificate);
    // The answer carries what the caller needs to know of the peer, its name and trust, from the
    // same call that sets the flag.
    const auto known = state->note_client_certificate(peer_fp);
    EXPECT_TRUE(known.listed);
    EXPECT_FALSE(known.verified);
    EXPECT_EQ(known.name, "Alice");
    EXPECT_TRUE(peer(*state, peer_fp).presents_certificate);
    printed([&] { state->upsert_peer("Alice", "10.0.0.2", 8443, peer_fp); }); // a sighting keeps it
    EXPECT_TRUE(peer(*state, peer_fp).presents_certificate);
}

TEST_F(AppStateTest, UpsertPeerWithMultiByteEighthCharacterStaysValid) {
    auto state = make_state();
    // no longer reaches the table: such a text is not a fingerprint
    const std::string fp = "abcdefgЖ-from-a-datagram";
    std::string out = printed([&] { EXPECT_FALSE(state->upsert_peer("Odd", "10.0.0.9", 5, fp)); });
    EXPECT_TRUE(state->peers->empty());
    EXPECT_EQ(out, "");
}

// Lookup goes by id while the order stays newest first. Each change of position has to be matched
// in the index, so the checks read both by id and by place.
TEST_F(AppStateTest, TransferListIsIndexedAndKeepsItsOrder) {
    m::TransferList list;
    const auto record = [](std::string id, std::uint64_t bytes, std::uint64_t at = 0) {
        m::TransferProgress t;
        t.id = std::move(id);
        t.transferred_bytes = bytes;
        t.updated_at = at;
        return t;
    };
    for (int i = 0; i < 1000; ++i)
        list.upsert(record("t" + std::to_string(i), 0));
    list.upsert(record("t500", 42));
    ASSERT_NE(list.find("t500"), nullptr);
    EXPECT_EQ(list.find("t500")->transferred_bytes, 42u);
    EXPECT_EQ(list.find("missing"), nullptr);
    EXPECT_EQ(list.front().id, "t999");
    // The newest, t999, is at 0, so t500 is at 999 - 500 = 499.
    EXPECT_EQ(list[499].id, "t500"); // replaced in place
    // inserting an id that is listed replaces it, so ids stay unique
    list.insert(list.begin(), record("t3", 7));
    EXPECT_EQ(list.size(), 1000u);
    EXPECT_EQ(list[996].id, "t3");
    EXPECT_EQ(list.find("t3")->transferred_bytes, 7u);
    // a copy has its own index
    m::TransferList copy = list;
    EXPECT_TRUE(list.erase("t500"));
    EXPECT_FALSE(list.erase("t500"));
    EXPECT_FALSE(list.contains("t500"));
    EXPECT_TRUE(copy.contains("t500"));
    EXPECT_EQ(copy.find("t500")->transferred_bytes, 42u);
    const std::vector<m::TransferProgress> flat = copy;
    EXPECT_EQ(flat.size(), 1000u);

    auto state = make_state();
    state->upsert_transfer(record("old", 1, 100));
    // Strictly older: a record updated at the very second given is kept, so one that was just
    // refreshed survives.
    state->remove_transfer_if_older("old", 100); // updated at 100: not before it
    EXPECT_TRUE(state->transfers().contains("old"));
    state->remove_transfer_if_older("old", 101);
    EXPECT_FALSE(state->transfers().contains("old"));
}

// New records go to the front; one whose id is listed replaces the old record where it stands, so
// a progress update does not make the list jump.
TEST_F(AppStateTest, UpsertAndRemoveTransfer) {
    auto state = make_state();
    auto record = [](std::string id, std::uint64_t bytes) {
        m::TransferProgress t;
        t.id = std::move(id);
        t.transferred_bytes = bytes;
        t.total_bytes = 100;
        return t;
    };
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& t : state->transfers())
            out.push_back(t.id);
        return out;
    };
    state->upsert_transfer(record("a", 1));
    state->upsert_transfer(record("b", 1));
    state->upsert_transfer(record("c", 1));
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b", "a"}));

    auto replacement = record("b", 60);
    replacement.done = true;
    replacement.filename = "new.bin";
    state->upsert_transfer(replacement);
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(state->transfers()[1].transferred_bytes, 60u);
    EXPECT_TRUE(state->transfers()[1].done);
    EXPECT_EQ(state->transfers()[1].filename, "new.bin");

    state->remove_transfer("missing");
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b", "a"}));
    state->remove_transfer("b");
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a"}));
    state->remove_transfer("B"); // exact comparison
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a"}));
    state->remove_transfer("c");
    state->remove_transfer("a");
    EXPECT_TRUE(state->transfers().empty());
}

// First sightings of one peer from several places at once (beacons, polls, a scan): one entry, one insert,
// every address kept, and a trust given as soon as the entry shows is not lost to a later insert.
TEST_F(AppStateTest, SimultaneousFirstSightingsMakeOneEntryAndKeepItsTrust) {
    auto state = make_state();
    // As many callers as a peer's address list holds. With more, addresses would be dropped by the
    // limit and the count below would fail without any race.
    constexpr int callers = 8;
    constexpr int rounds = 50;
    // Filled in while stdout is captured and judged afterwards.
    struct Round {
        int inserted = 0;
        bool verified = false;
        std::size_t addresses = 0;
    };
    std::vector<Round> results(rounds);
    // The console echo is captured; the checks come after, so that their messages are not captured too.
    printed([&] {
        for (int round = 0; round < rounds; ++round) {
            const std::string fp = fingerprint(static_cast<std::size_t>(round));
            std::atomic<int> ready{0};
            std::atomic<int> inserted{0};
            // The user trusts the peer as soon as it is listed (the entry is bound to appear).
            std::thread truster([&] {
                while (!state->set_trust(fp, true))
                    std::this_thread::yield();
            });
            std::vector<std::thread> sightings;
            for (int c = 0; c < callers; ++c) {
                // The caller's number is captured by value because the loop goes on changing it.
                // The rest is captured by reference, which holds because all threads are joined
                // before the round's variables go away.
                sightings.emplace_back([&, c] {
                    ++ready;
                    // Each thread waits until all have started, so that the sightings really
                    // overlap instead of running one after another.
                    while (ready < callers)
                        std::this_thread::yield();
                    if (state->upsert_peer("Peer", "10.1.0." + std::to_string(c + 1), 8443, fp)) ++inserted;
                });
            }
            for (auto& sighting : sightings)
                sighting.join();
            truster.join();

            // A missing peer gives an empty device, which then fails the checks on trust and
            // address count.
            const auto peer = state->peer(fp).value_or(m::PeerDevice{});
            results[round] = {inserted.load(), peer.verified, peer.ips.size()};
        }
    });
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Exactly one of the racing calls may report that it created the entry.
        EXPECT_EQ(results[round].inserted, 1);
        EXPECT_TRUE(results[round].verified) << "the trust given to the first entry was replaced";
        EXPECT_EQ(results[round].addresses, static_cast<std::size_t>(callers)) << "an address was lost";
    }
}

// Eight threads mix sightings, transfer records and log lines on one state. The exact outcome
// depends on timing, so the checks are on what must hold in any order.
TEST_F(AppStateTest, ConcurrentCallersKeepStateConsistent) {
    auto state = make_state();
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::atomic<int> inserted{0};
    const std::string out = printed([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    // every thread sees the same 20 peers at its own addresses; their PINs differ, so no
                    // look-alike warning adds lines
                    std::string fp = std::to_string(i % 20);
                    fp += std::string(64 - fp.size(), 'a');
                    if (state->upsert_peer("Peer", "10.0." + std::to_string(t) + ".1", 8443, fp)) ++inserted;
                    m::TransferProgress record;
                    record.id = "tx_" + std::to_string(i % 10);
                    record.transferred_bytes = static_cast<std::uint64_t>(i);
                    state->upsert_transfer(record);
                    // Removes an id five places away from the one just written, so removals run
                    // into the updates of other threads.
                    if (i % 3 == 0) state->remove_transfer("tx_" + std::to_string((i + 5) % 10));
                    state->add_log("thread " + std::to_string(t) + " round " + std::to_string(i));
                }
            });
        }
        for (auto& w : workers)
            w.join();
    });

    EXPECT_EQ(state->peers->size(), 20u);
    EXPECT_GE(inserted.load(), 20);
    for (const auto& p : state->peers->list()) {
        const std::string& key = p.id;
        // Looking each listed peer up by its id shows that the list and the lookup agree.
        EXPECT_EQ(state->peers->find(key).value_or(m::PeerDevice{}).fingerprint, p.fingerprint)
            << "listed under " << key;
        EXPECT_EQ(p.fingerprint, p.id);
        EXPECT_FALSE(p.ips.empty());
        const std::set<std::string> unique(p.ips.begin(), p.ips.end());
        EXPECT_EQ(unique.size(), p.ips.size()) << "duplicate address for " << key;
    }

    std::set<std::string> transfer_ids;
    for (const auto& t : state->transfers())
        EXPECT_TRUE(transfer_ids.insert(t.id).second) << "duplicate " << t.id;
    // Only the ids tx_0 to tx_9 are ever used, and the removals may have left fewer.
    EXPECT_LE(state->transfers().size(), 10u);

    EXPECT_EQ(state->logs().size(), m::max_logs);
    // every console line is whole: one "[LOG] " at the start of each line, no interleaving
    std::size_t lines = 0;
    std::size_t begin = 0;
    // Walks the output line by line. A second "[LOG]" within a line would mean that two threads
    // wrote into each other.
    for (std::size_t end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = out.substr(begin, end - begin);
        ASSERT_TRUE(line.starts_with("[LOG] ")) << line;
        EXPECT_EQ(line.find("[LOG]", 1), std::string::npos) << line;
        ++lines;
    }
    // Holds only if the output ends with a line break, so no piece of a line is left over.
    EXPECT_EQ(begin, out.size());
    // the lines of new devices within one minute stop at their limit
    EXPECT_EQ(lines, static_cast<std::size_t>(threads * rounds) +
                         std::min<std::size_t>(inserted.load(), m::max_discovery_lines_per_window));
}

// Trust given drops the notice of the peer's refused attempts, and only that peer's; trust withdrawn keeps
// them. An unknown peer is not created.
TEST_F(AppStateTest, TrustChangesOnlyKnownPeersAndClearsTheirRefusedAttempts) {
    auto state = make_state();
    const std::string other_fp = fingerprint(7);
    printed([&] {
        state->upsert_peer("Peer", "10.0.0.5", 8443, peer_fp);
        state->upsert_peer("Other", "10.0.0.6", 8443, other_fp);
        state->note_refused(peer_fp, m::refused_text, "10.0.0.5");
        state->note_refused(other_fp, m::refused_file, "10.0.0.6");
    });
    ASSERT_EQ(state->refused().size(), 2u);

    // Withdrawing trust from a peer that never had it still returns the entry, since the result
    // tells whether the peer is known and not whether anything changed.
    const auto withdrawn = state->set_trust(peer_fp, false);
    ASSERT_TRUE(withdrawn);
    EXPECT_FALSE(withdrawn->verified);
    EXPECT_EQ(state->refused().size(), 2u);

    const auto given = state->set_trust(peer_fp, true);
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->verified);
    EXPECT_EQ(given->name, "Peer");
    EXPECT_TRUE(peer(*state, peer_fp).verified);
    ASSERT_EQ(state->refused().size(), 1u);
    EXPECT_EQ(state->refused().front().fingerprint, other_fp);

    EXPECT_FALSE(state->set_trust(fingerprint(8), true));
    EXPECT_EQ(state->peers->size(), 2u);
    EXPECT_EQ(state->refused().size(), 1u);
}

TEST_F(AppStateTest, MarkOfflineOnlyAfterTheSilenceLimit) {
    struct Case {
        const char* what;
        // Signed, so a row can place the sighting before or after the poll.
        std::int64_t seen_offset; // of last_seen from the time of the poll
        bool online;
    };
    // The limit itself still counts as online. A last_seen ahead of the clock, as after the clock
    // was set back, must count as no silence at all; plain unsigned subtraction would turn it into
    // an enormous one. The constant is cast before the minus sign for the same reason.
    const Case cases[] = {
        {"silent just over the limit", -static_cast<std::int64_t>(m::offline_after_secs) - 1, false},
        {"silent exactly the limit", -static_cast<std::int64_t>(m::offline_after_secs), true},
        {"just seen", 0, true},
        {"seen in the future", 100, true},
    };
    for (const auto& c : cases) {
        auto state = make_state();
        // The sighting is recorded at its own time, and then the clock goes to the moment of the
        // poll.
        now = 1700000000 + c.seen_offset;
        printed([&] { state->upsert_peer("Peer", "10.0.0.5", 8443, peer_fp); });
        now = 1700000000;
        state->mark_offline_if_silent(peer_fp);
        EXPECT_EQ(peer(*state, peer_fp).online, c.online) << c.what;
        state->mark_offline_if_silent(fingerprint(9)); // unknown: nothing happens
        EXPECT_EQ(state->peers->size(), 1u) << c.what;
    }
}

// The version lets a reader notice a change without comparing the texts, so it must move with each
// real change and stay put otherwise.
TEST_F(AppStateTest, TextsVersionChangesWithEveryChangeOfTheTexts) {
    auto state = make_state();
    const auto first = state->texts_version();
    EXPECT_EQ(state->texts_version(), first) << "reading changes nothing";
    ASSERT_TRUE(state->add_text(m::TextItem{"A", "one", 1}));
    const auto added = state->texts_version();
    EXPECT_NE(added, first);
    // One byte over the whole budget by itself, so it cannot fit even into an empty list.
    EXPECT_FALSE(state->add_text(m::TextItem{"A", std::string(m::max_text_bytes + 1, 'x'), 2}));
    EXPECT_EQ(state->texts_version(), added) << "a refused text changes nothing";
    state->clear_texts();
    EXPECT_TRUE(state->texts().empty());
    EXPECT_NE(state->texts_version(), added);
    // The version arrives together with the texts it belongs to. The callback also asks the state
    // for its version, so that call has to work while read_texts is still running.
    state->read_texts([&](const auto& texts, std::uint64_t version) {
        EXPECT_TRUE(texts.empty());
        EXPECT_EQ(version, state->texts_version());
    });
}

// The record of a scan stays readable after it ends, and a new scan can start only once the last
// one is finished.
TEST_F(AppStateTest, OneScanAtATime) {
    auto state = make_state();
    EXPECT_FALSE(state->scan_active());
    ASSERT_TRUE(state->start_scan("10.0.0.1-4", 4));
    EXPECT_TRUE(state->scan_active());
    EXPECT_FALSE(state->start_scan("10.0.1.1-2", 2)) << "a second scan while one runs";
    for (bool found : {true, false, true})
        state->count_scanned(found);
    EXPECT_EQ(state->scan().range, "10.0.0.1-4") << "the refused scan left the record alone";
    EXPECT_EQ(state->scan().scanned, 3u);
    // Returns the number of devices found: two of the three addresses counted. The scan may finish
    // early; total keeps the four it was started with.
    EXPECT_EQ(state->finish_scan(), 2u);
    const auto done = state->scan();
    EXPECT_FALSE(done.active);
    EXPECT_EQ(done.total, 4u);
    // the next scan starts from nothing
    ASSERT_TRUE(state->start_scan("10.0.1.1-2", 2));
    const auto next = state->scan();
    EXPECT_EQ(next.range, "10.0.1.1-2");
    EXPECT_EQ(next.scanned, 0u);
    EXPECT_EQ(next.found, 0u);
}

// Deliveries that start together under one id each get their own, and each record is published at once.
TEST_F(AppStateTest, TransfersClaimedTogetherGetDistinctIds) {
    auto state = make_state();
    constexpr int threads = 4;
    constexpr int per_thread = 25;
    // One list per thread, all created beforehand, so the threads write to separate vectors and
    // need no lock.
    std::vector<std::vector<std::string>> taken(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                taken[t].push_back(state->add_transfer_unique(m::TransferProgress{.id = "tx_1_10"}));
        });
    for (auto& w : workers)
        w.join();
    std::set<std::string> ids;
    for (const auto& list : taken)
        for (const auto& id : list) {
            EXPECT_TRUE(ids.insert(id).second) << "taken twice: " << id;
            EXPECT_TRUE(state->transfer(id)) << id;
        }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_TRUE(ids.contains("tx_1_10"));
    // The first caller keeps the plain id and later ones get a number behind it. With 100 calls
    // the highest is _100, so no number was skipped.
    EXPECT_TRUE(ids.contains("tx_1_10_" + std::to_string(threads * per_thread)));
    EXPECT_EQ(state->transfers().size(), ids.size());
}

// The timer runs on the steady clock, which the test clock does not touch, so this test really
// waits for the lifetime to pass.
TEST_F(AppStateTest, AFinishedTransferRecordGoesAfterItsLifetime) {
    auto state = make_state();
    state->upsert_transfer(m::TransferProgress{.id = "keep"});
    state->upsert_transfer(m::TransferProgress{.id = "done"});
    // Declared after the state, so it is destroyed first and no pending timer can outlast the
    // state it refers to.
    boost::asio::io_context context;
    const auto started = std::chrono::steady_clock::now();
    // Only schedules the removal. Nothing happens until the context is run, so the record must
    // still be there right after.
    m::remove_transfer_later(*state, context.get_executor(), "done");
    EXPECT_TRUE(state->transfer("done")) << "gone before the timer ran";
    // Thirty seconds of slack keep a slow machine from failing the test, while a timer that never
    // fires still ends it.
    const auto limit = started + m::finished_transfer_lifetime + std::chrono::seconds(30);
    while (state->transfer("done") && std::chrono::steady_clock::now() < limit)
        context.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(state->transfer("done"));
    // The record must not go too early either.
    EXPECT_GE(std::chrono::steady_clock::now() - started, m::finished_transfer_lifetime);
    EXPECT_TRUE(state->transfer("keep"));
}

// The received list in memory keeps the newest files only, however many arrive or lie in the folder at
// start-up; the index on disk keeps the rest.
TEST_F(AppStateTest, MediaListKeepsTheNewestFiles) {
    auto state = make_state();
    // The time stamp equals the number of the item, so reading it back tells which file was kept.
    const auto item = [](std::size_t n) {
        return m::MediaItem{"S", std::to_string(n) + "_f.bin", "", "application/octet-stream", 1, n};
    };
    // 250 more than fit: the numbers run from 0 to the limit + 249, and the first 250, numbers 0
    // to 249, are dropped.
    for (std::size_t n = 0; n < m::max_media_items + 250; ++n)
        state->add_media(item(n));
    auto media = state->media();
    ASSERT_EQ(media.size(), m::max_media_items);
    EXPECT_EQ(media.front().timestamp, m::max_media_items + 249);
    EXPECT_EQ(media.back().timestamp, 250u);

    std::vector<m::MediaItem> found;
    for (std::size_t n = 3 * m::max_media_items; n > 0; --n)
        found.push_back(item(n)); // newest first, as the folder's listing gives them
    // Three times the limit comes in at once. As the input is newest first, the list must keep its
    // beginning: numbers from 3 * limit down to 2 * limit + 1.
    state->restore_media(std::move(found));
    media = state->media();
    ASSERT_EQ(media.size(), m::max_media_items);
    EXPECT_EQ(media.front().timestamp, 3 * m::max_media_items);
    EXPECT_EQ(media.back().timestamp, 2 * m::max_media_items + 1);
}

// A file counts as trusted if it was marked so on arrival, or if the peer its certificate names is
// trusted at the moment of asking.
TEST_F(AppStateTest, AFileIsTrustedWhenItsCertificateWasOrHasBeenTrustedSince) {
    auto state = make_state();
    m::PeerDevice stranger;
    stranger.id = stranger.fingerprint = peer_fp;
    stranger.name = "Планшет";
    stranger.ips = {"10.0.0.9"};
    // Listed but not trusted yet, which lets the same file be asked about before and after the
    // trust is given.
    state->peers->restore(stranger);
    // Three files: one marked as trusted on arrival from a peer the table does not have, one
    // unmarked with the stranger's certificate, and one with no certificate at all.
    state->add_media(m::MediaItem{"A", "1_trusted.png", "", "image/png", 1, 1, true, fingerprint(1)});
    state->add_media(m::MediaItem{"B", "2_cert.png", "", "image/png", 1, 2, false, peer_fp});
    state->add_media(m::MediaItem{"C", "3_none.png", "", "image/png", 1, 3, false, ""});
    EXPECT_TRUE(state->media_is_trusted("1_trusted.png"));
    EXPECT_FALSE(state->media_is_trusted("2_cert.png"));
    EXPECT_FALSE(state->media_is_trusted("3_none.png"));
    EXPECT_FALSE(state->media_is_trusted("4_unlisted.png"));
    ASSERT_TRUE(state->peers->set_verified(peer_fp, true));
    // The media record was not touched; the answer changed because the peer table is consulted
    // anew. The file without a certificate has no peer to be looked up and stays untrusted.
    EXPECT_TRUE(state->media_is_trusted("2_cert.png"));
    EXPECT_FALSE(state->media_is_trusted("3_none.png"));
}

} // namespace

} // namespace models_app_state_test
