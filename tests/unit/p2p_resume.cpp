// The question about partial files (/p2p/media-resume), the hash state kept beside each partial file, and
// the removal of partial files nobody has touched for a week.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "http/body.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partial_state.hpp"
#include "p2p/partials.hpp"
#include "support/p2p.hpp"

namespace tessaly::p2p {
namespace p2p_resume_test {
namespace {

namespace fs = std::filesystem;
using test::Headers;

using test::chunk;
using test::pattern;
using test::sha256_hex;

Headers question(const std::string& filename, const std::string& total, const std::string& sender = "Alice") {
    return {{"X-Sender", sender}, {"X-Filename", filename}, {"X-Total-Size", total}};
}

// Both helpers hand over the fixture's current state, so a test that replaces state midway asks
// the new one from then on. Neither presents a client certificate.
class P2pResume : public test::ReceivingNode {
  protected:
    http::Response ask(Headers headers, std::string remote = "10.0.0.7") {
        return test::call(p2p_media_resume, *state,
                          test::make_request("POST", std::move(headers), {}, remote));
    }
    // The answer's document; found false when the status is not 200.
    nlohmann::json answer_of(Headers headers, std::string remote = "10.0.0.7") {
        const auto answer = ask(std::move(headers), std::move(remote));
        // A failed EXPECT does not leave the function, so a refusal's plain text still reaches the
        // parser. With exceptions switched off, the parser gives a discarded value instead of
        // throwing.
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return nlohmann::json::parse(answer.body, nullptr, false);
    }
};

// Compared with whole answers, so a reply without an offer must carry no other member, such as a
// size or digest.
const nlohmann::json none = {{"found", false}};

TEST_F(P2pResume, AnswersOnlyTheAskingSendersMatchingPartialFile) {
    const std::string data = pattern(300);
    ASSERT_EQ(send(chunk("t1", "doc.txt", 0, 300), data.substr(0, 100)).status, 200u);
    ASSERT_EQ(send(chunk("t1", "doc.txt", 100, 300), data.substr(100, 70)).status, 200u);
    const nlohmann::json held = {{"found", true},
                                 {"transfer_id", "t1"},
                                 {"bytes_held", 170},
                                 {"sha256", sha256_hex(data.substr(0, 170))}};
    struct Case {
        const char* what;
        Headers headers;
        const char* remote;
        nlohmann::json expected;
    };
    // The first two rows ask the same thing in two spellings: %64 decodes to 'd', and +300 is read
    // as 300. Each later row changes or drops one part, and a single mismatch is enough for no
    // offer.
    const Case cases[] = {
        {"the same sender, name and total", question("doc.txt", "300"), "10.0.0.7", held},
        {"the name as the chunks carry it, encoded", question("%64oc.txt", "+300"), "10.0.0.7", held},
        {"another sender name from that address", question("doc.txt", "300", "Bob"), "10.0.0.7", none},
        {"the same name from another address", question("doc.txt", "300"), "10.0.0.8", none},
        {"another total", question("doc.txt", "301"), "10.0.0.7", none},
        {"another file name", question("doc2.txt", "300"), "10.0.0.7", none},
        {"without a file name (file.bin)",
         {{"X-Sender", "Alice"}, {"X-Total-Size", "300"}},
         "10.0.0.7",
         none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer_of(c.headers, c.remote), c.expected) << c.what;

    // A name too long for the file system was cut for the partial file: the question is cut alike.
    const std::string long_name = std::string(300, 'n') + ".mkv";
    ASSERT_EQ(send(chunk("t3", long_name, 0, 300), data.substr(0, 30)).status, 200u);
    EXPECT_EQ(answer_of(question(long_name, "300"))["bytes_held"], 30);

    // The newest of two matching partial files is offered.
    ASSERT_EQ(send(chunk("t2", "doc.txt", 0, 300), data.substr(0, 40)).status, 200u);
    // Both files are written within moments of each other. Five seconds ahead makes t2 the newest
    // for certain, although it holds fewer bytes (40 against 170).
    const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
    fs::last_write_time("received_media/.part_t2_doc.txt", later);
    EXPECT_EQ(answer_of(question("doc.txt", "300"))["transfer_id"], "t2");
}

TEST_F(P2pResume, BadQuestionsGetAClearErrorAndChangeNothing) {
    ASSERT_EQ(send(chunk("t1", "doc.txt", 0, 300), pattern(100)).status, 200u);
    // Sizes are listed with the names, so a file that grew or was cut is noticed too. The set
    // makes the order of the directory walk irrelevant.
    const auto listing = [] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator("received_media"))
            names.insert(entry.path().filename().string() + ":" +
                         std::to_string(fs::file_size(entry.path())));
        return names;
    };
    const auto before = listing();
    struct Case {
        const char* what;
        Headers headers;
        unsigned status;
        std::string body;
    };
    const std::string bad_total = "Неверный X-Total-Size: нужен размер файла в байтах";
    const std::string bad_id = "Неверный X-Transfer-Id: после очистки он стал бы другим";
    auto with_id = [](Headers headers, std::string id) {
        headers.emplace_back("X-Transfer-Id", std::move(id));
        return headers;
    };
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds, and 65
    // characters are one more than an id may have. t%31 decodes to t1, a transfer that exists, yet
    // it is refused rather than answered for t1. The 299 row is well formed and gets 409, because
    // t1 was begun with 300.
    const Case cases[] = {
        {"no total", {{"X-Sender", "Alice"}, {"X-Filename", "doc.txt"}}, 400, bad_total},
        {"an empty total", question("doc.txt", ""), 400, bad_total},
        {"a negative total", question("doc.txt", "-300"), 400, bad_total},
        {"a total with a unit", question("doc.txt", "300B"), 400, bad_total},
        {"a total beyond 64 bits", question("doc.txt", "18446744073709551616"), 400, bad_total},
        {"an id that cleans to another", with_id(question("doc.txt", "300"), "../t1"), 400, bad_id},
        {"an id that decodes to another", with_id(question("doc.txt", "300"), "t%31"), 400, bad_id},
        {"an empty id", with_id(question("doc.txt", "300"), ""), 400, bad_id},
        {"an id longer than names made from it may be",
         with_id(question("doc.txt", "300"), std::string(65, 't')), 400,
         "Слишком длинный X-Transfer-Id: не больше 64 байт"},
        {"a total that does not match the transfer's", with_id(question("doc.txt", "299"), "t1"), 409,
         "У незавершённого файла этой передачи другой размер: 300"},
    };
    for (const auto& c : cases) {
        const auto answer = ask(c.headers);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.body) << c.what;
    }
    EXPECT_EQ(listing(), before);
    // the transfer named, with its total: it is offered
    EXPECT_EQ(answer_of(with_id(question("doc.txt", "300"), "t1"))["bytes_held"], 100);
    // A named transfer narrows the search: t9 has no partial file, and t1 is not offered in its
    // place although name and total match.
    EXPECT_EQ(answer_of(with_id(question("doc.txt", "300"), "t9")), none);
}

// A chunk body that hands out one piece, then waits until opened and breaks off.
class GatedBody final : public http::BodySource {
  public:
    explicit GatedBody(std::string piece) : piece_(std::move(piece)) {}
    // The first call hands over the whole piece whatever size was asked for, as a view into
    // piece_, so the body must outlive its use. The second suspends until open() and then reports
    // a broken connection, which lets a test look at a half-written chunk.
    boost::asio::awaitable<std::expected<std::string_view, http::BodyBroken>> read(std::size_t) override {
        if (!given_) {
            given_ = true;
            co_return std::string_view(piece_);
        }
        if (!gate_) gate_.emplace(co_await boost::asio::this_coro::executor);
        gate_->expires_at(boost::asio::steady_timer::time_point::max());
        // Set once the timer is in place and just before the coroutine suspends. A loop that stops
        // on waiting() therefore finds a timer that open() can cancel.
        waiting_ = true;
        // open() may have come first, and then there is nothing to wait for. as_tuple hands the
        // cancellation back as a value; without it the cancelled wait would throw out of read()
        // and the broken body would never be reported.
        if (!open_) co_await gate_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return std::unexpected(http::BodyBroken{"connection lost"});
    }
    bool complete() const override { return false; }
    bool waiting() const { return waiting_; }
    void open() {
        open_ = true;
        if (gate_) gate_->cancel();
    }

