/*
 * Checks how a JSON request becomes a record. read_json_body() first looks at the content type
 * (415), then parses the text strictly (400), and then lets the record's own from_json() take what
 * it needs (422). The tests feed it hand-built requests and compare the status, the fixed opening
 * of the refusal and a word from its detail.
 */
#include <gtest/gtest.h>

#include "http/json_body.hpp"

namespace http_json_body_test {

namespace {

using namespace tessaly::http;

// A tiny record in the shape the node's request records have.
struct Note {
    std::string sender;
    std::string text;
    static std::expected<Note, std::string> from_json(const nlohmann::json& document) {
        if (!document.is_object()) return std::unexpected("expected an object");
        Note note;
        // Pairs each member name with the field it fills, so both go through the same checks. The
        // first problem ends the loop, and sender is looked at before text.
        for (auto [name, field] : {std::pair{"sender", &note.sender}, std::pair{"text", &note.text}}) {
            const auto it = document.find(name);
            if (it == document.end()) return std::unexpected(std::string("missing field `") + name + "`");
            if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`");
            *field = it->get<std::string>();
        }
        return note;
    }
};

// An empty content_type leaves the header out altogether, which is how the tests build a request
// without one.
Request json_request(std::string body, std::string content_type = "application/json") {
    Request request;
    request.method = "POST";
    request.target = request.path = "/p2p/text";
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    request.body = std::move(body);
    return request;
}

TEST(JsonContentType, AcceptsJsonAndJsonSuffixes) {
    struct Case {
        const char* value; // nullptr: no header
        bool json;
    };
    // Case, surrounding spaces and parameters do not matter, but the type must be application and
    // the subtype either json or something ending in +json. There must be at least one character
    // before the plus sign: "application/+json" fails and "application/a+json" passes.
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
        {"application/a+json", true}, // the shortest with a suffix
        {"Application/Vnd.Example+Json", true},
        {"xpplication/vnd+json", false},
        {"application/vnd+jsonx", false},
        {"application/vnd+jso", false},
        {"", false},
        {"application/json\x80", false}, // unreadable counts as absent
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        // A null value becomes "", so the last row and the "" row both send no header.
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
    // The first two rows carry a valid body, so the 415 can only come from the header. A repeated
    // member counts as a syntax error (400), whereas a missing member, a wrong type or a document
    // that is not an object is 422.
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
        // An empty mentions is found in any text, so those rows check the opening alone.
        EXPECT_NE(note.error().body.find(c.mentions), std::string::npos) << note.error().body;
    }
}

// A document beyond the strict reader's bounds is refused like any other unreadable body.
TEST(ReadJsonBody, DocumentBeyondTheReaderBoundsIs400) {
    // Forty nested arrays are well-formed JSON, and as a value for text they would be a wrong
    // type, 422. Getting 400 shows that the depth bound stops the reader before the record is
    // looked at.
    const std::string nested = std::string(40, '[') + std::string(40, ']');
    auto record = read_json_body<Note>(json_request("{\"text\":" + nested + "}"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().status, 400u);
    EXPECT_NE(record.error().body.find("nesting deeper than"), std::string::npos) << record.error().body;
}

TEST(ReadJsonBody, ReadsTheRecordAndIgnoresUnknownMembers) {
    // The members come in another order than the record reads them, and the unknown one holds
    // nested values.
    auto note = read_json_body<Note>(json_request(
        R"({"extra":{"deep":[1]},"text":"привет","sender":"Кухня"})", "application/json; charset=utf-8"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->sender, "Кухня");
    EXPECT_EQ(note->text, "привет");
}

} // namespace

} // namespace http_json_body_test
