#include <gtest/gtest.h>

#include "http/json_body.hpp"

namespace {

using namespace tessaly::http;

// A tiny record in the shape the node's request records have.
struct Note {
    std::string sender;
    std::string text;
    static std::expected<Note, std::string> from_json(const nlohmann::json& document) {
        if (!document.is_object()) return std::unexpected("expected an object");
        Note note;
        for (auto [name, field] : {std::pair{"sender", &note.sender}, std::pair{"text", &note.text}}) {
            const auto it = document.find(name);
            if (it == document.end()) return std::unexpected(std::string("missing field `") + name + "`");
            if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`");
            *field = it->get<std::string>();
        }
        return note;
    }
};

Request json_request(std::string body, std::string content_type = "application/json") {
    Request request;
    request.method = "POST";
    request.target = request.path = "/p2p/text";
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    request.body = std::move(body);
    return request;
}

TEST(ParseJsonStrict, AcceptsOneValueWithWhiteSpace) {
    struct Case {
        const char* text;
        const char* compact;
    };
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
        ASSERT_TRUE(document) << c.text << ": " << document.error();
        EXPECT_EQ(document->dump(), c.compact);
    }
}

TEST(ParseJsonStrict, RefusesDuplicatesTrailingDataAndBrokenText) {
    struct Case {
        std::string text;
        const char* mentions; // a part of the error text that says what and where
    };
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
        EXPECT_FALSE(document.error().starts_with("[json.exception")) << document.error();
    }
}

// The document stays a small multiple of the body: nesting and the number of values are bounded.
TEST(ParseJsonStrict, BoundsDepthAndValueCount) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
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
        SCOPED_TRACE(c.text.substr(0, 60));
        auto document = parse_json_strict(c.text);
        if (!c.refusal) {
            EXPECT_TRUE(document) << document.error();
            continue;
        }
        ASSERT_FALSE(document);
        EXPECT_NE(document.error().find(c.refusal), std::string::npos) << document.error();
    }
    // a record read through the HTTP refusals: 400
    auto record = read_json_body<Note>(json_request("{\"text\":" + nested(40) + "}"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().status, 400u);
}

TEST(ParseJsonStrict, ErrorTextIsShortAndValidUtf8) {
    const std::string text = "{\"a\":\"" + std::string(100000, 'x') + "\xFF\"}";
    auto document = parse_json_strict(text);
    ASSERT_FALSE(document);
    EXPECT_LT(document.error().size(), 300u) << document.error();
    EXPECT_EQ(document.error().find('\xFF'), std::string::npos);
    EXPECT_NE(document.error().find("xxx\xEF\xBF\xBD'"), std::string::npos) << document.error();
    EXPECT_NE(document.error().find("column 100007"), std::string::npos) << document.error();
}

TEST(JsonContentType, AcceptsJsonAndJsonSuffixes) {
    struct Case {
        const char* value; // nullptr: no header
        bool json;
    };
    const Case cases[] = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {" application/json ;charset=UTF-8", true},
        {"application/problem+json", true},
        {"APPLICATION/VND.API+JSON; x=1", true},
        {"application/+json", false},
        {"application/jsonp", false},
        {"application/json-seq", false},
        {"text/json", false},
        {"text/plain", false},
        {"application/x/y+json", false},
        {"", false},
        {"application/json\x80", false}, // unreadable counts as absent
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        EXPECT_EQ(is_json_content_type(json_request("{}", c.value ? c.value : "")), c.json);
    }
}

TEST(ReadJsonBody, RefusesAsTheNodeAnswers) {
    struct Case {
        Request request;
        unsigned status;
        std::string begins;
        const char* mentions;
    };
    const Case cases[] = {
        {json_request(R"({"sender":"a","text":"b"})", "text/plain"), 415, json_content_type_refusal, ""},
        {json_request(R"({"sender":"a","text":"b"})", ""), 415, json_content_type_refusal, ""},
        {json_request(R"({"sender":"a","text":)"), 400, json_syntax_refusal, "column"},
        {json_request(R"({"sender":"a","text":"b","text":"c"})"), 400, json_syntax_refusal, "\"text\""},
        {json_request(R"({"sender":"a","text":"b"} {})"), 400, json_syntax_refusal, "column"},
        {json_request(R"({"sender":"a"})"), 422, json_data_refusal, "text"},
        {json_request(R"({"sender":"a","text":5})"), 422, json_data_refusal, "text"},
        {json_request(R"(["a","b"])"), 422, json_data_refusal, "object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.body);
        auto note = read_json_body<Note>(c.request);
        ASSERT_FALSE(note);
        EXPECT_EQ(note.error().status, c.status);
        EXPECT_EQ(note.error().content_type, content_type_text);
        EXPECT_TRUE(note.error().body.starts_with(c.begins)) << note.error().body;
        EXPECT_NE(note.error().body.find(c.mentions), std::string::npos) << note.error().body;
    }
}

TEST(ReadJsonBody, ReadsTheRecordAndIgnoresUnknownMembers) {
    auto note = read_json_body<Note>(json_request(
        R"({"extra":{"deep":[1]},"text":"привет","sender":"Кухня"})", "application/json; charset=utf-8"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->sender, "Кухня");
    EXPECT_EQ(note->text, "привет");
}

} // namespace
