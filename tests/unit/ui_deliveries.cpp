// The page's record of outgoing deliveries: made from the page's request, closed with the answer, bounded,
// and running ones kept over finished ones.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ui.hpp"
#include "ui/deliveries.hpp"

namespace tessaly::test {
namespace ui_deliveries_test {
namespace {

const std::string bob_fp = "b0b" + std::string(61, 'b');

// Stand-ins for the sending handlers: they look at the record while "sending" and answer as told.
std::vector<models::OutgoingDelivery> seen_while_sending;

// The answer is not known yet when this body runs, so the copy shows the entry as begun. The
// global is replaced on each call, not appended to.
boost::asio::awaitable<http::Response> delivers(models::AppState& state, const p2p::PeerClients&,
                                                const http::Request&) {
    // begin() and end() below must come from one container, hence the local.
    const auto kept = state.deliveries();
    seen_while_sending = {kept.begin(), kept.end()};
    co_return http::empty(200);
}
boost::asio::awaitable<http::Response> refuses(models::AppState&, const p2p::PeerClients&,
                                               const http::Request&) {
    co_return http::text(502, "Ошибка TLS/Сети: устройство не ответило вовремя.");
}

struct Deliveries : ::testing::Test {
    asio::io_context context;
    std::shared_ptr<models::AppState> state = make_state({.clients = false});
    // The requests carry only the fingerprint; the name expected in the record has to come from
    // this registered peer.
    void SetUp() override { put_peer(*state, bob_fp, "Боб", {"10.0.0.2"}, 8443, true); }
};

TEST_F(Deliveries, ATextIsRecordedWithItsIdAndStartWhileSentThenWithItsOutcome) {
    // 79 ASCII bytes and a two-byte letter: the letter would end past the 80-byte preview
    const std::string text = std::string(79, 'x') + "Ж and the rest";
    auto request = json_request(R"({"peer_id":")" + bob_fp + R"(","text":")" + text + R"("})");
    // The id chosen by the page must become the id of the entry, so that the page can find its own
    // delivery again.
    request.headers.emplace_back("X-Upload-Id", "tx_page_1");
    auto answer = run_handler(context, ui::recorded<delivers, ui::text_delivery_of>(*state, {}, request));
    EXPECT_EQ(answer.status, 200u);
    ASSERT_EQ(seen_while_sending.size(), 1u);
    EXPECT_EQ(seen_while_sending[0].state, models::delivery_sending);
    EXPECT_EQ(seen_while_sending[0].finished_at, 0u);

    const auto kept = state->deliveries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, "tx_page_1");
    EXPECT_EQ(kept[0].kind, models::delivery_text);
    EXPECT_EQ(kept[0].peer_id, bob_fp);
    EXPECT_EQ(kept[0].peer_name, "Боб");
    EXPECT_EQ(kept[0].name, std::string(79, 'x'));
    // The size counts the whole text in bytes, not the preview: 79 + 2 for the letter + 13 = 94.
    EXPECT_EQ(kept[0].size, text.size());
    EXPECT_EQ(kept[0].state, models::delivery_done);
    EXPECT_GT(kept[0].finished_at, 0u);
}

TEST_F(Deliveries, AFailedFileKeepsTheAnswersTextAndAnUnreadableBodyIsNotRecorded) {
    http::Request request;
    request.method = "POST";
    // The body is the file itself, so the target and the name travel in headers. The name is
    // percent-encoded UTF-8 and must be recorded decoded.
    request.headers = {{"X-Target-Id", bob_fp}, {"X-Filename", "%D1%84%D0%BE%D1%82%D0%BE.png"}};
    request.body = std::string(1234, 'z');
    // no id from the page: the node makes one
    auto answer = run_handler(context, ui::recorded<refuses, ui::file_delivery_of>(*state, {}, request));
    EXPECT_EQ(answer.status, 502u);
    auto kept = state->deliveries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].id.starts_with("d_")) << kept[0].id;
    EXPECT_EQ(kept[0].kind, models::delivery_file);
    EXPECT_EQ(kept[0].name, "фото.png");
    EXPECT_EQ(kept[0].size, 1234u);
    EXPECT_EQ(kept[0].state, models::delivery_failed);
    EXPECT_EQ(kept[0].message, "Ошибка TLS/Сети: устройство не ответило вовремя.");

    // Broken JSON, an array instead of an object, and a peer_id of the wrong type. The count stays
    // at 1 because of the file recorded above.
    for (const char* body : {"not json", "[]", R"({"peer_id":1,"text":"x"})"}) {
        run_handler(context, ui::recorded<refuses, ui::text_delivery_of>(*state, {}, json_request(body)));
        EXPECT_EQ(state->deliveries().size(), 1u) << body;
    }
}

TEST(DeliveryList, IsBoundedDroppingFinishedOnesFirstAndAnIdIsKeptOnce) {
    auto state = make_state({.clients = false});
    auto delivery = [](std::string id) {
        models::OutgoingDelivery d;
        d.id = std::move(id);
        d.state = models::delivery_sending;
        return d;
    };
    // Begun first, so it is the oldest entry and would be the first to go if age alone decided.
    state->begin_delivery(delivery("running"));
    // With a limit of N this makes N + 6 entries, so six finished ones must go. If the oldest go
    // first, f0 to f5 are dropped and f6 to f(N+4) stay beside the running one.
    for (std::size_t i = 0; i < models::max_recent_deliveries + 5; ++i) {
        state->begin_delivery(delivery("f" + std::to_string(i)));
        state->end_delivery("f" + std::to_string(i), true, "");
    }
    auto kept = state->deliveries();
    ASSERT_EQ(kept.size(), models::max_recent_deliveries);
    EXPECT_EQ(kept.front().id, "f" + std::to_string(models::max_recent_deliveries + 4)) << "newest first";
    EXPECT_EQ(kept.back().id, "running") << "the running one outlasts older finished ones";
    // the page sends one id again (a retry): one entry, first, running again
    state->begin_delivery(delivery("f10"));
    kept = state->deliveries();
    EXPECT_EQ(kept.front().id, "f10");
    EXPECT_EQ(kept.front().state, models::delivery_sending);
    // Counts by the id member: a second entry under the same id would make this 2.
    EXPECT_EQ(std::ranges::count(kept, std::string("f10"), &models::OutgoingDelivery::id), 1);
    state->end_delivery("unknown", false, "x"); // nothing to close: no change
    EXPECT_EQ(state->deliveries().size(), models::max_recent_deliveries);
}

} // namespace
} // namespace ui_deliveries_test
} // namespace tessaly::test