  private:
    std::string piece_;
    bool given_ = false, open_ = false, waiting_ = false;
    std::optional<boost::asio::steady_timer> gate_;
};

TEST_F(P2pResume, AFileBeingWrittenIsNotDigestedAndItsTransferShowsFromTheHeldBytes) {
    const std::string data = pattern(300);
    ASSERT_EQ(send(chunk("t1", "doc.txt", 0, 300), data.substr(0, 100)).status, 200u);
    ASSERT_EQ(answer_of(question("doc.txt", "300"))["bytes_held"], 100); // the offer the next chunk takes

    auto body = std::make_shared<GatedBody>(data.substr(100, 50));
    auto request = test::make_request("POST", chunk("t1", "doc.txt", 100, 300));
    request.body_source = body;
    request.content_length = 100;
    std::optional<http::Response> chunk_answer;
    auto& io = test::test_io();
    // The handler advances only while the loops below drive io, so the test can stop it halfway.
    // The callback fills chunk_answer, which doubles as the sign that the handler is done.
    boost::asio::co_spawn(
        io, p2p_receive_media(*state, request),
        [&](std::exception_ptr, http::Response response) { chunk_answer = std::move(response); });
    // An io_context that ran out of work stays stopped, and run_one() would return at once without
    // running anything. restart() clears that, here and again before the second loop.
    io.restart();
    while (!body->waiting())
        io.run_one(); // the chunk's first piece is written, the rest has not come

    const auto busy = ask(question("doc.txt", "300"));
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(busy.body, "Этот незавершённый файл сейчас записывается");
    ASSERT_FALSE(chunk_answer.has_value());
    // the incoming record of the resumed transfer starts at the bytes held, marked as resumed
    const auto resumed = record("in_t1");
    ASSERT_TRUE(resumed.has_value());
    // The 50 bytes already taken from the body are not in this count: it shows the 100 held before
    // the chunk.
    EXPECT_EQ(resumed->transferred_bytes, 100u);
    EXPECT_EQ(resumed->resumed_from, std::optional<std::uint64_t>(100));

    body->open(); // the chunk breaks off: cut back to 100
    io.restart();
    while (!chunk_answer)
        io.run_one();
    EXPECT_EQ(chunk_answer->status, 400u);
    // The digest must match the first 100 bytes again. A hash state that had kept the 50 bytes cut
    // off would give another one.
    EXPECT_EQ(answer_of(question("doc.txt", "300"))["sha256"], sha256_hex(data.substr(0, 100)));
}

// A file held for settling (another question's check, the flush after an abort that a dropped link delayed)
// is no other transfer's: the owner's question, and then its next chunk, wait for the moment it takes.
TEST_F(P2pResume, AQuestionAndAChunkWaitForAFileBeingSettledInsteadOfBeingRefused) {
    const std::string data = pattern(300);
    ASSERT_EQ(send(chunk("t1", "doc.txt", 0, 300), data.substr(0, 100)).status, 200u);
    const std::string partial = "received_media/.part_t1_doc.txt";
    // the request's answer when the file is held while it arrives and let go 200 ms later
    const auto while_held = [&](auto handler, const http::Request& request) {
        EXPECT_TRUE(partials().hold_for_settling(partial));
        auto& io = test::test_io();
        std::optional<http::Response> answer;
        boost::asio::co_spawn(io, handler(*state, request),
                              [&](std::exception_ptr, http::Response r) { answer = std::move(r); });
        boost::asio::steady_timer settled(io, std::chrono::milliseconds(200));
        bool released = false;
        settled.async_wait([&](boost::system::error_code) {
            released = true;
            EXPECT_FALSE(answer.has_value()) << "answered while the file was held";
            partials().end_settling(partial);
        });
        io.restart();
        while (!answer || !released)
            io.run_one();
        return *answer;
    };
    const auto offer =
        while_held(p2p_media_resume, test::make_request("POST", question("doc.txt", "300"), {}, "10.0.0.7"));
    EXPECT_EQ(offer.status, 200u) << offer.body;
    EXPECT_EQ(nlohmann::json::parse(offer.body, nullptr, false)["bytes_held"], 100);
    const auto taken =
        while_held(p2p_receive_media, test::make_request("POST", chunk("t1", "doc.txt", 100, 300),
                                                         data.substr(100, 50), "10.0.0.7"));
    EXPECT_EQ(taken.status, 200u) << taken.body;
    EXPECT_EQ(fs::file_size(partial), 150u);
}

// Nothing held: the question and every chunk go on at once, without a single step of the wait (a step in
// each chunk's way cost a delivery 20 ms per chunk, eight times its transfer time). The held file's wait is
// the test above.
TEST_F(P2pResume, NothingBeingSettledMeansNoWait) {
    const std::string data = pattern(400);
    const auto before = settle_pauses_taken();
    ASSERT_EQ(send(chunk("t1", "doc.txt", 0, 400), data.substr(0, 100)).status, 200u);
    const auto offer = ask(question("doc.txt", "400"));
    EXPECT_EQ(offer.status, 200u) << offer.body;
    for (std::size_t at = 100; at < 400; at += 100)
        ASSERT_EQ(send(chunk("t1", "doc.txt", at, 400), data.substr(at, 100)).status, 200u);
    EXPECT_EQ(settle_pauses_taken(), before);
}

TEST_F(P2pResume, TheHashStateFollowsAppendsAndGoesWithAnyOtherWrite) {
    const std::string data = pattern(300);
    const std::string other = pattern(300, 11);
    // chunks appended: the digest covers exactly the bytes held
    ASSERT_EQ(send(chunk("t1", "a.bin", 0, 300), data.substr(0, 64)).status, 200u);
    // The sizes walk across SHA-256's 64-byte block: 64 bytes fill one exactly, the next single
    // byte stays buffered, and 195 = 3 * 64 + 3 leaves three buffered. The state saved between
    // chunks has to carry that remainder.
    ASSERT_EQ(send(chunk("t1", "a.bin", 64, 300), data.substr(64, 1)).status, 200u);
    ASSERT_EQ(send(chunk("t1", "a.bin", 65, 300), data.substr(65, 130)).status, 200u);
    EXPECT_EQ(answer_of(question("a.bin", "300"))["sha256"], sha256_hex(data.substr(0, 195)));

    // a restart at offset 0 (after the owner went quiet, under an id that cleans alike): the old state goes
    ASSERT_EQ(send(chunk("t1", "b.bin", 0, 300), data.substr(0, 50)).status, 200u);
    test::use_fixed_clock(test::start_secs + 120);
    // t%31 cleans to t1, so this writes to the same partial file. The answer gives the id as this
    // chunk carried it, and a digest of the 20 new bytes without the 50 before them.
    ASSERT_EQ(send(chunk("t%31", "b.bin", 0, 300), other.substr(0, 20)).status, 200u);
    EXPECT_EQ(answer_of(question("b.bin", "300")),
              (nlohmann::json{{"found", true},
                              {"transfer_id", "t%31"},
                              {"bytes_held", 20},
                              {"sha256", sha256_hex(other.substr(0, 20))}}));

    // another sender continuing the partial file once its owner went quiet: no state covers it any more
    ASSERT_EQ(send(chunk("t3", "c.bin", 0, 300), data.substr(0, 30)).status, 200u);
    test::use_fixed_clock(test::start_secs + 240);
    // Mallory's 30 bytes follow Alice's 30 in one file, so it belongs to neither sender alone. The
    // chunk is accepted, but the record is removed and both get no offer.
    ASSERT_EQ(send(chunk("t3", "c.bin", 30, 300, "Mallory"), data.substr(30, 30), "10.0.0.9").status, 200u);
    EXPECT_EQ(answer_of(question("c.bin", "300")), none);
    EXPECT_EQ(answer_of(question("c.bin", "300", "Mallory"), "10.0.0.9"), none);
    EXPECT_FALSE(fs::exists("received_media/.resume_t3_c.bin"));

    // a partial file changed behind the record's back is never offered
    ::truncate("received_media/.part_t1_a.bin", 100);
    // The record was made for 64 + 1 + 130 = 195 bytes while the file now has 100. With the two at
    // odds there is no offer.
    EXPECT_EQ(answer_of(question("a.bin", "300")), none);

    // the last chunk completes the file: nothing left to offer, the record goes with the partial file
    ASSERT_EQ(send(chunk("t%31", "b.bin", 20, 300), other.substr(20)).status, 200u);
    EXPECT_FALSE(fs::exists("received_media/.resume_t1_b.bin"));
    EXPECT_EQ(answer_of(question("b.bin", "300")), none);
}

TEST_F(P2pResume, ACertifiedSenderIsKnownByItsCertificateAndTheStrictModeAnswersOnlyTrustedOnes) {
    const std::string alice = test::peer_fingerprint;
    const std::string mallory(64, 'e');
    auto certified = [&](auto handler, Headers headers, std::string body, const char* remote,
                         const std::string& fingerprint) {
        return test::call(
            handler, *state,
            test::make_request("POST", std::move(headers), std::move(body), remote, fingerprint));
    };
    ASSERT_EQ(
        certified(p2p_receive_media, chunk("t1", "doc.txt", 0, 300), pattern(90), "10.0.0.7", alice).status,
        200u);
    const auto asked = [&](const char* remote, const std::string& fingerprint, const char* name = "Alice") {
        const auto answer =
            certified(p2p_media_resume, question("doc.txt", "300", name), {}, remote, fingerprint);
        return answer.status == 200 ? nlohmann::json::parse(answer.body) : nlohmann::json(answer.status);
    };
    EXPECT_EQ(asked("10.0.0.7", alice)["bytes_held"], 90);
    // from another address while its transfer is live, the chunks would be refused: so is the offer
    EXPECT_EQ(asked("10.0.0.42", alice), none);
    // A minute after the last chunk the transfer no longer counts as live. The certificate now
    // decides: a new address and name still match, while the old ones under another certificate,
    // or without one, do not.
    test::use_fixed_clock(test::start_secs + 60);
    EXPECT_EQ(asked("10.0.0.42", alice, "Alice (renamed)")["bytes_held"], 90); // another address and name
    EXPECT_EQ(asked("10.0.0.7", mallory), none);                               // that address and name
    EXPECT_EQ(answer_of(question("doc.txt", "300")), none);                    // no certificate at all

    // The state starts afresh, but the partial file and its record are still on disk. That is why
    // the 90 bytes can be offered again once alice is trusted.
    state = test::make_state(test::receiving_node("Гостиная", /*trusted_only=*/true));
    testing::internal::CaptureStdout();
    state->upsert_peer("Alice", "10.0.0.7", 8443, alice);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ask(question("doc.txt", "300")).status, 403u);
    EXPECT_EQ(asked("10.0.0.7", alice), nlohmann::json(403)); // known, not trusted
    { ASSERT_TRUE(state->set_trust(alice, true)); }
    EXPECT_EQ(asked("10.0.0.7", alice)["bytes_held"], 90);
}

