// The sending half of the file protocol, driven directly against a fake peer over real pinned TLS: the
// chunk sizes, and what a delivery does when the link drops or the peer refuses.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <deque>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/body.hpp"
#include "p2p/send_media.hpp"
#include "support/certificate.hpp"
#include "support/ui.hpp"

namespace tessaly::test {
namespace p2p_send_test {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;

// Both bounds belong to the larger size: 1,048,575 bytes still go in chunks of 32,768, and one
// byte more moves the file to 131,072. The fixtures below choose their data by these bounds, so a
// change of the table shifts their expected offsets too.
TEST(MediaChunkSize, StepsAtOneAndFifteenMebibytes) {
    EXPECT_EQ(p2p::media_chunk_size(0), 32'768u);
    EXPECT_EQ(p2p::media_chunk_size(1'048'575), 32'768u);
    EXPECT_EQ(p2p::media_chunk_size(1'048'576), 131'072u);
    EXPECT_EQ(p2p::media_chunk_size(15'728'639), 131'072u);
    EXPECT_EQ(p2p::media_chunk_size(15'728'640), 524'288u);
}

// The chunk size that media_chunk_size gives for the 100,000 bytes of RetryFixture. The expected
// offsets and the sizes kept by the peer are computed from it, so it has to match the sender's
// table.
constexpr std::size_t chunk = 32'768;
// The id the delivery is started with. The tests compare it with X-Transfer-Id to tell a transfer
// that goes on under its own id from one that has taken over another's.
constexpr const char* transfer_id = "tx_1700000000_100000";
// Short pauses, so that a test of the retries takes a second or two.
constexpr p2p::RetryPauses quick{20ms, 80ms, 1500ms};

// Repeatable bytes in which a chunk put in the wrong place shows. With i * 131 alone the low byte
// would repeat every 256 bytes, and every chunk would look the same; the i / 7 term stretches the
// period to 1792 bytes, which divides neither 32,768 nor 131,072. At i = 7 the sum is 917 + 1 =
// 918, so the byte is 150.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

// What the sink was told, in order.
struct RecordingSink final : p2p::DeliverySink {
    // Has no lock of its own: the tests read it once run_delivery has returned.
    std::vector<std::string> events;
    std::atomic<bool> cancel{false};
    void resumed(std::uint64_t bytes) override { events.push_back("resumed " + std::to_string(bytes)); }
    void delivered(std::uint64_t bytes) override { events.push_back("delivered " + std::to_string(bytes)); }
    // The pause arrives in whole seconds. Under the 20 ms pauses of `quick` the tests still expect
    // "retrying 1", so the text does not show the real length of a short pause.
    void retrying(std::chrono::seconds pause) override {
        events.push_back("retrying " + std::to_string(pause.count()));
    }
    bool cancelled() const override { return cancel.load(); }
    // Matches by prefix: "retrying" counts the pauses of every length, while "retrying 1" would
    // also count a "retrying 10".
    std::size_t count(std::string_view prefix) const {
        return std::ranges::count_if(events, [&](const std::string& e) { return e.starts_with(prefix); });
    }
};

// A peer that keeps what it is given, as a node does: a chunk at the end of what it holds is appended; one
// elsewhere is refused with 409. The question answers what it holds. `answer` decides, per chunk in order of
// arrival, what happens instead of the normal answer; `asked` the same for questions.
struct KeepingPeer {
    enum class Then {
        answer,
        drop_before_keeping,
        drop_after_keeping,
        keep_half_and_drop,
        forget_and_drop,
        refuse_403
    };
    // Called with the mutex held, so a callback must not lock it again. The index starts at 0 and
    // counts every chunk that arrives, also one sent again or refused with 409: a rule for index 2
    // therefore strikes the third arrival and leaves its repetition, index 3, alone.
    std::function<Then(std::size_t chunk_index)> on_chunk = [](std::size_t) { return Then::answer; };
    // The index includes the question a delivery asks before its first chunk, so a rule meant for
    // the retries has to start at 1.
    std::function<bool(std::size_t question_index)> drop_question = [](std::size_t) { return false; };
    // When false, questions are answered with 404, as by a peer that has no such request.
    bool knows_question = true;
    // Has to be the size of the whole file. Once `held` reaches it the question answers found
    // false, and if it stayed 0 no partial file would ever be reported.
    std::uint64_t total = 0;

    std::mutex mutex;
    std::string held;
    std::size_t chunks_seen = 0;
    std::size_t questions_seen = 0;
    std::string held_id;

    Reply chunk_reply(const Recorded& request) {
        std::lock_guard lock(mutex);
        const auto then = on_chunk(chunks_seen++);
        const std::uint64_t offset = std::stoull(request.header("X-Offset"));
        // The offset is checked before the chosen outcome is applied, so a chunk that does not
        // continue the file gets 409 whatever on_chunk decided, although it has used up an index.
        if (offset != held.size()) return {409, "not the end of the file", "text/plain"};
        held_id = request.header("X-Transfer-Id");
        switch (then) {
        case Then::drop_before_keeping:
            return Reply{.drop = true};
        case Then::drop_after_keeping:
            held += request.body;
            return Reply{.drop = true};
        case Then::keep_half_and_drop:
            // Leaves the end of the file inside a chunk. For the third chunk of RetryFixture,
            // 65,536 bytes grow by 16,384 to 81,920, an offset that is no multiple of the chunk
            // size.
            held += request.body.substr(0, request.body.size() / 2);
            return Reply{.drop = true};
        case Then::forget_and_drop: // it loses what it had acknowledged (a power loss) and the link drops
            // Cuts below what was already acknowledged: at the third chunk 65,536 bytes shrink to
            // 16,384. The chunk that triggers this is not kept either.
            held.resize(chunk / 2);
            return Reply{.drop = true};
        case Then::refuse_403:
            return {403, "", "text/plain"};
        case Then::answer:
            break;
        }
        held += request.body;
        return {200, "", "text/plain"};
    }

    Reply question_reply(const Recorded&) {
        std::lock_guard lock(mutex);
        // The drop comes first, so a peer can be unreachable for some questions whether or not it
        // knows them.
        if (drop_question(questions_seen++)) return Reply{.drop = true};
        if (!knows_question) return {404, "Not Found", "text/plain"};
        // A complete file is no partial file: it is reported like an empty one, which leaves
        // nothing to resume.
        if (held.empty() || held.size() >= total) return {200, R"({"found":false})"};
        std::string digest = "0";
        digest.resize(64, '0'); // the digest is only checked before the first chunk, where nothing is held
        return {200, nlohmann::json{{"found", true},
                                    {"transfer_id", held_id},
                                    {"bytes_held", held.size()},
                                    {"sha256", digest}}
                         .dump()};
    }
};

// Delivers `data` as clip.mp4 to the trusted peer at 127.0.0.2:port, running the context only until the
// delivery is over (the abort's task may stay pending).
std::expected<void, p2p::DeliveryFailure> run_delivery(asio::io_context& context, models::AppState& state,
                                                       const std::string& fingerprint, std::uint16_t port,
                                                       const std::string& data, p2p::DeliverySink& told,
                                                       p2p::RetryPauses pauses) {
    put_peer(state, fingerprint, "Laptop", {"127.0.0.2"}, port, true);
    p2p::OutgoingMedia media{fingerprint, "Laptop",   {"127.0.0.2"}, port,       transfer_id,
                             "clip.mp4",  "clip.mp4", "video/mp4",   data.size()};
    auto source = std::make_shared<http::MemoryBody>(data);
    // The lambda is a coroutine that reaches its captures through the closure object. It is
    // therefore kept in a named variable that outlives the loop below; a temporary closure would
    // be gone at the first suspension.
    auto task = [&]() -> asio::awaitable<std::expected<void, p2p::DeliveryFailure>> {
        co_return co_await p2p::deliver_media(state, test::clients_of(state), media, source, told, pauses);
    };
    auto done = asio::co_spawn(context, task(), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
        // A context that has run out of work stays stopped, and run_one would then return at once
        // without running anything. Restarting before each step keeps the loop able to go on, and
        // the future is looked at after every single handler, so nothing beyond the delivery's end
        // is waited for.
        context.restart();
        context.run_one();
    }
    // Also rethrows an exception that left the coroutine, so it fails the test instead of being
    // lost.
    return done.get();
}

// The peer's handlers refer to `keeper`, which is declared before `peer` and so is destroyed after
// it. Keep that order when adding members.
struct RetryFixture : ::testing::Test {
    asio::io_context context;
    std::shared_ptr<models::AppState> state = make_state({.device_name = "Kitchen"});
    const std::string data = pattern(100'000); // chunks at 0, 32768, 65536, 98304
    // The total has to equal data.size(), or the peer would take the file for complete too early
    // or too late.
    KeepingPeer keeper{.total = 100'000};
    FakePeer peer{[this](const Recorded& r, std::size_t) { return keeper.chunk_reply(r); }};
    RecordingSink sink;

    void SetUp() override {
        peer.answer_questions([this](const Recorded& r) { return keeper.question_reply(r); });
    }

    std::expected<void, p2p::DeliveryFailure> deliver_to(FakePeer& to, p2p::DeliverySink& told,
                                                         p2p::RetryPauses pauses = quick) {
        return run_delivery(context, *state, to.fingerprint(), to.port(), data, told, pauses);
    }
    std::expected<void, p2p::DeliveryFailure> deliver(p2p::RetryPauses pauses = quick) {
        return deliver_to(peer, sink, pauses);
    }

    // Returns a copy taken under the peer's lock, so the result stays valid while handlers go on
    // changing the original.
    std::string held() {
        std::lock_guard lock(keeper.mutex);
        return keeper.held;
    }
};

// Loses the link at the third chunk in three ways, which differ in how much of it the peer has
// kept, and expects the next chunk to start exactly there. The peer's answer to the second
// question is what tells the sender the difference.
TEST_F(RetryFixture, ADroppedLinkIsAskedAgainAndTheDeliveryGoesOnFromWhatThePeerHolds) {
    using Then = KeepingPeer::Then;
    struct Case {
        const char* what;
        Then third_chunk;
        // Half a chunk kept also makes five: from 81,920 on, 18,080 bytes are left, which would
        // fit in one chunk, but the count demands two, as when the rest of the interrupted chunk
        // goes first and the chunk at 98,304 follows. With the whole chunk kept, the offsets are
        // 0, 32,768, 65,536 and 98,304.
        std::size_t chunks_sent; // the whole delivery, the chunk that went twice counted twice
        std::uint64_t resent_from;
    } cases[] = {
        {"lost before the peer kept any of it: sent again whole", Then::drop_before_keeping, 5, 2 * chunk},
        {"half of it kept: the rest is sent from the middle", Then::keep_half_and_drop, 5,
         2 * chunk + chunk / 2},
        {"kept whole, only the answer lost: the next chunk follows", Then::drop_after_keeping, 4, 3 * chunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new state for each case, because the log lines counted below would otherwise add up
        // over the cases.
        state = make_state({.device_name = "Kitchen"});
        KeepingPeer keeping{.total = 100'000};
        // Only the third arrival fails. What is sent after it has index 3 or more and gets the
        // normal answer, so one retry is enough.
        keeping.on_chunk = [&](std::size_t index) { return index == 2 ? c.third_chunk : Then::answer; };
        FakePeer to([&](const Recorded& r, std::size_t) { return keeping.chunk_reply(r); });
        to.answer_questions([&](const Recorded& r) { return keeping.question_reply(r); });
        RecordingSink told;
        const auto result = deliver_to(to, told);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(keeping.held, data) << "byte-identical at the peer";
        const auto chunks = to.requests();
        ASSERT_EQ(chunks.size(), c.chunks_sent);
        // the chunk after the failure starts where the peer stopped, within the chunk still held
        EXPECT_EQ(chunks[3].header("X-Offset"), std::to_string(c.resent_from));
        for (const auto& r : chunks)
            EXPECT_EQ(r.header("X-Transfer-Id"), transfer_id) << "the same transfer goes on";
        // One question before the first chunk and one after the drop. The first names no transfer,
        // since the sender does not yet know under which id a partial file might be held.
        ASSERT_EQ(to.questions().size(), 2u);
        EXPECT_EQ(to.questions()[0].header("X-Transfer-Id"), "<absent>")
            << "a new upload asks about any of its file";
        EXPECT_EQ(to.questions()[1].header("X-Transfer-Id"), transfer_id) << "a retry asks about its own";
        EXPECT_EQ(told.count("retrying 1"), 1u);
        EXPECT_EQ(told.events.back(), "delivered 100000");
        const auto logs = log_messages(*state);
        EXPECT_EQ(std::ranges::count_if(
                      logs, [](const std::string& l) { return l.find("повтор через 1 с") != l.npos; }),
                  1);
        EXPECT_NE(std::ranges::find(logs, "Медиафайл 'clip.mp4' (100000 байт) успешно доставлен на 'Laptop'"),
                  logs.end());
        EXPECT_TRUE(to.aborts().empty()) << "a delivery that succeeds aborts nothing";
    }
}

// Checks how the pause grows and where it stops growing, using whole seconds so that the sink's
// texts tell the pauses apart.
TEST_F(RetryFixture, APeerAwayForSeveralPausesIsWaitedForWithGrowingPauses) {
    keeper.on_chunk = [](std::size_t index) {
        return index == 1 ? KeepingPeer::Then::drop_before_keeping : KeepingPeer::Then::answer;
    };
    // the first question is the one before the delivery; the next three meet a dead link
    keeper.drop_question = [](std::size_t index) { return index >= 1 && index <= 3; };
    const p2p::RetryPauses seconds{1s, 2s, 60s};
    const auto result = deliver(seconds);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(held(), data);
    std::vector<std::string> retries;
    for (const auto& e : sink.events)
        if (e.starts_with("retrying")) retries.push_back(e);
    // The dropped chunk leads to the pause of 1 s; questions 1, 2 and 3 then fail and lead to 2 s
    // each, the bound given above. Question 4 is answered and the delivery goes on. The test thus
    // spends about seven seconds waiting.
    EXPECT_EQ(retries, (std::vector<std::string>{"retrying 1", "retrying 2", "retrying 2", "retrying 2"}));
}

TEST_F(RetryFixture, APeerThatStaysAwayFailsTheDeliveryWhenTheTimeForRetriesIsOver) {
    keeper.on_chunk = [](std::size_t index) {
        return index == 1 ? KeepingPeer::Then::drop_before_keeping : KeepingPeer::Then::answer;
    };
    // Only the question before the delivery is answered. After the second chunk is lost the sender
    // never learns what the peer holds, so the retries can end only with their time.
    keeper.drop_question = [](std::size_t index) { return index >= 1; };
    const auto started = std::chrono::steady_clock::now();
    const auto result = deliver();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, p2p::DeliveryFailure::Kind::network);
    EXPECT_EQ(result.error().status, 502u);
    EXPECT_TRUE(result.error().text.starts_with("Ошибка сети при передаче файла: ")) << result.error().text;
    // The time allowed by `quick` is 1500 ms. The bound is lower because the end need not fall
    // exactly on that limit.
    EXPECT_GE(took, 1s) << "the retries went on for most of their time";
    EXPECT_GT(sink.count("retrying"), 3u);
    // The second chunk was dropped before it was kept and was not sent again, since no question
    // told the sender where to go on.
    EXPECT_EQ(held(), data.substr(0, chunk));
    // the peer is told that the transfer ends (it does not answer: the failure is not delayed for long)
    EXPECT_EQ(peer.aborts().size(), 1u);
}

// The two failures that have to end the delivery at once: a plain refusal, which waiting would not
// change, and a lost link to a peer that answered the first question with 404 and so could not say
// where to resume.
TEST_F(RetryFixture, WhatIsNotALinkFailureIsNeverRetried) {
    struct Case {
        const char* what;
        KeepingPeer::Then second_chunk;
        bool knows_question;
        unsigned status;
    } cases[] = {
        {"a refusal", KeepingPeer::Then::refuse_403, true, 403},
        {"a drop towards a peer that does not know the question", KeepingPeer::Then::drop_before_keeping,
         false, 502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeepingPeer keeper_of_case{.knows_question = c.knows_question, .total = 100'000};
        FakePeer other([&](const Recorded& r, std::size_t) { return keeper_of_case.chunk_reply(r); });
        other.answer_questions([&](const Recorded& r) { return keeper_of_case.question_reply(r); });
        // The abort is answered here, so that the delivery's last message can be recorded and its
        // headers checked.
        other.answer_aborts([](const Recorded&) { return Reply{204, "", "text/plain"}; });
        keeper_of_case.on_chunk = [&](std::size_t index) {
            return index == 1 ? c.second_chunk : KeepingPeer::Then::answer;
        };
        RecordingSink told;
        const auto result = deliver_to(other, told);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().status, c.status) << result.error().text;
        // The first chunk and the failing one: no third request means that nothing was sent again.
        EXPECT_EQ(other.requests().size(), 2u);
        EXPECT_EQ(other.questions().size(), 1u) << "never asked again";
        EXPECT_EQ(told.count("retrying"), 0u);
        // the peer holds the first chunk: it is told the transfer ends, on the delivery's own terms
        const auto aborts = other.aborts();
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_EQ(aborts[0].method, "POST");
        EXPECT_EQ(aborts[0].header("X-Transfer-Id"), transfer_id);
        EXPECT_EQ(aborts[0].header("X-Sender"), "Kitchen");
        EXPECT_TRUE(aborts[0].body.empty());
    }
}

// At the drop the first two chunks are acknowledged, so the sender's window starts at 65,536,
// while the peer is cut back to 16,384. The delivery must report the gap and not send from an
// offset the peer would answer with 409.
TEST_F(RetryFixture, APeerThatHoldsLessThanTheWindowStartFailsWithAClearText) {
    keeper.on_chunk = [](std::size_t index) {
        return index == 2 ? KeepingPeer::Then::forget_and_drop : KeepingPeer::Then::answer;
    };
    const auto result = deliver();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 502u);
    EXPECT_EQ(
        result.error().text,
        "Получатель хранит 16384 байт, а доставка может продолжить только с 65536: отправьте файл заново");
}

TEST_F(RetryFixture, ACancelDuringAPauseEndsTheDeliveryAtOnce) {
    keeper.on_chunk = [](std::size_t index) {
        return index == 1 ? KeepingPeer::Then::drop_before_keeping : KeepingPeer::Then::answer;
    };
    // Wraps the recording sink to set the cancel flag from inside retrying(), which places the
    // cancellation at the pause without a second thread or a timer.
    struct CancellingSink final : p2p::DeliverySink {
        RecordingSink& inner;
        explicit CancellingSink(RecordingSink& inner) : inner(inner) {}
        void resumed(std::uint64_t b) override { inner.resumed(b); }
        void delivered(std::uint64_t b) override { inner.delivered(b); }
        void retrying(std::chrono::seconds p) override {
            inner.retrying(p);
            inner.cancel = true; // the user presses «Отменить» while the delivery waits
        }
        bool cancelled() const override { return inner.cancelled(); }
    } cancelling(sink);
    const auto started = std::chrono::steady_clock::now();
    // Pauses of a minute make the time limit below meaningful: a delivery that slept through its
    // pause could not end within 10 s.
    const auto result = deliver_to(peer, cancelling, p2p::RetryPauses{60s, 60s, 120s});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, p2p::DeliveryFailure::Kind::cancelled);
    EXPECT_EQ(result.error().text, "Отправка файла отменена");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not after the pause";
    // Just the question before the delivery. A second one would mean that the sender turned to the
    // peer again after the cancellation.
    EXPECT_EQ(peer.questions().size(), 1u);
}

// Runs the same upload twice against a peer that offers a matching partial file under another id.
// The only difference is whether a SendingTransfer for that peer and id exists at the time.
TEST_F(RetryFixture, AnUploadIsNotOfferedThePartialFileThatAnotherDeliveryOfItIsStillSending) {
    // the peer holds the first 40,000 bytes of this file under another transfer's id
    const std::string other_id = "tx_1700000000_100000_2";
    // 40,000 is no multiple of 32,768, so a first chunk at that offset can come only from the
    // offer and not from the usual steps.
    const std::string prefix = data.substr(0, 40'000);
    // Replaces the handler installed by SetUp with one constant offer. Its digest is the real one
    // of the prefix, because the sender checks it before the first chunk.
    peer.answer_questions([&](const Recorded&) {
        return Reply{200, nlohmann::json{{"found", true},
                                         {"transfer_id", other_id},
                                         {"bytes_held", prefix.size()},
                                         {"sha256", sha256_hex(prefix)}}
                              .dump()};
    });
    keeper.held = prefix;
    keeper.held_id = other_id;
    struct Case {
        const char* what;
        bool other_still_sending;
        std::string first_offset;
        std::string first_id;
    } cases[] = {
        {"an interrupted delivery's file is taken up", false, "40000", other_id},
        {"one still being sent by another delivery is not: afresh, under its own id", true, "0", transfer_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<p2p::SendingTransfer> other;
        // Marks the other id as being sent to this peer for as long as the object lives, here
        // until the end of the loop's turn and so throughout the delivery.
        if (c.other_still_sending) other.emplace(peer.fingerprint(), other_id);
        {
            std::lock_guard lock(keeper.mutex);
            // The peer accepts only a chunk that starts at the end of what it holds. For the case
            // that starts at 0 it must hold nothing, or the first chunk would be refused with 409.
            keeper.held = c.other_still_sending ? std::string() : prefix; // a fresh file starts at 0
        }
        // The same peer serves both cases and its list of requests keeps growing, so the first
        // chunk of this delivery is found by the count taken before it.
        const auto before = peer.requests().size();
        RecordingSink told;
        const auto result = deliver_to(peer, told);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        const auto chunks = peer.requests();
        ASSERT_GT(chunks.size(), before);
        EXPECT_EQ(chunks[before].header("X-Offset"), c.first_offset);
        EXPECT_EQ(chunks[before].header("X-Transfer-Id"), c.first_id);
        EXPECT_EQ(held(), data);
    }
}

// A peer that reads the requests of a connection in order, as a node's listener does, and holds the answers
// as a test tells it: the answer to one chunk may wait until the next chunk has arrived. Whenever as many
// chunks await their answers as the sender may have in flight, it looks whether a further one comes anyway.
class InOrderPeer {
  public:
    // Chunk indices count arrivals from 0 over all connections. Several settings can name the same
    // chunk, as where one is both refused and answered late.
    struct Options {
        std::optional<std::string> announce; // X-Chunks-In-Flight on its answers to chunks
        std::size_t window = 1;              // what the sender may have unanswered at once, announced so
        std::size_t hold = no_chunk;         // this chunk is answered only once the next one has arrived
        std::size_t refuse = no_chunk;       // answered 507 and not kept
        std::size_t drop_after = no_chunk;   // once this chunk is kept, the connection drops unanswered
    };
    // The largest value of the type, which no chunk index reaches: a setting left at it never
    // applies.
    static constexpr std::size_t no_chunk = ~std::size_t{0};

    // What it saw of each chunk, in order of arrival.
    struct Seen {
        std::size_t connection;
        std::uint64_t offset;
        std::size_t unanswered; // chunks that awaited their answers when it came
    };

    // Port 0 lets the system pick a free port, which port() reads back. The members are
    // initialised in the order of their declaration, so the context and the certificate exist
    // before the acceptor and the TLS setup that need them.
    InOrderPeer(Options options, std::uint64_t total)
        : options_(std::move(options)), total_(total),
          certificate_(TestCertificate::make({.common_name = "in-order-peer"})),
          tls_(asio::ssl::context::tls_server),
          acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0)) {
        SSL_CTX_use_certificate(tls_.native_handle(), certificate_.cert.get());
        SSL_CTX_use_PrivateKey(tls_.native_handle(), certificate_.key.get());
        // Has to be queued before the thread starts: run() returns at once when the context has no
        // work.
        asio::co_spawn(context_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    ~InOrderPeer() {
        // The accept loop never runs out of work by itself, so without the stop run() would not
        // return and the join would hang.
        context_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const std::string& fingerprint() const { return certificate_.fingerprint; }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::string held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    // Times a chunk came while the sender had all it may have unanswered already.
    std::size_t beyond_window() const { return beyond_window_; }
    // Times the chunk after a held answer did not come (the sender waited for that answer first).
    std::size_t next_never_came() const { return next_never_came_; }

  private:
    using Stream = asio::ssl::stream<tcp::socket>;
    using Message = beast::http::request<beast::http::string_body>;

    asio::awaitable<void> accept_loop() {
        for (std::size_t connection = 1;; ++connection) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each connection gets its own coroutine, so the loop is ready for the connection a
            // sender opens after a drop.
            asio::co_spawn(context_, session(std::move(socket), connection), asio::detached);
        }
    }

    // Whether bytes of a further request arrive within `limit`.
    static asio::awaitable<bool> more_within(Stream& stream, const beast::flat_buffer& buffer,
                                             std::chrono::milliseconds limit) {
        // Bytes that have arrived can be in three places: in the buffer, read along with the
        // previous request; decrypted inside the TLS layer; or still in the socket. Looking at the
        // socket alone would miss a chunk that has already been taken out of it.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            char byte = 0;
            // Peeking leaves the byte for the TLS layer, whose stream would be broken by a missing
            // one, and MSG_DONTWAIT keeps the call from blocking the thread. A closed connection
            // gives 0 and an empty one -1, and neither counts as more data.
            const auto waiting =
                ::recv(stream.next_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (buffer.size() > 0 || SSL_pending(stream.native_handle()) > 0 || waiting > 0) co_return true;
            if (std::chrono::steady_clock::now() >= until) co_return false;
            // Waits on a timer between the looks, so the context's thread stays free for the other
            // coroutines.
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // Returns false when the answer could not be written, which tells the session to end.
    static asio::awaitable<bool> answer(Stream& stream, unsigned status, std::string body,
                                        const std::optional<std::string>& announce) {
        beast::http::response<beast::http::string_body> message{beast::http::status(status), 11};
        message.set(beast::http::field::content_type, "text/plain");
        if (announce) message.set("X-Chunks-In-Flight", *announce);
        message.body() = std::move(body);
        message.keep_alive(true);
        // Sets Content-Length from the body, so it has to come after the body is filled. The
        // sender needs the length to find the end of an answer on a connection that stays open.
        message.prepare_payload();
        auto [ec, n] =
            co_await beast::http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> session(tcp::socket socket, std::size_t connection) {
        Stream stream(std::move(socket), tls_);
        auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
        if (handshake) co_return;
        // Lives as long as the connection: one read may bring the start of the next request too,
        // and a buffer made anew for each request would lose those bytes.
        beast::flat_buffer buffer;
        std::deque<unsigned> unanswered; // the statuses of the chunks read and not yet answered
        for (;;) {
            beast::http::request_parser<beast::http::string_body> parser;
            // 16 MiB, far above the 131,072 bytes of a chunk in these tests.
            parser.body_limit(std::uint64_t(1) << 24);
            auto [read_error, read] =
                co_await beast::http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (read_error) co_return;
            Message request = parser.release();
            if (request.target() != "/p2p/media") {
                // the question about a partial file, or the abort
                if (!co_await answer(stream, 200, question_answer(), std::nullopt)) co_return;
                continue;
            }
            std::size_t index = 0;
            unsigned status = 200;
            {
                std::lock_guard lock(mutex_);
                index = chunks_++;
                const std::uint64_t offset = std::stoull(std::string(request["X-Offset"]));
                // Recorded before this chunk's own status is queued, so `unanswered` counts the
                // earlier chunks only.
                seen_.push_back(Seen{connection, offset, unanswered.size()});
                // The order matters: a chunk behind a refused one gets 409, because the refused
                // one was not kept and the file ends earlier than the new offset.
                if (offset != held_.size())
                    status = 409; // it does not continue the file
                else if (index == options_.refuse)
                    status = 507;
                else
                    held_ += request.body();
                held_id_ = std::string(request["X-Transfer-Id"]);
            }
            unanswered.push_back(status);
            // Leaves with the statuses still queued. The stream goes with the coroutine and the
            // connection closes, so the sender cannot tell from it which chunks were kept.
            if (index == options_.drop_after) co_return;
            if (index == options_.hold) {
                // When more bytes come, the loop goes back to read them with this chunk still
                // unanswered, and both answers are written after the next one. When none come
                // within a second, the sender is waiting for this answer, so that is counted and
                // the answer goes out after all.
                if (co_await more_within(stream, buffer, 1s)) continue;
                ++next_never_came_;
            }
            // Looks for a further chunk only when the window is full. With a window of 1 this
            // costs up to 100 ms at every chunk; with 2 it happens once a held chunk has been
            // joined by its successor.
            if (unanswered.size() >= options_.window && co_await more_within(stream, buffer, 100ms))
                ++beyond_window_;
            // Answers go out in the order in which the chunks came, since on an HTTP/1.1
            // connection only the order tells which request an answer belongs to.
            for (; !unanswered.empty(); unanswered.pop_front()) {
                const unsigned code = unanswered.front();
                if (!co_await answer(stream, code, code == 507 ? "нет места" : "", options_.announce))
                    co_return;
            }
        }
    }

    std::string question_answer() {
        std::lock_guard lock(mutex_);
        if (held_.empty() || held_.size() >= total_) return R"({"found":false})";
        return nlohmann::json{{"found", true},
                              {"transfer_id", held_id_},
                              {"bytes_held", held_.size()},
                              {"sha256", std::string(64, '0')}} // looked at only before the first chunk
            .dump();
    }

    const Options options_;
    const std::uint64_t total_;
    TestCertificate certificate_;
    asio::io_context context_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    // The context's thread fills the members below while the test's thread reads copies through
    // seen() and held().
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::string held_;
    std::string held_id_;
    std::size_t chunks_ = 0;
    // Both counters are read by the test without the mutex, hence atomic.
    std::atomic<std::size_t> beyond_window_{0};
    std::atomic<std::size_t> next_never_came_{0};
};

// A file of eight chunks of 128 KiB: large enough for a connection of its own.
struct PipelineFixture : ::testing::Test {
    static constexpr std::size_t chunk_of_file = 131'072;
    asio::io_context context;
    std::shared_ptr<models::AppState> state = make_state({.device_name = "Kitchen"});
    // Exactly 1,048,576 bytes, the smallest size that is sent in chunks of 131,072. One byte less
    // would go in chunks of 32,768, and the offsets and counts below would no longer fit.
    const std::string data = pattern(8 * chunk_of_file);
    RecordingSink sink;

    std::expected<void, p2p::DeliveryFailure> deliver_to(InOrderPeer& to, RecordingSink& told) {
        return run_delivery(context, *state, to.fingerprint(), to.port(), data, told, quick);
    }
};

TEST_F(PipelineFixture, ThePeersAnswersDecideHowManyChunksAwaitTheirAnswersAtOnce) {
    struct Case {
        const char* what;
        std::optional<std::string> announce;
        // The window the sender is expected to use, which is also the peer's limit. It differs
        // from the announcement where that is absent, unusable or, as with "7", more than the
        // sender takes.
        std::size_t window;
    } cases[] = {
        {"a node of the original protocol says nothing: one at a time", std::nullopt, 1},
        {"one", "1", 1},
        {"zero is no window", "0", 1},
        {"not a number", "two", 1},
        {"two", "2", 2},
        {"more than the sender takes: its own bound", "7", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state = make_state({.device_name = "Kitchen"});
        RecordingSink told;
        // the second chunk is answered only once the third has come, if it comes
        InOrderPeer peer({.announce = c.announce, .window = c.window, .hold = 1}, data.size());
        const auto result = deliver_to(peer, told);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(peer.held(), data) << "byte-identical, in order";
        EXPECT_EQ(peer.beyond_window(), 0u) << "never more chunks unanswered than the window";
        // With a window of 1 the third chunk cannot come before the second is answered, so the
        // peer's one-second wait runs out exactly once. With 2 it comes during the wait.
        EXPECT_EQ(peer.next_never_came(), c.window == 1 ? 1u : 0u)
            << "the third chunk goes before the second is answered only in a window of two";
        const auto seen = peer.seen();
        ASSERT_EQ(seen.size(), 8u);
        std::size_t most_unanswered = 0;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].offset, i * chunk_of_file);
            EXPECT_EQ(seen[i].connection, seen[0].connection) << "all on the delivery's one connection";
            // The chunk itself is added to those before it: in a window of two, the third chunk
            // arrives with one unanswered, which makes 2.
            most_unanswered = std::max(most_unanswered, seen[i].unanswered + 1);
        }
        EXPECT_EQ(most_unanswered, c.window);
        EXPECT_EQ(told.events.back(), "delivered 1048576");
        EXPECT_EQ(told.count("delivered"), 8u) << "each chunk counted once, when its own answer came";
    }
}

TEST_F(PipelineFixture, ARefusedChunkIsTheFailureAndTheOneWrittenBehindItIsNotCounted) {
    // the fourth chunk is refused, and answered only once the fifth has come
    InOrderPeer peer({.announce = "2", .window = 2, .hold = 3, .refuse = 3}, data.size());
    const auto result = deliver_to(peer, sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, p2p::DeliveryFailure::Kind::refused);
    EXPECT_EQ(result.error().status, 507u);
    EXPECT_TRUE(result.error().text.starts_with("Узел отклонил чанк (код 507")) << result.error().text;
    EXPECT_NE(result.error().text.find("нет места"), std::string::npos) << result.error().text;
    EXPECT_EQ(peer.held(), data.substr(0, 3 * chunk_of_file));
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 5u) << "the chunk behind the refused one was on its way";
    EXPECT_EQ(seen[4].unanswered, 1u);
    // 393,216 bytes: the three chunks that were accepted, without the refused one or the one
    // already written behind it.
    EXPECT_EQ(sink.events.back(), "delivered " + std::to_string(3 * chunk_of_file));
}

TEST_F(PipelineFixture, ADroppedLinkWithTwoChunksUnansweredGoesOnFromWhatThePeerHolds) {
    // the third and fourth chunks are kept, then the link drops before either is answered
    InOrderPeer peer({.announce = "2", .window = 2, .hold = 2, .drop_after = 3}, data.size());
    const auto result = deliver_to(peer, sink);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(peer.held(), data);
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 8u) << "nothing sent twice: the peer held both unanswered chunks";
    EXPECT_EQ(peer.next_never_came(), 0u);
    EXPECT_EQ(seen[3].unanswered, 1u);
    // The fifth chunk starts right after the two whose answers were lost, so the sender has taken
    // the peer's count over its own.
    EXPECT_EQ(seen[4].offset, 4 * chunk_of_file);
    EXPECT_NE(seen[4].connection, seen[3].connection) << "on a new connection";
    EXPECT_EQ(sink.count("retrying"), 1u);
    std::uint64_t last = 0;
    for (const auto& e : sink.events) {
        if (!e.starts_with("delivered ")) continue;
        // Skips the ten characters of "delivered " to read the number. Other events, such as the
        // pause, are passed over above.
        const std::uint64_t bytes = std::stoull(e.substr(10));
        EXPECT_GE(bytes, last) << "the progress never goes back";
        last = bytes;
    }
    EXPECT_EQ(last, data.size());
}

} // namespace
} // namespace p2p_send_test
} // namespace tessaly::test
