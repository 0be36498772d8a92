// The state snapshot: members, key order at every level, the order of peers, the copies of each list.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/look_alike.hpp"
#include "support/records_json.hpp"
#include "support/ui.hpp"
#include "ui/handlers.hpp"
#include "util/json.hpp"

namespace tessaly::test {
namespace ui_state_test {
namespace {

// Ten chosen digits and 54 fillers make 64 characters, the length of a SHA-256 digest in hex. The
// chosen start matters: FreshNode expects the PIN to be drawn from it.
const std::string fingerprint = "3fa9c0d1e2" + std::string(54, 'b');

// Each test builds a state of its own, so nothing added in one is seen by another. The Cyrillic
// device name puts multi-byte text through every snapshot taken from it.
std::shared_ptr<models::AppState> bare_state() {
    return make_state(
        {.device_name = "Кухня", .ip = "192.168.1.23", .fingerprint = fingerprint, .clients = false});
}

// Runs the handler to its end on a private context and hands back the whole response, so callers
// can check the raw bytes as well as the parsed document. The target may carry a query string. The
// temporary request lives until the full expression ends, so it outlasts the handler's run.
http::Response snapshot(models::AppState& state, std::string target = "/ui/state") {
    asio::io_context context;
    return run_handler(context, ui::ui_get_state(state, http::Request{.method = "GET", .target = target}));
}

// Every object of the document, at every depth, lists its members in ascending byte order.
void expect_sorted_members(const nlohmann::ordered_json& value, const std::string& where) {
    // The value must be an ordered_json: a plain nlohmann::json sorts members while parsing and
    // would hide a wrong order.
    if (value.is_object()) {
        std::string previous;
        // The flag is needed because an empty key is legal: compared with the empty initial value
        // of previous, it would fail the strict test although nothing came before it.
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                EXPECT_LT(previous, key) << "in " << where;
            }
            previous = key;
            first = false;
            // The path grows with the descent, so a failure names the object, as in
            // "document.peers[]".
            expect_sorted_members(member, where + "." + key);
        }
    } else if (value.is_array()) {
        // Elements may come in any order here; only the objects inside them are checked. An empty
        // array passes without checking anything.
        for (const auto& element : value)
            expect_sorted_members(element, where + "[]");
    }
}

// Returns the keys in document order, so comparing with one vector checks both which members exist
// and how they are ordered.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, member] : object.items())
        keys.push_back(key);
    return keys;
}

TEST(UiState, FreshNode) {
    auto state = bare_state();
    // One log line is the only thing added, so the other lists must show how they look when empty.
    state->add_log("start");
    auto answer = snapshot(*state);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, http::content_type_json);
    auto document = nlohmann::ordered_json::parse(answer.body);
    // The list is exact: a member added to the snapshot, dropped from it or moved fails here and
    // has to be entered at its sorted place.
    EXPECT_EQ(keys_of(document), (std::vector<std::string>{
                                     "deliveries", "device_name", "logs", "look_alikes", "media", "my_code",
                                     "my_fingerprint", "my_ip", "my_pin", "not_answering", "p2p_port",
                                     "peers", "refused", "scan", "texts", "texts_version", "transfers"}));
    EXPECT_EQ(document["device_name"], "Кухня");
    EXPECT_EQ(document["my_ip"], "192.168.1.23");
    EXPECT_EQ(document["my_fingerprint"], fingerprint);
    // The PIN is the first eight digits of the fingerprint in upper case: 3fa9c0d1e2... gives
    // 3FA9C0D1.
    EXPECT_EQ(document["my_pin"], "3FA9C0D1");
    EXPECT_EQ(document["p2p_port"], 8443);
    // An empty list must be written as []. If the member were absent, operator[] would insert
    // null, which does not equal an empty array, so the check covers that too.
    EXPECT_EQ(document["peers"], nlohmann::ordered_json::array());
    EXPECT_EQ(document["texts"], nlohmann::ordered_json::array());
    EXPECT_EQ(document["media"], nlohmann::ordered_json::array());
    EXPECT_EQ(document["transfers"], nlohmann::ordered_json::array());
    ASSERT_EQ(document["logs"].size(), 1u);
    // The message follows a prefix closed by a bracket; only the end is compared, since the prefix
    // is not fixed by the test.
    EXPECT_TRUE(document["logs"][0].get<std::string>().ends_with("] start"));
    // Searched in the raw body, because parsing would lose the compact form. Before any scan the
    // object is still complete, with zero counts and an empty range.
    EXPECT_NE(answer.body.find(R"("scan":{"active":false,"found":0,"range":"","scanned":0,"total":0})"),
              std::string::npos)
        << answer.body;
}