TEST(ResumableSha256, ASavedStateGoesOnAsIfNeverStopped) {
    const std::string data = pattern(1000, 13);
    // The splits sit where block hashing changes course: nothing yet, 55 as the longest tail whose
    // padding (one byte and an 8-byte length) still fits in its block, 63 to 65 around a full
    // block, and 1000 with nothing left to add.
    for (const std::size_t split : {0u, 1u, 55u, 63u, 64u, 65u, 128u, 999u, 1000u}) {
        ResumableSha256 first;
        first.update(std::string_view(data).substr(0, split));
        // The digest is taken before serialise(), so this also holds hex_digest() to leaving the
        // running state as it was.
        EXPECT_EQ(first.hex_digest(), sha256_hex(data.substr(0, split))) << split;
        auto again = ResumableSha256::parse(first.serialise());
        ASSERT_TRUE(again.has_value()) << split;
        again->update(std::string_view(data).substr(split));
        EXPECT_EQ(again->hex_digest(), sha256_hex(data)) << split;
    }
    const std::string saved = ResumableSha256().serialise();
    std::string odd_tail = saved;
    odd_tail.replace(odd_tail.size() - 16, 8, "40000000"); // 64 bytes buffered: not a state
    // In turn: nothing at all, one byte too few, one too many, characters that are not hex, and
    // the buffered count of 64. A full block is hashed at once, so at most 63 bytes can be
    // waiting.
    for (const std::string& bad :
         {std::string(), saved.substr(2), saved + "00", "zz" + saved.substr(2), odd_tail})
        EXPECT_FALSE(ResumableSha256::parse(bad).has_value()) << bad;
}

