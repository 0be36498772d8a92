// The UTF-8 reader that every check and repair of outside text goes through. Bytes 0x80..0xFF: `char` is
// signed on x86-64 and unsigned on 64-bit ARM (the phone's processor), so these cases run in both builds.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/utf8.hpp"

namespace util_utf8_test {

namespace {

using namespace tessaly::util;

const std::string fffd = "\xEF\xBF\xBD";

struct Case {
    std::string input;
    std::string expected;
};

TEST(Utf8, RepairReplacesEachMaximalInvalidSubpart) {
    const std::vector<Case> cases = {
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"}, // "При"
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},                         // euro sign
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                 // U+1F600
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                 // U+10FFFF, the last one
        {"\x80", fffd},
        {"\xBF", fffd},
        {"\xFF\xFE", fffd + fffd},
        {"\xC0\xAF", fffd + fffd},                       // overlong '/'
        {"\xC1\xBF", fffd + fffd},                       // overlong
        {"\xE0\x80\x80", fffd + fffd + fffd},            // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // beyond U+10FFFF
        {"\xF5\x80", fffd + fffd},
        {"\xF0\x9F\x98", fffd}, // cut short: one subpart
        {"\xE2\x82"
         "A",
         fffd + "A"},
        {"a\xD0"
         "b",
         "a" + fffd + "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::make_valid(c.input), c.expected) << testing::PrintToString(c.input);
        EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected) << testing::PrintToString(c.input);
    }
}

TEST(Utf8, ReadsCodePointsAboveAscii) {
    const std::vector<std::pair<std::string, char32_t>> cases = {
        {"\xC2\x80", 0x80},
        {"\xD0\x9F", 0x41F},
        {"\xDF\xBF", 0x7FF},
        {"\xE0\xA0\x80", 0x800},
        {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const auto& [bytes, code_point] : cases) {
        const auto step = utf8::next(bytes, 0);
        EXPECT_EQ(step.code_point, code_point) << testing::PrintToString(bytes);
        EXPECT_EQ(step.length, bytes.size()) << testing::PrintToString(bytes);
    }
}

} // namespace

} // namespace util_utf8_test