TEST(UiState, PeersSortedByNameBytes) {
    auto state = bare_state();
    // The names cover an empty one, a repeated one, two that differ only in case, and one outside
    // ASCII; they are added out of order.
    const std::vector<std::string> names{"Bob", "alice", "Alice", "", "Борис", "Bob", "Zed"};
    // The index digit and 63 fillers give each peer its own 64-character id, so the two Bobs stay
    // separate records. An eleventh name would make the id one character too long.
    for (std::size_t i = 0; i < names.size(); ++i)
        put_peer(*state, std::to_string(i) + std::string(63, 'a'), names[i],
                 {"10.0.0." + std::to_string(i + 1)}, 8443, i % 2 == 0);
    // A plain json is enough here: it reorders object members but never array elements.
    auto document = nlohmann::json::parse(snapshot(*state).body);
    std::vector<std::string> listed;
    for (const auto& peer : document["peers"])
        listed.push_back(peer["name"]);
    // Bytes decide, not the alphabet: "Z" (0x5A) comes before "a" (0x61), and the Cyrillic name,
    // starting with 0xD0, goes last. Both Bobs remain.
    EXPECT_EQ(listed, (std::vector<std::string>{"", "Alice", "Bob", "Bob", "Zed", "alice", "Борис"}));
}

TEST(UiState, EveryRecordWrittenWithSortedMembers) {
    auto state = bare_state();
    // Peers, texts, media and transfers each get at least one record, since the recursive check
    // finds nothing to compare in an empty list.
    put_peer(*state, "abcdef0123" + std::string(54, 'c'), "Desk", {"10.0.0.2", "10.0.0.3"}, 9443, true);
    state->add_text(models::TextItem{"Desk", "old", 1});
    state->add_text(models::TextItem{"Desk", "new", 2});
    state->add_media(models::MediaItem{"Desk", "a.jpg", "received_media/1_a.jpg", "image/jpeg", 10, 1});
    // Only four fields are set; the key list below shows that the untouched ones are written as
    // well.
    models::TransferProgress transfer;
    transfer.id = "tx_1_10";
    transfer.filename = "a.jpg";
    transfer.direction = "out";
    transfer.error = "broken";
    state->upsert_transfer(transfer);
    // a scan of 9 addresses, 3 of them probed, one answering
    ASSERT_TRUE(state->start_scan("10.0.0.1-9", 9));
    // Each call counts one probed address, and true also counts it as found. Three of nine leaves
    // the scan unfinished, which is why it is still expected to be active.
    for (bool found : {true, false, false})
        state->count_scanned(found);
    auto document = nlohmann::ordered_json::parse(snapshot(*state).body);
    expect_sorted_members(document, "document");

    EXPECT_EQ(keys_of(document["peers"][0]),
              (std::vector<std::string>{"fingerprint", "id", "ips", "last_seen", "name", "online", "pin_code",
                                        "port", "verified"}));
    EXPECT_EQ(document["peers"][0]["pin_code"], "ABCDEF01");
    // Two plain strings in braces make a JSON array, not an object with one member.
    EXPECT_EQ(document["peers"][0]["ips"], (nlohmann::ordered_json{"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(document["texts"][0]["text"], "new") << "newest first";
    EXPECT_EQ(document["texts"][1]["text"], "old");
    EXPECT_EQ(keys_of(document["media"][0]),
              (std::vector<std::string>{"filename", "mime", "saved_path", "sender", "sender_fingerprint",
                                        "size", "timestamp", "trusted"}));
    EXPECT_EQ(keys_of(document["transfers"][0]),
              (std::vector<std::string>{"direction", "done", "error", "filename", "id", "notice", "peer_name",
                                        "percent", "resumed_from", "total_bytes", "transferred_bytes",
                                        "updated_at"}));
    EXPECT_EQ(document["transfers"][0]["error"], "broken");
    EXPECT_EQ(document["scan"]["scanned"], 3);
    EXPECT_EQ(document["scan"]["active"], true);
}

// The snapshot's text is exactly what the generic serialiser writes for the same records (its objects keep
// their members sorted), awkward text included.
// A stranger's file is listed as such until the certificate that sent it is trusted; a file that came
// without a certificate stays a stranger's.
TEST(UiState, AFileIsListedAsTrustedOnceItsSendersCertificateIs) {
    auto state = bare_state();
    const std::string tablet = "abcdef0123" + std::string(54, 'd');
    // The peer starts unverified and its id is the fingerprint that the first media item carries;
    // that match is what links the file to it.
    put_peer(*state, tablet, "Планшет", {"10.0.0.4"}, 8443, false);
    state->add_media(
        models::MediaItem{"Планшет", "1_a.pdf", "/m/1_a.pdf", "application/pdf", 3, 1, false, tablet});
    state->add_media(
        models::MediaItem{"Кто-то", "2_b.pdf", "/m/2_b.pdf", "application/pdf", 3, 2, false, ""});
    state->add_media(models::MediaItem{"Desk", "3_c.pdf", "/m/3_c.pdf", "application/pdf", 3, 3, true, ""});
    // Takes a new snapshot on each call. No media record is touched between the two calls, so a
    // changed flag can only come from the peer's verification.
    const auto trusted_flags = [&] {
        const auto document = nlohmann::json::parse(snapshot(*state).body);
        std::vector<bool> flags;
        for (const auto& item : document["media"])
            flags.push_back(item["trusted"].get<bool>());
        return flags;
    };
    // The newest file is listed first, so the flags read Desk, the sender without a certificate,
    // then the tablet; the last one is the one that flips.
    EXPECT_EQ(trusted_flags(), (std::vector<bool>{true, false, false}));
    ASSERT_TRUE(state->peers->set_verified(tablet, true));
    EXPECT_EQ(trusted_flags(), (std::vector<bool>{true, false, true}));
}

TEST(UiState, TextEqualsTheGenericDocumentOfTheSameRecords) {
    auto state = bare_state();
    // Holds quotes, a backslash, control characters, two-byte and four-byte UTF-8, and two bytes
    // at the end that are not valid UTF-8. The space after \x01 ends that escape.
    const std::string awkward = "\"q\" \\ \n\t\x01 Ёж 🍳 \xff\xD0";
    put_peer(*state, "abcdef0123" + std::string(54, 'c'), awkward, {"10.0.0.2", "10.0.0.3"}, 9443, true);
    // Name order and id order disagree on purpose: the awkward name starts with a quote (0x22),
    // before "A", while this peer's id sorts first.
    put_peer(*state, "0123abcdef" + std::string(54, 'd'), "Alice", {"fe80::1"}, 65535, false);
    // The largest 64-bit value must come out with all its digits; passing through a double or a
    // signed integer would change it.
    state->add_text(models::TextItem{"Alice", awkward, std::numeric_limits<std::uint64_t>::max()});
    state->add_text(models::TextItem{awkward, "", 0});
    state->add_media(models::MediaItem{awkward, "a\"b.jpg", "received_media/1_a.jpg", "image/jpeg", 10, 1});
    models::TransferProgress failed;
    failed.id = "tx_1_10";
    failed.filename = awkward;
    failed.direction = models::direction_out;
    failed.error = awkward;
    failed.percent = 100;
    state->upsert_transfer(failed);
    models::TransferProgress running;
    running.id = "rx_2";
    running.direction = models::direction_in;
    running.transferred_bytes = 5;
    running.total_bytes = 7;
    running.percent = 71;
    state->upsert_transfer(running);
    // a scan of 9 addresses, 3 of them probed, one answering
    ASSERT_TRUE(state->start_scan("10.0.0.1-9", 9));
    for (bool found : {true, false, false})
        state->count_scanned(found);
    state->add_log(awkward);

    // Calling front() on an empty list is undefined, so the test stops here if no peer was stored.
    ASSERT_FALSE(state->peers->empty());
    state->note_answer(state->peers->list().front().id, false);
    models::OutgoingDelivery sent{"up_1", models::delivery_file, "abcdef", awkward, awkward, 10, "", "", 5,
                                  0};
    sent.state = models::delivery_sending;
    // Begun and ended under the same id, so the snapshot holds a failed delivery whose error is
    // the awkward text.
    state->begin_delivery(sent);
    state->end_delivery("up_1", false, awkward);

    // The expected values are read back from the state, so this test checks how they are written,
    // not whether they are right. A plain json sorts its keys, so the order of the assignments
    // below does not matter.
    nlohmann::json expected = nlohmann::json::object();
    expected["device_name"] = state->device_name;
    expected["my_ip"] = state->my_ip;
    expected["p2p_port"] = state->p2p_port;
    expected["my_fingerprint"] = state->my_fingerprint;
    expected["my_pin"] = state->my_pin();
    std::vector<models::PeerDevice> peers = state->peers->list();
    // Stable, so peers with equal names keep the order in which list() gives them.
    std::ranges::stable_sort(peers, {}, &models::PeerDevice::name);
    expected["peers"] = peers;
    expected["texts"] = state->texts();
    expected["texts_version"] = state->texts_version();
    expected["media"] = state->media();
    expected["transfers"] = state->transfers();
    expected["scan"] = state->scan();
    expected["logs"] = state->logs();
    expected["refused"] = nlohmann::json::array();
    expected["look_alikes"] = nlohmann::json::array();
    // One string in braces becomes an array with one element, the peer noted above as not
    // answering.
    expected["not_answering"] = {state->peers->list().front().id};
    expected["deliveries"] = state->deliveries();
    expected["my_code"] = models::verification_code(state->my_fingerprint);
    // Compared as text, so spacing, escapes, number forms and member order must all agree.
    EXPECT_EQ(snapshot(*state).body, util::dump_json(expected));
}

TEST(UiState, InvalidUtf8InNamesDoesNotBreakTheDocument) {
    auto state = bare_state();
    put_peer(*state, "abcdef0123" + std::string(54, 'c'), "bad\xff name", {"10.0.0.2"}, 8443, false);
    auto answer = snapshot(*state);
    EXPECT_EQ(answer.status, 200u);
    nlohmann::json document;
    // The parser throws on invalid UTF-8, so getting through shows that the raw 0xFF did not reach
    // the body.
    EXPECT_NO_THROW(document = nlohmann::json::parse(answer.body));
    EXPECT_TRUE(document.is_object());
}

// The page names the version of the texts it holds: the same version leaves them out, any change or any
// other asking sends them whole.
TEST(UiState, TextsAreLeftOutOnlyWhenThePageHoldsTheirVersion) {
    auto state = bare_state();
    // Asks without a version in the query and so always reads the current one.
    auto version_of = [&] {
        return nlohmann::json::parse(snapshot(*state).body)["texts_version"].get<std::uint64_t>();
    };
    state->add_text(models::TextItem{"A", "первый", 1});
    // Read after the text is added, because adding changes the version; the loop below only reads,
    // so v stays current throughout.
    const auto v = version_of();
    // The parameter must be found behind another one, and its whole value must be the number: with
    // v = 5, "5x" is not version 5. An unknown, empty or malformed version gets the texts.
    struct Case {
        std::string target;
        bool texts_sent;
    } cases[] = {
        {"/ui/state", true},
        {"/ui/state?texts_version=" + std::to_string(v), false},
        {"/ui/state?x=1&texts_version=" + std::to_string(v), false},
        {"/ui/state?texts_version=" + std::to_string(v + 1), true},
        {"/ui/state?texts_version=abc", true},
        {"/ui/state?texts_version=", true},
        {"/ui/state?texts_version=" + std::to_string(v) + "x", true},
    };
    for (const auto& c : cases) {
        const auto document = nlohmann::json::parse(snapshot(*state, c.target).body);
        EXPECT_EQ(document.contains("texts"), c.texts_sent) << c.target;
        EXPECT_EQ(document.contains("texts_unchanged"), !c.texts_sent) << c.target;
        EXPECT_EQ(document["texts_version"], v) << c.target;
        // The document is const, and operator[] on a const object with a missing key is undefined,
        // so the texts are read only where they were sent.
        if (c.texts_sent) {
            EXPECT_EQ(document["texts"][0]["text"], "первый") << c.target;
        }
    }
    // clearing bumps the version: the page's old version brings the (empty) list again
    asio::io_context context;
    run_handler(context, ui::ui_clear_ram(*state, http::Request{.method = "POST"}));
    const auto after =
        nlohmann::json::parse(snapshot(*state, "/ui/state?texts_version=" + std::to_string(v)).body);
    EXPECT_EQ(after["texts"], nlohmann::json::array());
    // The version has to move forward even though the list is now empty; if it stayed at v, the
    // page would go on showing the cleared texts.
    EXPECT_GT(after["texts_version"].get<std::uint64_t>(), v);
}

} // namespace
} // namespace ui_state_test
} // namespace tessaly::test
