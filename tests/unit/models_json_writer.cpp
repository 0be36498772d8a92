// The direct JSON writer against nlohmann's own text for the same values: escapes, UTF-8 repair, numbers,
// nesting and separators.
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/json_writer.hpp"
#include "models/records.hpp"
#include "util/json.hpp"

namespace models_json_writer_test {

namespace m = tessaly::models;
namespace util = tessaly::util;

namespace {

std::string written(std::string_view text) {
    m::JsonWriter out;
    out.value(text);
    return std::move(out).take();
}

std::string reference(const std::string& text) {
    return util::dump_json(nlohmann::json(text));
}

TEST(JsonWriter, StringsAreWrittenAsTheGenericSerialiserWritesThem) {
    const std::vector<std::string> cases{
        "",
        "plain",
        "Кухня 🍳",
        "quote \" backslash \\ slash /",
        std::string("nul \0 inside", 12),
        "\b\f\n\r\t",
        "\x01\x1f\x7f",
        "bad\xff name",
        "\x80",                 // a lone continuation byte
        "\xD0",                 // a two-byte lead at the end
        "\xD0\x41",             // a lead followed by ASCII: the ASCII survives
        "\xE2\x82",             // a three-byte sequence cut short
        "\xC0\xAF",             // an overlong slash
        "\xED\xA0\x80",         // a surrogate
        "\xF4\x90\x80\x80",     // above U+10FFFF
        "\xF0\x9F\x8D",         // four-byte sequence cut short, at the end
        "a\xF0\x9F\x8D\xB3\xF0" // a whole emoji, then a lone lead
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(written(text), reference(text));
    }
}

TEST(JsonWriter, RandomBytesMatchTheGenericSerialiser) {
    // Bytes drawn mostly from the awkward ranges: controls, quotes, leads and continuations.
    const std::string alphabet = std::string("\x00\x01\x1f \"\\/aZ\x7f", 11) +
                                 "\x80\x8f\x9f\xa0\xbf\xc0\xc2\xd0\xdf\xe0\xed\xef\xf0\xf4\xf5\xff";
    std::mt19937 random(20261221);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (std::size_t n = length(random); n > 0; --n)
            text += alphabet[pick(random)];
        ASSERT_EQ(written(text), reference(text)) << testing::PrintToString(text);
    }
}

TEST(JsonWriter, NestingNumbersAndSeparators) {
    m::JsonWriter out;
    out.begin_object();
    out.member("empty_list", std::string_view{});
    out.key("list");
    out.begin_array();
    out.value(std::uint64_t{0});
    out.value(std::numeric_limits<std::uint64_t>::max());
    out.value(true);
    out.null();
    out.begin_object();
    out.end_object();
    out.begin_array();
    out.end_array();
    out.value("x");
    out.end_array();
    out.member("flag", false);
    out.key("inner");
    out.begin_object();
    out.member("n", std::uint64_t{42});
    out.end_object();
    out.end_object();

    nlohmann::ordered_json expected = {
        {"empty_list", ""},
        {"list",
         {0u, std::numeric_limits<std::uint64_t>::max(), true, nullptr, nlohmann::ordered_json::object(),
          nlohmann::ordered_json::array(), "x"}},
        {"flag", false},
        {"inner", {{"n", 42}}}};
    EXPECT_EQ(out.text(), util::dump_json(expected));
}

} // namespace

} // namespace models_json_writer_test
