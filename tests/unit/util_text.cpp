// The text helpers every module uses: message patterns, ASCII case rules, numbers from outside text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace util_text_test {

namespace {

using namespace tessaly::util;

TEST(Fill, PutsEachValueIntoTheNextSlot) {
    const std::pair<std::string, std::string> cases[] = {
        {fill("Узел '{}' запущен на {}:{}", "Кухня", std::string("10.213.0.2"), std::uint16_t{8443}),
         "Узел 'Кухня' запущен на 10.213.0.2:8443"},
        {fill("{} и {}", "a"), "a и {}"},                   // fewer values: the other slots stay
        {fill("{}", "a", "b"), "a"},                        // more values: the others are dropped
        {fill("без мест", 5), "без мест"},                  // no slot at all
        {fill("{}{}", std::string_view("{}"), 'x'), "{}x"}, // a value is not read as a pattern
        {fill("{} {} {} {}", -3, std::uint64_t{18446744073709551615u}, true, false),
         "-3 18446744073709551615 true false"},
        {fill("[{}]", std::string("\xFF\x00z", 3)), std::string("[\xFF\x00z]", 5)}, // bytes as they are
        {fill("{", 1), "{"},
    };
    for (const auto& [filled, expected] : cases)
        EXPECT_EQ(filled, expected);
}

// Each text is copied into a buffer of exactly its size, so that the sanitizer build sees any read past the
// end (Beast's iequals of Boost 1.81 made one when the last difference was one of case).
TEST(AsciiIequals, PairsOnlyAsciiLettersAndReadsNothingBeyondTheTexts) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"ALL", "all", true},
        {"z", "Z", true},
        {"", "", true},
        {"a", "", false},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"[", "{", false},               // 0x5B and 0x7B differ only in the case bit
        {"@", "`", false},               // likewise 0x40 and 0x60
        {"\xD0\x9F", "\xD0\xBF", false}, // "П" and "п": UTF-8 stands for itself
        {"\xC0", "\xE0", false},         // Latin-1 letters are not ASCII
        {"keep-alive", "KEEP-ALIVE", true},
    };
    const auto exact_copy = [](std::string_view text) {
        auto buffer = std::make_unique<char[]>(text.size());
        if (!text.empty()) std::memcpy(buffer.get(), text.data(), text.size());
        return buffer;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " " +
                     testing::PrintToString(std::string(c.b)));
        const auto a = exact_copy(c.a);
        const auto b = exact_copy(c.b);
        EXPECT_EQ(iequals(std::string_view(a.get(), c.a.size()), std::string_view(b.get(), c.b.size())),
                  c.equal);
        EXPECT_EQ(iequals(std::string_view(b.get(), c.b.size()), std::string_view(a.get(), c.a.size())),
                  c.equal);
    }
}

TEST(ParseDecimal, TakesOnePlusAndDigitsThatFitTheType) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"8443", 8443},
        {"+8443", 8443},
        {"0008443", 8443},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"\xD9\xA1", std::nullopt}, // an Arabic-Indic digit one
        {std::string_view("1\0", 2), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.value)
            << testing::PrintToString(std::string(c.text));

    EXPECT_EQ(parse_decimal<std::uint8_t>("255"), std::uint8_t{255});
    EXPECT_EQ(parse_decimal<std::uint8_t>("+00000000000000000001"), std::uint8_t{1});
    EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
    EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), std::uint64_t{18446744073709551615u});
    EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

} // namespace

} // namespace util_text_test
