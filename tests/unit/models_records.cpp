/*
 * Pins the JSON text of the record types. Two encoders are exercised: the conversion to a nlohmann
 * tree, which util::dump_json turns into text, and m::write_json, which writes straight into a
 * JsonWriter. Some tests compare with literal texts, others compare the two encoders with each
 * other. Members of the tree come out in alphabetical order, because nlohmann::json keeps an
 * object in a sorted map, so the literals follow that order and not the order of the struct. The
 * rest covers escaping, invalid UTF-8 and the rounding of percentages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/json_writer.hpp"
#include "models/records.hpp"
#include "support/records_json.hpp"
#include "util/json.hpp"

#include <nlohmann/json.hpp>

namespace models_records_test {

namespace m = tessaly::models;
namespace util = tessaly::util;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Half done: 65536 of 131072 bytes is 50 percent. The members error, notice and resumed_from stay
// unset, and the tests rely on that to see null. Each call returns a new value, so a test may
// change its own.
m::TransferProgress sample_transfer() {
    m::TransferProgress t;
    t.id = "tx_1";
    t.filename = "photo.jpg";
    t.peer_name = "Phone";
    t.direction = m::direction_out;
    t.transferred_bytes = 65536;
    t.total_bytes = 131072;
    t.percent = 50;
    t.done = false;
    t.updated_at = 1700000000;
    return t;
}

// Uses the direct writer alone, with a fresh JsonWriter per call so that no text carries over from
// one record to the next.
template <class Record> std::string written(const Record& record) {
    m::JsonWriter out;
    m::write_json(out, record);
    return std::move(out).take();
}

} // namespace

TEST(Records, TransferWithoutErrorEncodesNullError) {
    const json encoded = sample_transfer();
    // Must come before the lookup: operator[] on a const json is undefined for a key that is
    // absent.
    ASSERT_TRUE(encoded.contains("error"));
    EXPECT_TRUE(encoded["error"].is_null());
    EXPECT_EQ(
        util::dump_json(encoded),
        R"({"direction":"out","done":false,"error":null,"filename":"photo.jpg","id":"tx_1","notice":null,)"
        R"("peer_name":"Phone","percent":50,"resumed_from":null,"total_bytes":131072,)"
        R"("transferred_bytes":65536,"updated_at":1700000000})");

    auto failed = sample_transfer();
    failed.error = "disk full";
    EXPECT_EQ(json(failed)["error"], "disk full");
    auto resumed = sample_transfer();
    // Larger than 32 bits can hold: cut to 32 bits it would read back as 705032704.
    resumed.resumed_from = 5'000'000'000;
    EXPECT_EQ(json(resumed)["resumed_from"], 5'000'000'000u);
}

TEST(Records, PercentIsAnIntegerNumber) {
    for (unsigned percent : {0u, 7u, 100u}) {
        auto t = sample_transfer();
        // The member is a std::uint8_t, a character type on common platforms, so an encoder could
        // take it for a character instead of a number.
        t.percent = static_cast<std::uint8_t>(percent);
        const json encoded = t;
        ASSERT_TRUE(encoded["percent"].is_number_integer());
        EXPECT_EQ(encoded["percent"].get<unsigned>(), percent);
        // The closing comma ends the number, so 7 cannot match a longer one such as 70. It is
        // there because resumed_from follows percent.
        EXPECT_NE(util::dump_json(encoded).find("\"percent\":" + std::to_string(percent) + ","),
                  std::string::npos);
    }
}

TEST(Records, PeerIpsKeepListOrder) {
    m::PeerDevice peer;
    peer.id = peer.fingerprint = "abcdef0123456789";
    peer.name = "Laptop";
    // Neither ascending nor descending, so sorting in either direction would fail the comparison.
    peer.ips = {"10.0.0.3", "10.0.0.1", "10.0.0.2"};
    peer.port = 8443;
    peer.pin_code = "ABCDEF01";
    peer.verified = true;
    peer.online = true;
    peer.last_seen = 42;
    const json encoded = peer;
    EXPECT_EQ(encoded["ips"], json::array({"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(encoded["port"], 8443);
    EXPECT_EQ(encoded["pin_code"], "ABCDEF01");
    EXPECT_EQ(encoded["verified"], true);
    EXPECT_EQ(encoded["last_seen"], 42);
}

// The direct writer (the snapshot) and the tree (everything else) give one text for every record, with
// every member set, so that a member added to one encoder and forgotten in the other shows.
TEST(Records, DirectWriterMatchesTheTree) {
    m::PeerDevice peer;
    peer.id = peer.fingerprint = "abcdef0123456789";
    // Quotes and Cyrillic letters make both encoders show how they escape and how they pass on
    // multibyte text.
    peer.name = "Ноутбук \"Аня\"";
    peer.ips = {"10.0.0.3", "10.0.0.1"};
    peer.port = 8443;
    peer.pin_code = "ABCDEF01";
    peer.verified = true;
    peer.online = true;
    peer.last_seen = 42;
    EXPECT_EQ(written(peer), util::dump_json(json(peer)));
    // A default record covers the empty list and empty texts, where separators are easily
    // misplaced.
    EXPECT_EQ(written(m::PeerDevice{}), util::dump_json(json(m::PeerDevice{})));

    const m::TextItem text{"Телефон", "line\nbreak", 7};
    EXPECT_EQ(written(text), util::dump_json(json(text)));
    const m::MediaItem media{"Phone", "a.png", "received_media/a.png", "image/png", 1234, 1700000000};
    EXPECT_EQ(written(media), util::dump_json(json(media)));

    auto transfer = sample_transfer();
    EXPECT_EQ(written(transfer), util::dump_json(json(transfer)));
    transfer.error = "disk full";
    transfer.resumed_from = 5'000'000'000;
    transfer.done = true;
    // Here notice is still null while error and resumed_from are set; the next comparison sets
    // notice too.
    EXPECT_EQ(written(transfer), util::dump_json(json(transfer)));
    transfer.notice = "Связь потеряна, повтор через 2 с…";
    EXPECT_EQ(written(transfer), util::dump_json(json(transfer)));

    // The three counters differ, so two of them swapped in one encoder would show.
    const m::ScanProgress scan{true, "10.0.0.1-9", 3, 9, 1};
    EXPECT_EQ(written(scan), util::dump_json(json(scan)));
}

TEST(Records, InitialScanProgress) {
    EXPECT_EQ(util::dump_json(json(m::ScanProgress{})),
              R"({"active":false,"found":0,"range":"","scanned":0,"total":0})");
}

TEST(Records, MediaItemEncodesEveryField) {
    m::MediaItem item{"Phone",
                      "1700000000_a.png",
                      "/data/received_media/1700000000_a.png",
                      "image/png",
                      1234,
                      1700000000,
                      true,
                      "ab12"};
    EXPECT_EQ(
        written(item),
        R"({"filename":"1700000000_a.png","mime":"image/png","saved_path":"/data/received_media/1700000000_a.png",)"
        R"("sender":"Phone","sender_fingerprint":"ab12","size":1234,"timestamp":1700000000,"trusted":true})");
}

TEST(Records, AwkwardTextsRoundTrip) {
    // The space after \x1f matters: a hex escape takes every hex digit that follows, and would
    // swallow the c of "control". JSON forbids raw control characters inside strings, so an
    // unescaped one would make the parse below throw.
    const std::vector<std::string> texts = {"say \"hi\"",   "back\\slash",      "line\nbreak\ttab\r",
                                            "Привет, мир!", "\x01\x1f control", ""};
    for (const auto& text : texts) {
        const m::TextItem item{"Телефон Анны", text, 7};
        const std::string body = util::dump_json(json(item));
        const json back = json::parse(body);
        EXPECT_EQ(back["text"], text);
        EXPECT_EQ(back["sender"], "Телефон Анны");
        EXPECT_EQ(back["timestamp"], 7);
    }
}

TEST(Records, DumpReplacesInvalidUtf8InsteadOfThrowing) {
    // The byte FF occurs nowhere in valid UTF-8. By default nlohmann's dump throws on it;
    // dump_json has to put U+FFFD, the bytes EF BF BD, in its place.
    const m::TextItem item{"bad\xFF name", "ok", 1};
    std::string body;
    ASSERT_NO_THROW(body = util::dump_json(json(item)));
    EXPECT_EQ(json::parse(body)["sender"], "bad\xEF\xBF\xBD name");
    // the members in the order given, as the body of a text sent to a peer is built
    const ordered_json ordered = {{"sender", item.sender}, {"text", item.text}};
    ASSERT_NO_THROW(body = util::dump_json(ordered));
    EXPECT_EQ(body, "{\"sender\":\"bad\xEF\xBF\xBD name\",\"text\":\"ok\"}");
}

TEST(Records, TransferPercent) {
    struct Case {
        std::uint64_t transferred, total;
        unsigned expected;
    };
    // Fractions round down, so 999 of 1000 gives 99 and not 100. A total of zero counts as
    // complete, and more than the total stays at 100. With UINT64_MAX, multiplying by 100 in 64
    // bits would wrap. The total 1 << 40 would become 0 in 32 bits and give 100 instead of 0.
    const Case cases[] = {
        {0, 0, 100},     {5, 0, 100},   {0, 10, 0},    {1, 3, 33},         {2, 3, 66},
        {999, 1000, 99}, {10, 10, 100}, {20, 10, 100}, {1, 1ull << 40, 0}, {UINT64_MAX, UINT64_MAX, 100}};
    for (const auto& c : cases)
        EXPECT_EQ(m::transfer_percent(c.transferred, c.total), c.expected) << c.transferred << "/" << c.total;
}

} // namespace models_records_test