// The record is rewritten in place after every chunk: a shorter one is padded over the longer one's tail (no
// cut, so no moment between a write and a cut), and a file that holds a shorter one joined to a longer one's
// tail is no record at all.
TEST_F(P2pResume, ARecordRewrittenInPlaceIsExactlyTheNewOneAndACrashLeftoverIsNone) {
    fs::create_directories("received_media");
    const std::string path = "received_media/.resume_t_a.bin";
    const auto text_of = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ResumableSha256 hash;
    hash.update("abc");
    const PartialRecord longer{
        "addr 10.0.0.7 " + std::string(300, 'x'), "t", "a.bin", 300, 3, hash, 0, 3, hash};
    const PartialRecord shorter{"addr 10.0.0.7 Al", "t", "a.bin", 300, 3, hash, 0, 3, hash};
    ASSERT_TRUE(save_partial_record(path, longer));
    const std::string longer_text = text_of();
    ASSERT_TRUE(save_partial_record(path, shorter));
    const std::string padded = text_of();
    ASSERT_EQ(padded.size(), longer_text.size());
    const std::string shorter_text = padded.substr(0, padded.find_last_not_of(' ') + 1);
    ASSERT_LT(shorter_text.size(), longer_text.size());
    EXPECT_EQ(padded.substr(shorter_text.size()), std::string(padded.size() - shorter_text.size(), ' '));
    const auto loaded = load_partial_record(path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->sender_key, shorter.sender_key);
    EXPECT_EQ(loaded->bytes, 3u);
    EXPECT_EQ(loaded->hash.hex_digest(), sha256_hex("abc"));

    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << shorter_text + longer_text.substr(shorter_text.size());
    EXPECT_FALSE(load_partial_record(path).has_value());

    // Torn between two records of one length: the next chunk's count joined to the state before it.
    ResumableSha256 further = hash;
    further.update("def");
    fs::remove(path);
    ASSERT_TRUE(save_partial_record(path, shorter));
    ASSERT_EQ(text_of(), shorter_text);
    ASSERT_TRUE(save_partial_record(
        path, PartialRecord{shorter.sender_key, "t", "a.bin", 300, 6, further, 0, 6, further}));
    const std::string next_text = text_of();
    ASSERT_EQ(next_text.size(), shorter_text.size());
    const std::size_t state_at = next_text.find("\"sha256_state\"");
    ASSERT_NE(state_at, std::string::npos);
    ASSERT_LT(next_text.find("\"bytes\""), state_at); // the count is written before the state
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << next_text.substr(0, state_at) + shorter_text.substr(state_at);
    EXPECT_FALSE(load_partial_record(path).has_value());
}

