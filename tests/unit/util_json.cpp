/*
 * Checks strict JSON parsing and tolerant JSON writing through tables of cases. parse_json_strict
 * returns either a document or an error text, so each test settles which one it has before reading
 * it. Accepted texts are compared in compact form, while refused ones are matched by a fragment
 * that gives the place or the reason. dump_json is given names with broken UTF-8 and must still
 * write valid text, for both sorted and ordered documents.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace util_json_test {

namespace {

using namespace tessaly::util;

TEST(ParseJsonStrict, AcceptsOneValueWithWhiteSpace) {
    struct Case {
        const char* text;
        const char* compact;
    };
    // Members are already in ascending order, since the document sorts them when dumped. The
    // largest unsigned 64-bit number must come back digit for digit, not as a rounded double.
    const Case cases[] = {
        {R"({"a":1,"b":[true,null,"x"]})", R"({"a":1,"b":[true,null,"x"]})"},
        {" \t\r\n[1, 2.5, -3]\n ", "[1,2.5,-3]"},
        {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},     // same name in sibling objects
        {R"({"a":{"a":{"a":1}}})", R"({"a":{"a":{"a":1}}})"}, // and in nested ones
        {R"("Кухня")", R"("Кухня")"},
        {"18446744073709551615", "18446744073709551615"},
        {R"({"a":[{"b":{}}],"c":{"d":[[],{}]}})", R"({"a":[{"b":{}}],"c":{"d":[[],{}]}})"},
    };
    for (const Case& c : cases) {
        auto document = parse_json_strict(c.text);
        // Stops before the dereference below; the error text is only read when the assertion
        // fails.
        ASSERT_TRUE(document) << c.text << ": " << document.error();
        EXPECT_EQ(document->dump(), c.compact);
    }
}

TEST(ParseJsonStrict, RefusesDuplicatesTrailingDataAndBrokenText) {
    struct Case {
        std::string text;
        const char* mentions; // a part of the error text that says what and where
    };
    // For a repeated name the path leads to the object holding it: /1/k/0 is the outer array's
    // second element, its member k, then the first entry. Columns count from 1: in {"a":1} x the
    // object takes seven, the space is the eighth and x the ninth.
    const Case cases[] = {
        {R"({"a":1,"a":2})", "\"a\""},
        {R"({"x":{"b":1,"c":2,"b":3}})", "/x"},
        {R"([0,{"k":[{"z":1,"z":1}]}])", "/1/k/0"},
        {R"({"a":1} x)", "column 9"},
        {"{}{}", "column 3"},
        {"[1,2]]", "column 6"},
        {"", "column 1"},
        {"{\"a\":\n  tru}", "line 2"},
        {"\"\xFF\"", "UTF-8"},
        {"\"\xC3\"", "UTF-8"},
        {"{\"a\":1,}", "column 8"},
        {"[1,2", "end of input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto document = parse_json_strict(c.text);
        ASSERT_FALSE(document);
        EXPECT_NE(document.error().find(c.mentions), std::string::npos) << document.error();
        // The message must not open with the library's own exception tag.
        EXPECT_FALSE(document.error().starts_with("[json.exception")) << document.error();
    }
}

// The document stays a small multiple of the body: nesting and the number of values are bounded.
TEST(ParseJsonStrict, BoundsDepthAndValueCount) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The array counts as a value too, so it holds one zero fewer than count: values(3) gives
    // [0,0].
    const auto values = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 1; i < count; ++i)
            text += i == 1 ? "0" : ",0";
        return text + "]";
    };
    struct Case {
        std::string text;
        const char* refusal; // nullptr: accepted
    };
    // Each limit is tried at its last accepted size and one past it. An object uses up a level
    // like an array, so only 31 arrays fit inside one. White space does not count as values,
    // however long.
    const Case cases[] = {
        {nested(max_json_depth), nullptr},
        {nested(max_json_depth + 1), "nesting deeper than 32 levels"},
        {std::string(16 * 1024 * 1024, '['), "nesting deeper than 32 levels"},
        {"{\"a\":" + nested(max_json_depth - 1) + "}", nullptr},
        {"{\"a\":" + nested(max_json_depth) + "}", "nesting deeper"},
        {values(max_json_values), nullptr}, // the array itself counts
        {values(max_json_values + 1), "more than 10000 values"},
        {"[" + std::string(20000, ' ') + "[]" + std::string(20000, ' ') + "]", nullptr},
    };
    for (const Case& c : cases) {
        // Shortened because one case is 16 MiB long.
        SCOPED_TRACE(c.text.substr(0, 60));
        auto document = parse_json_strict(c.text);
        if (!c.refusal) {
            EXPECT_TRUE(document) << document.error();
            // Accepted cases have no refusal text, and searching for a null pointer would be
            // undefined.
            continue;
        }
        ASSERT_FALSE(document);
        EXPECT_NE(document.error().find(c.refusal), std::string::npos) << document.error();
    }
}

TEST(ParseJsonStrict, ErrorTextIsShortAndValidUtf8) {
    // Six characters precede the run of x, so the bad byte stands at column 6 + 100000 + 1 =
    // 100007.
    const std::string text = "{\"a\":\"" + std::string(100000, 'x') + "\xFF\"}";
    auto document = parse_json_strict(text);
    ASSERT_FALSE(document);
    EXPECT_LT(document.error().size(), 300u) << document.error();
    EXPECT_EQ(document.error().find('\xFF'), std::string::npos);
    // The quoted excerpt keeps the end of the text, where the fault is, with the bad byte
    // replaced.
    EXPECT_NE(document.error().find("xxx\xEF\xBF\xBD'"), std::string::npos) << document.error();
    EXPECT_NE(document.error().find("column 100007"), std::string::npos) << document.error();
}

// Outside text may hold any bytes: each maximal invalid UTF-8 subpart becomes U+FFFD, nothing throws, and the
// text is compact (an ordered document keeps its members' order).
TEST(DumpJson, ReplacesInvalidUtf8AndWritesCompactText) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        std::string written;
    };
    // The split literal stops "A" from being read as another hex digit of the escape. A cut-off
    // sequence gives one replacement, but a surrogate gives three, as none of its bytes can follow
    // the one before.
    const Case cases[] = {
        {"Кухня", "Кухня"},
        {"\xFF", fffd},
        {"a\xC3", "a" + fffd},
        {"\xE2\x82"
         "A",
         fffd + "A"},
        {"\xED\xA0\x80", fffd + fffd + fffd}, // a surrogate
        {"tab\tquote\"", "tab\\tquote\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        // The plain document sorts its members, so "a" is written before "name" although it was
        // given second.
        EXPECT_EQ(dump_json(nlohmann::json{{"name", c.name}, {"a", 1}}),
                  R"({"a":1,"name":")" + c.written + R"("})");
        nlohmann::ordered_json ordered;
        ordered["name"] = c.name;
        ordered["a"] = 1;
        EXPECT_EQ(dump_json(ordered), R"({"name":")" + c.written + R"(","a":1})");
    }
}

} // namespace

} // namespace util_json_test
