/*
 * Checks how request bodies are decoded and how the text payload is written. Each from_json takes
 * a parsed tree and returns either the request or an error text; a refusal over a member has to
 * name that member in backticks, which expect_failure_naming looks for. Unknown members are
 * ignored, required ones must have the exact JSON type, and a body that is not an object is
 * refused. The optional port is tested once, with one table run through both requests that carry
 * it.
 */
#include <gtest/gtest.h>

#include <string>

#include "models/requests.hpp"

namespace models_requests_test {

namespace m = tessaly::models;
using nlohmann::json;

namespace {

// Text that is not JSON throws here and fails the test, so from_json is only ever handed a
// well-formed tree.
json parse(const char* text) {
    return json::parse(text);
}

// The failure text names the member that is wrong.
template <class Result> void expect_failure_naming(const Result& result, const std::string& member) {
    // A failed ASSERT leaves only this helper and the calling test goes on. It has to stop here,
    // since error() may not be read from a result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("`" + member + "`"), std::string::npos) << result.error();
}

} // namespace

TEST(IncomingTextPayload, DecodesAnyOrderAndIgnoresUnknownMembers) {
    const auto payload = m::IncomingTextPayload::from_json(
        parse(R"({"text":"Привет","extra":1,"sender_fp":"ab12","sender":"Tab"})"));
    ASSERT_TRUE(payload.has_value()) << payload.error();
    EXPECT_EQ(payload->sender, "Tab");
    EXPECT_EQ(payload->sender_fp, "ab12");
    EXPECT_EQ(payload->text, "Привет");

    // Empty texts count as present; only a missing member or a wrong type is refused.
    const auto empty = m::IncomingTextPayload::from_json(parse(R"({"sender":"","sender_fp":"","text":""})"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->text, "");
}

TEST(IncomingTextPayload, RefusesMissingOrWrongMembers) {
    expect_failure_naming(m::IncomingTextPayload::from_json(parse(R"({"sender":"a","sender_fp":"b"})")),
                          "text");
    expect_failure_naming(
        m::IncomingTextPayload::from_json(parse(R"({"sender":"a","sender_fp":"b","text":5})")), "text");
    // Null is not taken as an empty text, nor as an absent member that could be left out.
    expect_failure_naming(
        m::IncomingTextPayload::from_json(parse(R"({"sender":"a","sender_fp":null,"text":""})")),
        "sender_fp");
    expect_failure_naming(
        m::IncomingTextPayload::from_json(parse(R"({"sender":["a"],"sender_fp":"b","text":""})")), "sender");
    // Valid JSON, but with no members to look up. No member can be blamed here, so only the
    // refusal is checked.
    for (const char* not_object : {"[]", R"("text")", "null", "42"})
        EXPECT_FALSE(m::IncomingTextPayload::from_json(parse(not_object)).has_value()) << not_object;
}

TEST(IncomingTextPayload, BodyIsCompactInFixedOrder) {
    const m::IncomingTextPayload payload{"Телефон \"A\"", "ff00", "line\nnext"};
    EXPECT_EQ(payload.to_body(), R"({"sender":"Телефон \"A\"","sender_fp":"ff00","text":"line\nnext"})");
    // The body written by one side has to be readable by the decoder of the other, escapes
    // included.
    const auto back = m::IncomingTextPayload::from_json(json::parse(payload.to_body()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->sender, payload.sender);
    EXPECT_EQ(back->text, payload.text);

    const m::IncomingTextPayload bad{"name\xFF", "fp", "t"};
    std::string body;
    // A bad byte in a name must not make the send throw; it goes out as U+FFFD.
    ASSERT_NO_THROW(body = bad.to_body());
    EXPECT_EQ(body, "{\"sender\":\"name\xEF\xBF\xBD\",\"sender_fp\":\"fp\",\"text\":\"t\"}");
}

TEST(UiSendTextRequest, Decodes) {
    const auto ok = m::UiSendTextRequest::from_json(parse(R"({"peer_id":"abc","text":"hi","x":[1]})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->peer_id, "abc");
    EXPECT_EQ(ok->text, "hi");
    expect_failure_naming(m::UiSendTextRequest::from_json(parse(R"({"text":"hi"})")), "peer_id");
    expect_failure_naming(m::UiSendTextRequest::from_json(parse(R"({"peer_id":"a","text":true})")), "text");
    // An array that holds the member names as elements is still not an object.
    EXPECT_FALSE(m::UiSendTextRequest::from_json(parse(R"(["peer_id","text"])")).has_value());
}

TEST(UiTrustRequest, TrustMustBeBoolean) {
    for (bool trust : {true, false}) {
        // nlohmann turns a braced list of pairs that start with a string into an object, so this
        // is the same as a parsed body.
        const auto ok = m::UiTrustRequest::from_json(json{{"peer_id", "fp"}, {"trust", trust}});
        ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(ok->peer_id, "fp");
        EXPECT_EQ(ok->trust, trust);
    }
    // Numbers, texts and null are not converted to a boolean, and a missing trust has no default.
    for (const char* bad : {R"({"peer_id":"fp","trust":1})", R"({"peer_id":"fp","trust":"true"})",
                            R"({"peer_id":"fp","trust":null})", R"({"peer_id":"fp"})"})
        expect_failure_naming(m::UiTrustRequest::from_json(parse(bad)), "trust");
    expect_failure_naming(m::UiTrustRequest::from_json(parse(R"({"peer_id":7,"trust":true})")), "peer_id");
}

TEST(PortMember, NullAbsentOrIntegerInRange) {
    struct Case {
        std::string member; // the "port" member as written in the body, or nothing
        bool ok;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"", true, std::nullopt},
        {R"(,"port":null)", true, std::nullopt},
        {R"(,"port":8443)", true, 8443},
        {R"(,"port":0)", true, 0},
        {R"(,"port":65535)", true, 65535},
        {R"(,"port":65536)", false, std::nullopt},
        {R"(,"port":70000)", false, std::nullopt},
        {R"(,"port":-1)", false, std::nullopt},
        {R"(,"port":1.5)", false, std::nullopt},
        {R"(,"port":8443.0)", false, std::nullopt},
        {R"(,"port":"8443")", false, std::nullopt},
        {R"(,"port":true)", false, std::nullopt},
        {R"(,"port":18446744073709551615)", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto manual =
            m::UiManualPeerRequest::from_json(json::parse(R"({"ip":"10.0.0.2")" + c.member + "}"));
        const auto scan = m::UiScanRangeRequest::from_json(json::parse(R"({"range":"all")" + c.member + "}"));
        // An absent port and a null one both decode to nullopt, while 0 is kept as a port that was
        // given; callers can tell the two apart.
        if (c.ok) {
            ASSERT_TRUE(manual.has_value()) << c.member << ": " << manual.error();
            ASSERT_TRUE(scan.has_value()) << c.member << ": " << scan.error();
            EXPECT_EQ(manual->ip, "10.0.0.2");
            EXPECT_EQ(manual->port, c.port) << c.member;
            EXPECT_EQ(scan->range, "all");
            EXPECT_EQ(scan->port, c.port) << c.member;
        } else {
            expect_failure_naming(manual, "port");
            expect_failure_naming(scan, "port");
        }
    }
}

TEST(UiManualPeerRequest, IpRequiredAsString) {
    // A valid port does not make up for the missing address, and the error names ip.
    expect_failure_naming(m::UiManualPeerRequest::from_json(parse(R"({"port":8443})")), "ip");
    expect_failure_naming(m::UiManualPeerRequest::from_json(parse(R"({"ip":17})")), "ip");
    const auto kept = m::UiManualPeerRequest::from_json(parse(R"({"ip":"  10.0.0.2 ","other":{}})"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->ip, "  10.0.0.2 "); // trimming is the handler's business
}

TEST(UiScanRangeRequest, RangeRequiredAsString) {
    expect_failure_naming(m::UiScanRangeRequest::from_json(parse(R"({"port":8443})")), "range");
    expect_failure_naming(m::UiScanRangeRequest::from_json(parse(R"({"range":null})")), "range");
    const auto all = m::UiScanRangeRequest::from_json(parse(R"({"range":"all"})"));
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->range, "all");
    // Leaving the port out gives an empty optional, not 0.
    EXPECT_FALSE(all->port.has_value());
    EXPECT_FALSE(m::UiScanRangeRequest::from_json(parse("\"all\"")).has_value());
}

} // namespace models_requests_test
