/*
 * Exercises Session, which keeps a guest's token, offers and shared files, by handing it the time
 * as an argument instead of letting a clock run. Most cases begin with opened() and then follow
 * one path: offer, answer, begin_upload, finish_upload for a guest's file; offer, answer,
 * text_delivered for a text; reserve_upload, add_upload, unshare for the owner's own files.
 * Refusals come back as values with an HTTP status, so the tests compare statuses to tell a wrong
 * state (409) from a wrong size, a full list or an unknown id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/session.hpp"
#include "util/hex.hpp"

namespace guest_session_test {

using namespace tessaly::guest;

namespace {

// A fixed time in whole seconds. Since the tests pass it in, they can step to the exact second of
// a limit without sleeping.
constexpr std::uint64_t start = 1'800'000'000;
constexpr const char* guest_address = "10.0.0.7";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; if open() fails,
// the test goes on with an empty token. Calling it while a session is open replaces that session
// and its token.
std::string opened(Session& session, std::uint64_t now = start) {
    auto token = session.open(now);
    EXPECT_TRUE(token.has_value());
    return token.value_or("");
}

} // namespace

TEST(GuestSession, TokenIs128RandomBitsAndOnlyTheCurrentOnePasses) {
    Session session;
    // Both sides are "nothing" here: no session and an empty token. A comparison that treated the
    // missing token as an empty string would let this through.
    EXPECT_EQ(session.check("", guest_address, start), TokenCheck::wrong) << "no session, no token passes";
    const std::string first = opened(session);
    // Two hex digits per byte, hence twice token_bytes.
    EXPECT_EQ(first.size(), 2 * token_bytes);
    EXPECT_TRUE(tessaly::util::is_lower_hex(first));
    EXPECT_EQ(session.check(first, guest_address, start), TokenCheck::passed);

    const std::vector<std::string> wrong = {
        "",
        first.substr(0, first.size() - 1),         // a prefix
        first + "0",                               // longer
        std::string(first.size(), '0'),            // same length
        std::string(first.rbegin(), first.rend()), // same characters
    };
    for (const auto& given : wrong) {
        SCOPED_TRACE(given);
        // The reversed token would then be the right one and pass. The same check covers a token
        // made of zeros alone.
        if (given == first) continue; // a palindrome by chance
        // The address is built from the length of the guess, so these attempts do not pile up on
        // one address and turn into limited. With a token of n characters the last octets are 0,
        // n-1, n+1 and twice n.
        EXPECT_EQ(session.check(given, "10.0.0." + std::to_string(given.size()), start), TokenCheck::wrong);
    }

    // a new session has a new token, and the old one names nothing
    const std::string second = opened(session);
    // The second open() came without a close(), so opening alone must retire the first token.
    EXPECT_NE(second, first);
    EXPECT_EQ(session.check(first, "10.0.1.1", start), TokenCheck::wrong);
    // The same address has just given a wrong token; one miss below the limit does not hold back
    // the right one.
    EXPECT_EQ(session.check(second, "10.0.1.1", start), TokenCheck::passed);
    session.close();
    EXPECT_EQ(session.check(second, "10.0.1.2", start), TokenCheck::wrong);
    EXPECT_FALSE(session.token().has_value());
}

// The lifetime is a half-open range: with 1800 seconds, start + 1799 is the last second that works
// and start + 1800 is already outside. Nothing closes the session in between; the answers change
// only because a later time is passed in.
TEST(GuestSession, EndsByItselfAfterThirtyMinutes) {
    Session session;
    const std::string token = opened(session);
    const std::uint64_t end = start + session_lifetime_secs;
    EXPECT_EQ(session.expires_at(), end);
    EXPECT_EQ(session_lifetime_secs, 30u * 60);

    EXPECT_TRUE(session.is_open(end - 1));
    EXPECT_FALSE(session.expired(end - 1));
    EXPECT_EQ(session.check(token, guest_address, end - 1), TokenCheck::passed);

    EXPECT_FALSE(session.is_open(end));
    EXPECT_TRUE(session.expired(end));
    // An expired session has no result of its own here: its real token is answered like a wrong
    // one, and offers are refused too.
    EXPECT_EQ(session.check(token, guest_address, end), TokenCheck::wrong);
    EXPECT_FALSE(session.offer_file("a.txt", 1, end).has_value());
    EXPECT_FALSE(session.offer_text("привет", end).has_value());

    // closed by the host: no longer "expired", nothing to close again
    session.close();
    // The time is the same as above, where expired() was true. It reports a session that ran out
    // and has not been closed yet, so close() turns it off.
    EXPECT_FALSE(session.expired(end));
}

// Wrong tokens are counted per address within a window. The guesses at start + 1 use up the
// allowance while still being answered as wrong, and the next one is limited. Waiting
// wrong_token_window_secs from start + 1 is enough to lift the limit, although this address tried
// again at start + 2. The last loop makes three times the allowed number of checks with the right
// token, which would end as limited if passes were counted.
TEST(GuestSession, WrongTokensFromOneAddressAreLimitedRightOneIncluded) {
    Session session;
    const std::string token = opened(session);
    const std::string attacker = "10.0.0.66";
    for (std::size_t i = 0; i < max_wrong_tokens; ++i)
        ASSERT_EQ(session.check("0123", attacker, start + 1), TokenCheck::wrong) << i;
    EXPECT_EQ(session.check("0123", attacker, start + 2), TokenCheck::limited);
    // a limited address cannot try the right one either: its guesses are not looked at any more
    EXPECT_EQ(session.check(token, attacker, start + 2), TokenCheck::limited);
    // other addresses are not held up
    EXPECT_EQ(session.check(token, "10.0.0.67", start + 2), TokenCheck::passed);
    // This address has its own count, so its first miss is wrong and not limited.
    EXPECT_EQ(session.check("0123", "10.0.0.67", start + 2), TokenCheck::wrong);
    // the window ends
    EXPECT_EQ(session.check(token, attacker, start + 1 + wrong_token_window_secs), TokenCheck::passed);
    // passing tokens are never counted
    for (std::size_t i = 0; i < 3 * max_wrong_tokens; ++i)
        ASSERT_EQ(session.check(token, guest_address, start + 100), TokenCheck::passed);
}

// An offer moves from waiting through the owner's yes to uploading and then done. Each step out of
// order is refused, and a refusal leaves the offer where it was, which is why the same offer can
// be carried through to the end.
TEST(GuestSession, FileOffersGoThroughTheOwnersAnswerBeforeAnyUpload) {
    Session session;
    opened(session);
    auto offer = session.offer_file("photo.jpg", 1000, start);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->status, OfferStatus::waiting);

    // not before the answer
    auto early = session.begin_upload(offer->id, 1000, start);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().status, 409u);

    ASSERT_TRUE(session.answer(offer->id, true, start).has_value());
    // The second answer is the opposite of the first, so this also shows that a yes cannot be
    // taken back.
    auto twice = session.answer(offer->id, false, start);
    ASSERT_FALSE(twice.has_value()) << "an answer is final";
    EXPECT_EQ(twice.error().status, 409u);

    // The length the upload declares against the 1000 bytes offered: none at all is 411, one byte
    // less or more is 400.
    struct Case {
        std::optional<std::uint64_t> declared;
        unsigned status;
    };
    for (const Case& c : {Case{std::nullopt, 411}, Case{999, 400}, Case{1001, 400}}) {
        auto refused = session.begin_upload(offer->id, c.declared, start);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().status, c.status);
    }
    // Succeeds after three refused attempts, so a wrong length does not use up the owner's yes.
    auto begun = session.begin_upload(offer->id, 1000, start);
    ASSERT_TRUE(begun.has_value());
    EXPECT_EQ(begun->status, OfferStatus::uploading);
    EXPECT_FALSE(session.begin_upload(offer->id, 1000, start).has_value()) << "one upload per offer";
    session.progress(offer->id, 400);
    EXPECT_EQ(session.offers(start).front().received, 400u);
    // With std::nullopt as its second argument the upload ends as done.
    session.finish_upload(offer->id, std::nullopt);
    EXPECT_EQ(session.offers(start).front().status, OfferStatus::done);

    // a declined file can never be sent
    auto other = session.offer_file("other.bin", 5, start);
    ASSERT_TRUE(session.answer(other->id, false, start).has_value());
    EXPECT_FALSE(session.begin_upload(other->id, 5, start).has_value());
    // an unknown id, a text's id
    EXPECT_EQ(session.begin_upload("999", 5, start).error().status, 404u);
    auto text = session.offer_text("hello", start);
    ASSERT_TRUE(session.answer(text->id, true, start).has_value());
    // The text was accepted and its id exists, yet begin_upload answers as for an unknown id,
    // because only file offers can be uploaded.
    EXPECT_EQ(session.begin_upload(text->id, 5, start).error().status, 404u);
}

TEST(GuestSession, OfferedNamesAreCleanedAsTheyWillBeStored) {
    Session session;
    opened(session);
    struct Case {
        std::string given;
        std::string stored;
    };
    // In "../../etc/passwd" the slashes become underscores and the leading dots go, which leaves
    // "_.._etc_passwd"; dots further in stay. The three bytes of the direction control become one
    // underscore, and an empty name gets a default. The literal "a\x01" "b\x7f.txt" is split
    // because a hex escape takes every hex digit that follows and would swallow the b.
    const std::vector<Case> cases = {
        {"../../etc/passwd", "_.._etc_passwd"},
        {"..hidden", "hidden"},
        {"a\x01"
         "b\x7f.txt",
         "a_b_.txt"},
        {"имя\xE2\x80\xAEgpj.exe", "имя_gpj.exe"}, // a text-direction control
        {"", "media_file.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto offer = session.offer_file(c.given, 1, start);
        ASSERT_TRUE(offer.has_value());
        EXPECT_EQ(offer->name, c.stored);
        // Declining gives the place back, so the cases do not add up towards max_open_offers.
        ASSERT_TRUE(session.answer(offer->id, false, start).has_value());
    }
    // One byte over the bound is refused outright, not shortened to fit.
    auto long_name = session.offer_file(std::string(max_offer_name_bytes + 1, 'a'), 1, start);
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().status, 400u);
}

// The text shows up in the owner's view while it waits, and answer() hands it over once with the
// yes. After that the session no longer shows it, so the caller has to take it from that return
// value and then report the outcome with text_delivered().
TEST(GuestSession, TextsAreHeldUntilAnsweredAndBounded) {
    Session session;
    opened(session);
    auto offer = session.offer_text("секрет до ответа", start);
    ASSERT_TRUE(offer.has_value());
    EXPECT_TRUE(offer->text.empty()) << "the guest does not get the text back";
    auto owner = session.owner_view(start);
    // Must be an ASSERT: the next line indexes the first offer.
    ASSERT_EQ(owner["offers"].size(), 1u);
    EXPECT_EQ(owner["offers"][0]["text"], "секрет до ответа");
    EXPECT_FALSE(session.guest_view(start).dump().contains("секрет")) << "the guest's view carries no text";

    auto answered = session.answer(offer->id, true, start);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->text, "секрет до ответа");
    EXPECT_FALSE(session.owner_view(start).dump().contains("секрет")) << "delivered, the session forgets it";
    session.text_delivered(offer->id, std::nullopt);
    EXPECT_EQ(session.offers(start).front().status, OfferStatus::done);

    struct Case {
        std::string text;
        unsigned status;
    };
    // Empty text is 400, one byte over the bound is 413, and bytes that are not UTF-8 are 400. The
    // bound is inclusive, as the full-sized text after the loop is accepted.
    for (const Case& c :
         {Case{"", 400}, Case{std::string(max_guest_text_bytes + 1, 'x'), 413}, Case{"\xff\xfe", 400}}) {
        auto refused = session.offer_text(c.text, start);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().status, c.status);
    }
    EXPECT_TRUE(session.offer_text(std::string(max_guest_text_bytes, 'x'), start).has_value());
}

TEST(GuestSession, OpenOffersAreBoundedAndAnAcceptedFileNotBegunIsGivenUp) {
    Session session;
    opened(session);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < max_open_offers; ++i) {
        auto offer = session.offer_file("f" + std::to_string(i), 1, start);
        ASSERT_TRUE(offer.has_value()) << i;
        ids.push_back(offer->id);
    }
    // The list was filled with files, yet a text is refused, so both kinds share one bound.
    auto full = session.offer_text("one more", start);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().status, 429u);

    // a declined offer frees its place
    ASSERT_TRUE(session.answer(ids[0], false, start).has_value());
    EXPECT_TRUE(session.offer_file("again", 1, start).has_value());
    // One declined offer made room for exactly one new offer, and the list is full again.
    EXPECT_FALSE(session.offer_file("and again", 1, start).has_value());

    // an accepted file whose page went away holds its place only for a while
    ASSERT_TRUE(session.answer(ids[1], true, start).has_value());
    // The yes was given at start, and the wait is over at exactly start +
    // accepted_upload_start_secs. The late upload then gets 409 and not 404: the offer is still
    // known but can no longer begin.
    const std::uint64_t later = start + accepted_upload_start_secs;
    EXPECT_TRUE(session.offer_file("after the wait", 1, later).has_value());
    auto given_up = session.begin_upload(ids[1], 1, later);
    ASSERT_FALSE(given_up.has_value());
    EXPECT_EQ(given_up.error().status, 409u);
}

// The guest names a shared file by its id alone. An id from a closed session must not lead to a
// file of the next one, otherwise a page left open could fetch something it was never shown.
TEST(GuestSession, SharedFilesAreNamedByIdsThatNoLaterSessionReuses) {
    Session session;
    opened(session);
    auto shared = session.share("1797836543_a.jpg", "received_media/1797836543_a.jpg", 10, start);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(session.share("1797836543_a.jpg", "received_media/1797836543_a.jpg", 10, start)->id, shared->id)
        << "the same file twice is one entry";
    ASSERT_TRUE(session.shared(shared->id).has_value());
    EXPECT_EQ(session.shared(shared->id)->path, "received_media/1797836543_a.jpg");
    EXPECT_FALSE(session.shared("received_media/1797836543_a.jpg").has_value()) << "by id, never by path";

    session.close();
    EXPECT_FALSE(session.shared(shared->id).has_value());
    EXPECT_FALSE(session.share("x", "received_media/x", 1, start).has_value())
        << "no session, nothing shared";

    opened(session);
    auto next = session.share("1797836543_b.jpg", "received_media/1797836543_b.jpg", 10, start);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(next->id, shared->id);
    EXPECT_FALSE(session.shared(shared->id).has_value());
    ASSERT_TRUE(session.unshare(next->id));
    EXPECT_FALSE(session.shared(next->id).has_value());
    // unshare() returns the entry it removed, so a second call for the same id has nothing to
    // return.
    EXPECT_FALSE(session.unshare(next->id));
}

TEST(GuestSession, OwnersLabelSaysWhatIsOfferedAndHowLarge) {
    Session session;
    opened(session);
    // 3 * 1024 * 1024 / 2 is 1572864 bytes, or 1.5 units of 1024 * 1024, shown with a decimal
    // comma. The 700-unit size is shown without a decimal, and its one extra byte does not round
    // it up.
    ASSERT_TRUE(session.offer_file("отпуск.mp4", 3 * 1024 * 1024 / 2, start).has_value());
    ASSERT_TRUE(session.offer_file("big.iso", 700ull * 1024 * 1024 + 1, start).has_value());
    const auto view = session.owner_view(start);
    EXPECT_EQ(view["offers"][0]["label"], "Гость предлагает 'отпуск.mp4' (1,5 МБ)");
    EXPECT_EQ(view["offers"][1]["label"], "Гость предлагает 'big.iso' (700 МБ)");
    EXPECT_EQ(megabytes(0), "0,0");
}

// Two separate bounds: total bytes, refused with 413, and number of files, refused with 429. A
// reservation counts against both as soon as it is made, so parallel uploads cannot pass a bound
// together.
TEST(GuestSession, OwnersUploadsAreBoundedWithTheOnesUnderWay) {
    Session session;
    EXPECT_EQ(session.reserve_upload(1, start).error().status, 409u) << "no session, no upload";
    opened(session);

    // bytes: what is under way counts, and a failed upload gives its bytes back
    auto big = session.reserve_upload(max_owner_bytes - 10, start);
    ASSERT_TRUE(big.has_value());
    // Ten bytes are left, so 11 are refused, 10 fit, and then not even one does.
    EXPECT_EQ(session.reserve_upload(11, start).error().status, 413u);
    auto small = session.reserve_upload(10, start);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(session.reserve_upload(1, start).error().status, 413u);
    // Returns max_owner_bytes - 10 bytes, and a reservation of just that size fits again.
    session.drop_upload(*big);
    EXPECT_TRUE(session.reserve_upload(max_owner_bytes - 10, start).has_value());
    session.close();

    // count: completed and pending uploads together; a received file shared does not count, and an
    // owned one taken out makes room
    opened(session);
    ASSERT_TRUE(session.share("1797836543_a.jpg", "received_media/1797836543_a.jpg", 5, start).has_value());
    std::vector<std::string> ids;
    // The loop gets all its places although a received file is already shared and the session
    // before had used up its bytes: neither counts here.
    for (std::size_t i = 0; i < max_owner_files; ++i) {
        auto id = session.reserve_upload(1, start);
        ASSERT_TRUE(id.has_value()) << i;
        ids.push_back(*id);
    }
    EXPECT_EQ(session.reserve_upload(1, start).error().status, 429u);
    // Turns the reservation into a shared file under the id that was reserved, so a path built
    // from that id beforehand stays right.
    auto added = session.add_upload(ids[0], "a.jpg", ".guest_files/1/" + ids[0], start);
    ASSERT_TRUE(added.has_value());
    EXPECT_TRUE(added->owned);
    EXPECT_EQ(added->id, ids[0]);
    EXPECT_EQ(session.reserve_upload(1, start).error().status, 429u) << "a completed upload still counts";
    auto taken = session.unshare(ids[0]);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->owned) << "the caller removes an owned file";
    EXPECT_TRUE(session.reserve_upload(1, start).has_value());
}

// A reservation belongs to the session it was made in. If the owner closes and reopens while bytes
// are still arriving, the finished file must not appear to the new guest, so add_upload() answers
// 409.
TEST(GuestSession, AnUploadThatOutlivesItsSessionIsNotOffered) {
    Session session;
    opened(session);
    auto id = session.reserve_upload(3, start);
    ASSERT_TRUE(id.has_value());
    session.close();
    opened(session);
    EXPECT_EQ(session.add_upload(*id, "a.bin", ".guest_files/1/" + *id, start).error().status, 409u);
    EXPECT_FALSE(session.shared(*id).has_value());
    auto later = session.reserve_upload(3, start);
    ASSERT_TRUE(later.has_value());
    // Nobody has closed this session; the completion time alone, the first second past the
    // lifetime, is enough for the refusal.
    EXPECT_FALSE(session.add_upload(*later, "b.bin", "p", start + session_lifetime_secs).has_value())
        << "nor one completed after the session's lifetime";

    // an uploaded file and a received one of the same name are two entries
    opened(session);
    auto upload = session.reserve_upload(3, start);
    ASSERT_TRUE(upload.has_value());
    ASSERT_TRUE(session.add_upload(*upload, "1797836543_a.jpg", ".guest_files/3/" + *upload, start));
    auto received = session.share("1797836543_a.jpg", "received_media/1797836543_a.jpg", 5, start);
    ASSERT_TRUE(received.has_value());
    // Sharing the same received file twice gives one entry, but a matching name alone does not:
    // the uploaded file has another path and stays separate.
    EXPECT_NE(received->id, *upload);
    EXPECT_FALSE(received->owned);
}

} // namespace guest_session_test
