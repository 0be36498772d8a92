// Bytes 0x80..0xFF through every parser that looks at single bytes of outside input. `char` is signed on
// x86-64 and unsigned on 64-bit ARM (the phone's processor): a comparison such as `c < 0x20` or an index such
// as `table[c]` on a plain char changes meaning between the two, so these cases run in both builds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "main/discovery.hpp"
#include "models/app_state.hpp"
#include "models/input.hpp"
#include "models/json_writer.hpp"
#include "models/records.hpp"
#include "util/json.hpp"

namespace main_high_bytes_test {

namespace {

using namespace tessaly;
using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";

struct Case {
    std::string input;
    std::string expected;
};

TEST(HighBytes, UrlDecodeKeepsUtf8AndRepairsTheRest) {
    const std::vector<Case> cases = {
        {"%D0%9F%D1%80%D0%B8", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"%d0%9f", "\xD0\x9F"},                       // lower-case hex digits
        {"\xD0\x9F%20\xD1\x80", "\xD0\x9F \xD1\x80"}, // raw UTF-8 passes as it is
        {"%FF", fffd},
        {"%C3", fffd}, // a lead byte with nothing after it
        {"%E2%82", fffd},
        {"\x80", fffd},
        {"%\xD0\x9F", ""}, // a high byte is no hex digit: the escape is dropped
        {"%4\xD0"
         "A",
         "A"}, // likewise, and the byte is taken with the escape
        {"%F0%9F%98%80.txt", "\xF0\x9F\x98\x80.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(models::url_decode(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(HighBytes, FileNamesKeepNonAsciiLettersAndReplaceOnlyTheForbiddenOnes) {
    const std::vector<Case> cases = {
        {"%D1%84%D0%BE%D1%82%D0%BE%201.jpg", "\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE 1.jpg"}, // "фото 1.jpg"
        {"\xD0\xAF\xD0\xBD\xD0\xB2\xD0\xB0\xD1\x80\xD1\x8C.pdf",
         "\xD0\xAF\xD0\xBD\xD0\xB2\xD0\xB0\xD1\x80\xD1\x8C.pdf"},
        {"%E2%82%AC%2F%E2%82%AC", "\xE2\x82\xAC_\xE2\x82\xAC"}, // the slash goes, the euro signs stay
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"%FF.txt", fffd + ".txt"},
        {"..%2F..%2F\xD1\x84", "_.._\xD1\x84"},
        // every continuation byte value, in a letter from U+0400..U+043F (D0 80 .. D0 BF)
        {"\xD0\x80\xD0\x8F\xD0\x90\xD0\x9F\xD0\xA0\xD0\xAF\xD0\xB0\xD0\xBF",
         "\xD0\x80\xD0\x8F\xD0\x90\xD0\x9F\xD0\xA0\xD0\xAF\xD0\xB0\xD0\xBF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(models::sanitize_filename(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(HighBytes, PercentEncodingOfANameRoundTrips) {
    const std::vector<Case> cases = {
        {"\xD1\x84", "%D1%84"},
        {"\xE2\x82\xAC 1", "%E2%82%AC%201"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(models::percent_encode_name(c.input), c.expected);
        EXPECT_EQ(models::url_decode(models::percent_encode_name(c.input)), c.input);
    }
}

// The fast writer must equal the library's serialisation for every byte pair with a high byte, and for every
// three-byte sequence that starts a three- or four-byte character (the word-at-a-time scan included).
TEST(HighBytes, JsonWriterEqualsTheLibraryForEveryHighBytePrefix) {
    std::vector<std::string> inputs;
    for (int a = 0x80; a <= 0xFF; ++a) {
        for (int b = 0; b <= 0xFF; ++b) {
            const std::string pair{static_cast<char>(a), static_cast<char>(b)};
            inputs.push_back(pair);
            inputs.push_back("0123456789" + pair + "abcdefgh"); // inside an 8-byte word
        }
    }
    for (int a = 0xE0; a <= 0xF4; ++a)
        for (int b = 0x80; b <= 0xBF; ++b)
            for (int c : {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF})
                inputs.push_back(
                    std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    std::size_t mismatches = 0;
    for (const auto& input : inputs) {
        models::JsonWriter writer;
        writer.value(input);
        const std::string expected = util::dump_json(nlohmann::json(input));
        if (writer.text() != expected && ++mismatches <= 5)
            ADD_FAILURE() << testing::PrintToString(input) << ": " << testing::PrintToString(writer.text())
                          << " != " << testing::PrintToString(expected);
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(HighBytes, HeaderWithAnyByteAbove0x7EIsUnreadable) {
    for (int byte = 0x7F; byte <= 0xFF; ++byte) {
        http::Request request;
        request.headers.emplace_back("X-Filename", "name" + std::string(1, static_cast<char>(byte)));
        EXPECT_FALSE(http::readable_header(request, "x-filename")) << byte;
    }
    http::Request request;
    request.headers.emplace_back("X-Filename", "a\tb ~");
    EXPECT_EQ(http::readable_header(request, "X-FILENAME"), "a\tb ~");
}

TEST(HighBytes, BeaconNamesInUtf8DecodeAndBeaconsWithInvalidUtf8AreDropped) {
    const std::string name =
        "\xD0\x90\xD0\xBB\xD0\xB8\xD1\x81\xD0\xB0 \xF0\x9F\x93\xB1"; // "Алиса" and a phone
    const node::BeaconPacket sent{name, "10.213.0.7", 8443, "ab" + std::string(62, 'c')};
    const auto decoded = node::decode_beacon(node::encode_beacon(sent));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name, name);
    EXPECT_EQ(decoded->port, 8443);

    for (const std::string& bad : {"\xFF"s, "\xC0\xAF"s, "\xED\xA0\x80"s, "\xD0"s}) {
        const std::string packet =
            R"({"name":")" + bad + R"(","ip":"10.213.0.7","port":8443,"fingerprint":"abcd"})";
        EXPECT_FALSE(node::decode_beacon(packet)) << testing::PrintToString(bad);
    }
}

TEST(HighBytes, ConsoleEscapingKeepsLettersAndShowsC1ControlsAndStrayBytes) {
    const std::vector<Case> cases = {
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"}, // U+00A0 and U+00BF are printable
        {"\xC2\x9B"
         "2J",
         "\\x9b2J"}, // U+009B, a control sequence introducer
        {"\xC2\x80", "\\x80"},
        {"\x9B", "\\x9b"}, // a stray byte
        {"\xFF\xFE", "\\xff\\xfe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(models::escape_for_console(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(HighBytes, PinOfAFingerprintWithHighBytesStaysValidUtf8) {
    EXPECT_EQ(models::pin_of("abcdef0123"), "ABCDEF01");
    EXPECT_EQ(models::pin_of("\xD0\xB0"
                             "bc\xFF"
                             "defgh"),
              "\xD0\xB0"
              "BC" +
                  fffd + "DEFG");
}

} // namespace

} // namespace main_high_bytes_test
