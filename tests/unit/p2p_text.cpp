/*
 * Drives the handler p2p_receive_text through test::call and checks what it leaves behind: the
 * answer, the stored texts, the list of refused senders and the log. The P2pText fixture gives
 * every test a new state with one trusted peer and a fixed clock, so timestamps and log prefixes
 * can be compared exactly. Its deliver() sends no client certificate, so those requests rest on
 * the fingerprint claimed in the body; the table test P2pTextSender and the test after it add the
 * certificate. The closing tests push the limits on the number of texts, their bytes and the
 * length of a sender's name.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "models/input.hpp"
#include "p2p/handlers.hpp"
#include "support/p2p.hpp"

namespace tessaly::p2p {
namespace p2p_text_test {
namespace {

// GoogleTest builds a new fixture object for each test, so state and logs_before start over and no
// text, trust or log line passes from one test to the next.
class P2pText : public ::testing::Test {
  protected:
    // clear_logs() has to come last, so that whatever adding and trusting the peer wrote to the
    // log stays out of logs().
    void SetUp() override {
        test::use_fixed_clock();
        state->upsert_peer("Alice", "10.0.0.9", 8443, test::peer_fingerprint);
        trust(true);
        clear_logs();
    }
    // The test clock is set through a free function and not through the state, so it would outlive
    // the fixture; an empty one is put back for the tests that follow.
    void TearDown() override { models::set_clock_for_tests({}); }

    void trust(bool verified) { EXPECT_TRUE(state->set_trust(test::peer_fingerprint, verified)); }
    // The lines logged so far are left out of logs() from here on.
    void clear_logs() { logs_before = state->logs().size(); }
    std::deque<models::TextItem> texts() { return state->texts(); }
    // The log is newest first, so the lines from before clear_logs() are at the tail and shrinking
    // the deque cuts off just those. With 3 lines noted and 5 now held, the first 2 remain. The
    // subtraction is unsigned, so the log must not have become shorter since clear_logs().
    std::deque<std::string> logs() {
        auto all = state->logs(); // newest first
        all.resize(all.size() - logs_before);
        return all;
    }
    std::size_t logs_before = 0;

    // No certificate is handed to make_request here, so the handler can know the sender only by
    // sender_fp in the body.
    http::Response deliver(std::string body, std::string content_type = "application/json") {
        return test::call(p2p_receive_text, *state,
                          test::make_request("POST", {{"Content-Type", content_type}}, std::move(body)));
    }

    // The text and the fingerprint are pasted in without JSON escaping, so neither may hold a
    // quote, a backslash or a control character.
    static std::string payload(const std::string& text, const std::string& fp = test::peer_fingerprint) {
        return R"({"sender":"Alice","sender_fp":")" + fp + R"(","text":")" + text + R"("})";
    }

    std::shared_ptr<models::AppState> state = test::make_state(test::receiving_node());
};

TEST_F(P2pText, StoresATextFromAVerifiedPeerAndLogsIt) {
    const auto answer = deliver(payload("привет"));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.body.empty());
    const auto held = texts();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].sender, "Alice");
    EXPECT_EQ(held[0].text, "привет");
    EXPECT_EQ(held[0].timestamp, test::start_secs);
    EXPECT_EQ(logs(), std::deque<std::string>{"[1700000000] Получен текст в ОЗУ от 'Alice'"});
}

TEST_F(P2pText, RefusesUnknownAndUnverifiedSendersUntilTrusted) {
    // No peer in the state has this fingerprint. The refusal has the same status and empty body as
    // the one for an untrusted peer below, so the answer does not tell the two apart.
    const auto unknown = deliver(payload("hi", std::string(64, 'c')));
    EXPECT_EQ(unknown.status, 403u);
    EXPECT_TRUE(unknown.body.empty());

    EXPECT_TRUE(logs().empty()); // an unknown sender is not worth a line
    EXPECT_TRUE(state->refused().empty());

    // A known but untrusted sender is refused, logged once and shown to the user, who can then trust it.
    trust(false);
    // Repeated attempts fold into one log line and one refused entry; only the entry's count
    // grows, here to 3.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto unverified = deliver(payload("hi"));
        EXPECT_EQ(unverified.status, 403u);
        EXPECT_TRUE(unverified.body.empty());
    }
    EXPECT_TRUE(texts().empty());
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_NE(logs()[0].find("Отклонён текст от незаверенного устройства"), std::string::npos) << logs()[0];
    ASSERT_EQ(state->refused().size(), 1u);
    EXPECT_EQ(state->refused()[0].fingerprint, test::peer_fingerprint);
    EXPECT_EQ(state->refused()[0].kind, "text");
    EXPECT_EQ(state->refused()[0].count, 3u);

    // The same body that was refused three times is accepted as soon as trust is given; nothing
    // else has to be reset.
    trust(true);
    EXPECT_EQ(deliver(payload("hi")).status, 200u);
    EXPECT_EQ(texts().size(), 1u);
}

TEST_F(P2pText, RefusesBodiesThatAreNotTheRecord) {
    // begins holds only the start of the expected answer, because details of the parse error may
    // follow it.
    struct Case {
        std::string body;
        std::string content_type;
        unsigned status;
        std::string begins;
    };
    const std::string fp = test::peer_fingerprint;
    // The first body is a valid record, so only its content type can cause the 415. After that,
    // broken JSON gives 400, while JSON of the wrong shape gives 422: a missing text, a number as
    // text, an array at the top.
    const Case cases[] = {
        {payload("hi"), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {"{\"sender\":", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"sender":"A","sender_fp":")" + fp + R"("})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {R"({"sender":"A","sender_fp":")" + fp + R"(","text":5})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"[]", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& c : cases) {
        const auto answer = deliver(c.body, c.content_type);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_TRUE(answer.body.starts_with(c.begins)) << answer.body;
    }
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(logs().empty());
}

TEST_F(P2pText, AcceptsExtraMembersEmptyTextsAndDuplicates) {
    // The unknown member is ignored and an empty text counts as a text. The same body sent twice
    // is stored twice, so nothing here weeds out duplicates.
    const auto extra =
        R"({"extra":1,"sender":"Alice","sender_fp":")" + test::peer_fingerprint + R"(","text":""})";
    EXPECT_EQ(deliver(extra).status, 200u);
    EXPECT_EQ(deliver(extra).status, 200u);
    const auto held = texts();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].text, "");
    EXPECT_EQ(held[1].text, "");
}

TEST_F(P2pText, KeepsTheFiftyNewestTextsNewestFirst) {
    // Texts t0 to t50 make 51, one more than is kept, so t0 falls out and t1 becomes the oldest.
    for (int i = 0; i < 51; ++i)
        ASSERT_EQ(deliver(payload("t" + std::to_string(i))).status, 200u);
    const auto held = texts();
    ASSERT_EQ(held.size(), 50u);
    EXPECT_EQ(held.front().text, "t50");
    EXPECT_EQ(held.back().text, "t1");
}

// Who may post a text: the client certificate, when presented, is the sender; a claimed fingerprint counts
// only for a trusted peer that has never presented one, and not at all in the strict mode.
TEST(P2pTextSender, TheCertificateDecidesWhenThereIsOne) {
    const std::string alice = test::peer_fingerprint;
    const std::string mallory = std::string(64, 'e');
    // stored_as is the sender name expected on the stored text, and null means that nothing may be
    // stored. The name also shows the path taken: with a certificate it is the name held in the
    // state, without one it is the name from the body.
    struct Case {
        const char* what;
        bool strict;
        bool alice_presented_before;
        std::string certificate;
        std::string sender_fp;
        unsigned status;
        const char* stored_as;
    };
    const std::vector<Case> cases = {
        {"certificate of the claimed trusted peer", false, false, alice, alice, 200, "Alice (held)"},
        {"certificate of another peer than claimed", false, false, mallory, alice, 403, nullptr},
        {"certificate of an untrusted peer claiming itself", false, false, mallory, mallory, 403, nullptr},
        {"no certificate, trusted peer never presented one", false, false, "", alice, 200, "Body name"},
        {"no certificate, trusted peer presented one before", false, true, "", alice, 403, nullptr},
        {"strict: no certificate", true, false, "", alice, 403, nullptr},
        {"strict: certificate of the claimed trusted peer", true, false, alice, alice, 200, "Alice (held)"},
        {"strict: certificate of an untrusted peer", true, false, mallory, mallory, 403, nullptr},
    };
    test::use_fixed_clock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets its own state, so a certificate noted in one case cannot change the
        // verdict in the next.
        auto state = test::make_state(test::receiving_node("Гостиная", c.strict));
        testing::internal::CaptureStdout();
        state->upsert_peer("Alice (held)", "10.0.0.9", 8443, alice);
        state->upsert_peer("Mallory", "10.0.0.66", 8443, mallory);
        ASSERT_TRUE(state->set_trust(alice, true));
        if (c.alice_presented_before) state->note_client_certificate(alice);
        const std::string body =
            R"({"sender":"Body name","sender_fp":")" + c.sender_fp + R"(","text":"привет"})";
        const auto answer = test::call(p2p_receive_text, *state,
                                       test::make_request("POST", {{"Content-Type", "application/json"}},
                                                          body, "10.0.0.9", c.certificate));
        // GoogleTest allows one stdout capture at a time, so the one begun above has to end before
        // the next round starts another.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer.status, c.status);
        if (c.stored_as) {
            ASSERT_EQ(state->texts().size(), 1u);
            EXPECT_EQ(state->texts().front().sender, c.stored_as);
        } else {
            EXPECT_TRUE(state->texts().empty());
        }
    }
    models::set_clock_for_tests({});
}

TEST_F(P2pText, OnceItsCertificateWasSeenAPeerCannotBeClaimedWithoutIt) {
    EXPECT_EQ(deliver(payload("before")).status, 200u);
    // Here the handler itself has to remember the certificate, where the table above sets it by
    // note_client_certificate. The body without a certificate passes before this request and is
    // refused after it.
    const auto certified =
        test::call(p2p_receive_text, *state,
                   test::make_request("POST", {{"Content-Type", "application/json"}}, payload("signed"),
                                      "10.0.0.9", test::peer_fingerprint));
    EXPECT_EQ(certified.status, 200u);
    EXPECT_EQ(deliver(payload("forged")).status, 403u);
    const auto held = texts();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].text, "signed");
    EXPECT_EQ(held[1].text, "before");
}

TEST_F(P2pText, KeepsTheByteBudgetAndRefusesATextLargerThanIt) {
    // Each text is half the budget plus one digit, so any two exceed it by two bytes even before
    // names are counted. Every new text therefore pushes out the one before, and only the text
    // starting with '2' is left.
    const std::string big(models::max_text_bytes / 2, 'x');
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(deliver(payload(std::to_string(i) + big)).status, 200u);
    auto held = texts();
    ASSERT_EQ(held.size(), 1u); // two halves and their senders' names are over the budget
    EXPECT_EQ(held.front().text[0], '2');

    clear_logs();
    // A text of exactly the budget is already refused, and the text held before is not given up
    // for it.
    const auto answer = deliver(payload(std::string(models::max_text_bytes, 'y')));
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, "Текст слишком большой: принимается не больше 4194304 байт");
    EXPECT_EQ(texts().size(), 1u);
    EXPECT_TRUE(logs().empty());

    // a body longer than any text within the budget could need is refused before it is parsed
    const std::string padded = payload("short") + std::string(6 * models::max_text_bytes + 64 * 1024, ' ');
    // Trailing spaces are valid JSON, so the size alone causes this 413; the same record with 1024
    // spaces passes.
    EXPECT_EQ(deliver(padded).status, 413u);
    EXPECT_EQ(deliver(payload("short") + std::string(1024, ' ')).status, 200u);
}

TEST_F(P2pText, CutsTheSenderName) {
    // A name that is too long is cut and not refused, and both the stored sender and the log line
    // carry the cut form.
    const std::string body = R"({"sender":")" + std::string(5000, 's') + R"(","sender_fp":")" +
                             test::peer_fingerprint + R"(","text":"t"})";
    ASSERT_EQ(deliver(body).status, 200u);
    EXPECT_EQ(texts().front().sender, std::string(models::max_name_bytes, 's'));
    EXPECT_EQ(logs().front(), "[1700000000] Получен текст в ОЗУ от '" + std::string(256, 's') + "'");
}

} // namespace
} // namespace p2p_text_test
} // namespace tessaly::p2p