TEST_F(P2pResume, PartialFilesUntouchedForAWeekAreRemovedAndLogged) {
    ASSERT_EQ(send(chunk("old", "a.bin", 0, 300), pattern(10)).status, 200u);
    ASSERT_EQ(send(chunk("young", "b.bin", 0, 300), pattern(10)).status, 200u);
    test::use_fixed_clock(test::start_secs + 100);
    ASSERT_EQ(send(chunk("held", "c.bin", 0, 300), pattern(10)).status, 200u);
    const std::uint64_t now = test::start_secs + 120; // "held" is still live (its last chunk 20 s ago)
    auto age = [](const char* name, std::uint64_t secs) {
        const timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, name, times, 0), 0);
    };
    // One second past the limit, one hour short of it, and 30 days old but with a live transfer:
    // only the first may go.
    age("received_media/.part_old_a.bin", now - partial_file_lifetime_secs - 1);
    age("received_media/.part_young_b.bin", now - partial_file_lifetime_secs + 3600);
    age("received_media/.part_held_c.bin", now - 30 * 24 * 3600);
    std::ofstream("received_media/.resume_gone_x.bin") << "{}"; // a record without its partial file

    test::use_fixed_clock(now);
    // The count covers partial files only. The record beside the old one and the orphaned record
    // go as well, without adding to the count or the log.
    EXPECT_EQ(remove_stale_partial_files(*state, now), 1u);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("received_media"))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".part_held_c.bin", ".part_young_b.bin", ".resume_held_c.bin",
                                            ".resume_young_b.bin"}));
    ASSERT_EQ(state->logs().size(), 1u);
    EXPECT_TRUE(state->logs().front().ends_with(
        "Удалён незавершённый файл '.part_old_a.bin': ни один чанк не приходил 7 дн."))
        << state->logs().front();
}

} // namespace
} // namespace p2p_resume_test
} // namespace tessaly::p2p
