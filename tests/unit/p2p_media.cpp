#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "models/input.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partial_state.hpp"
#include "p2p/partials.hpp"
#include "support/p2p.hpp"

namespace tessaly::p2p {
namespace p2p_media_test {
namespace {

namespace fs = std::filesystem;
using test::Headers;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, so a
// comparison with non-empty content fails for a missing file too.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using test::chunk;
using test::pattern;

class P2pMedia : public test::ReceivingNode {
  protected:
    std::deque<models::MediaItem> media() { return state->media(); }
    // Chunks of a trusted peer, which may use the room down to the reserve (a stranger has a share of it).
    http::Response send_trusted(Headers headers, std::string body) {
        if (!state->peer(test::peer_fingerprint)) {
            testing::internal::CaptureStdout();
            state->upsert_peer("Alice", "10.0.0.7", 8443, test::peer_fingerprint);
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(state->set_trust(test::peer_fingerprint, true));
        }
        return test::call(p2p_receive_media, *state,
                          test::make_request("POST", std::move(headers), std::move(body), "10.0.0.7",
                                             test::peer_fingerprint));
    }
    std::deque<std::string> logs() { return state->logs(); }
    static std::set<std::string> files() {
        std::set<std::string> names;
        if (!fs::exists("received_media")) return names;
        for (const auto& entry : fs::directory_iterator("received_media"))
            names.insert(entry.path().filename());
        return names;
    }

    // Runs the check in a child process (a fresh exec, so that it may unshare its mount namespace) and
    // expects it to exit 0; the child cleans up the folder it worked in.
    template <class Run> void expect_child_passes(const Run& run) {
        // In this style the child starts the test binary again and runs the test up to the
        // statement below, so whatever a test does before this call happens in the child as well.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The run's result becomes the exit code, the one thing the parent checks. Steps in run
        // therefore report failure by returning a non-zero number; a gtest expectation inside it
        // would not change the code.
        EXPECT_EXIT(
            {
                const int code = run();
                fs::current_path(previous_dir);
                std::error_code ignored;
                fs::remove_all(dir, ignored);
                std::_Exit(code);
            },
            ::testing::ExitedWithCode(0), "");
    }
};

// Percentages are rounded down: 32768 of 70000 bytes is 46.8 and shows as 46, 65536 is 93.6 and
// shows as 93. The last chunk carries the remaining 4464 bytes.
TEST_F(P2pMedia, ReceivesAFileInThreeChunksAndDropsTheRecordFourSecondsLater) {
    const std::string data = pattern(70000);
    // Each entry is both the end of one chunk and the start of the next, so the loop reads
    // offsets[i + 1] and makes two rounds for three entries.
    const std::uint64_t offsets[] = {0, 32768, 65536};
    const std::uint8_t percents[] = {46, 93};
    for (int i = 0; i < 2; ++i) {
        const auto answer = send(chunk("t1", "photo.jpg", offsets[i], 70000),
                                 data.substr(offsets[i], offsets[i + 1] - offsets[i]));
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_TRUE(answer.body.empty());
        const auto progress = record("in_t1");
        ASSERT_TRUE(progress.has_value());
        EXPECT_EQ(progress->transferred_bytes, offsets[i + 1]);
        EXPECT_EQ(progress->total_bytes, 70000u);
        EXPECT_EQ(progress->percent, percents[i]);
        EXPECT_FALSE(progress->done);
        EXPECT_FALSE(progress->error.has_value());
        EXPECT_EQ(progress->filename, "photo.jpg");
        EXPECT_EQ(progress->peer_name, "Alice");
        EXPECT_EQ(progress->direction, "in");
        EXPECT_EQ(fs::file_size("received_media/.part_t1_photo.jpg"), offsets[i + 1]);
    }
    EXPECT_TRUE(media().empty());

    // The last chunk: look at the state at the moment of the answer, then let the removal task run.
    test::test_now() = test::start_secs + 5;
    const auto request =
        test::make_request("POST", chunk("t1", "photo.jpg", 65536, 70000), data.substr(65536));
    // A context of its own that runs until the removal task is done; like every context that meets the
    // blocking pool, it is never destroyed (a pool thread may still be leaving its post).
    static auto* removal_io = new boost::asio::io_context;
    auto& io = *removal_io;
    std::optional<http::Response> answer;
    std::optional<models::TransferProgress> at_answer;
    // The completion handler runs as soon as the coroutine has its answer, while the removal task
    // is still waiting. The record has to be copied here, because by the time run() returns it is
    // gone.
    boost::asio::co_spawn(io, p2p_receive_media(*state, request), [&](std::exception_ptr, http::Response r) {
        answer = std::move(r);
        at_answer = record("in_t1");
    });
    const auto started = std::chrono::steady_clock::now();
    // Returns once the context has no work left, which includes the delayed removal. The wait is
    // measured with steady_clock because the test clock stands still.
    io.run();
    const auto waited = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u) << answer->body;
    ASSERT_TRUE(at_answer.has_value());
    EXPECT_TRUE(at_answer->done);
    EXPECT_EQ(at_answer->percent, 100);
    EXPECT_EQ(at_answer->transferred_bytes, 70000u);
    EXPECT_FALSE(record("in_t1").has_value());
    // Four seconds are expected; the bound leaves 100 ms of slack for timer and clock rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(3900));

    EXPECT_EQ(files(), std::set<std::string>{"1700000005_photo.jpg"});
    EXPECT_EQ(read_file("received_media/1700000005_photo.jpg"), data);
    const auto items = media();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sender, "Alice");
    EXPECT_EQ(items[0].filename, "1700000005_photo.jpg");
    // The item holds the canonical path, absolute and with links resolved, so it stays usable when
    // the working folder changes.
    EXPECT_EQ(items[0].saved_path, fs::canonical("received_media/1700000005_photo.jpg").string());
    EXPECT_TRUE(fs::path(items[0].saved_path).is_absolute());
    EXPECT_EQ(items[0].mime, "image/jpeg");
    EXPECT_EQ(items[0].size, 70000u);
    EXPECT_EQ(items[0].timestamp, test::start_secs + 5);
    ASSERT_FALSE(logs().empty());
    EXPECT_EQ(logs().front(), "[1700000005] Принят медиафайл '1700000005_photo.jpg' (70000 байт) от 'Alice'");
}

// Offset 0 plus no bytes already equals the total of 0, so the first chunk is also the last. The
// percentage must come out as 100 although there is nothing to divide by.
TEST_F(P2pMedia, AnEmptyFileCompletesWithItsOnlyChunk) {
    const auto answer = send(chunk("e", "empty.txt", 0, 0), "");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(files(), std::set<std::string>{"1700000000_empty.txt"});
    EXPECT_EQ(fs::file_size("received_media/1700000000_empty.txt"), 0u);
    const auto progress = record("in_e");
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->percent, 100);
    EXPECT_TRUE(progress->done);
    ASSERT_EQ(media().size(), 1u);
    EXPECT_EQ(media()[0].size, 0u);
}

// Every value has a default: the transfer id becomes rx_ plus the current seconds, the name
// file.bin, the sender Unknown, and the total is what the body holds. The single request therefore
// completes the file.
TEST_F(P2pMedia, AChunkWithoutHeadersIsAWholeFileFromUnknown) {
    ASSERT_EQ(send({}, "hello").status, 200u);
    EXPECT_EQ(read_file("received_media/1700000000_file.bin"), "hello");
    const auto progress = record("in_rx_1700000000");
    ASSERT_TRUE(progress.has_value());
    EXPECT_TRUE(progress->done);
    EXPECT_EQ(progress->peer_name, "Unknown");
    const auto items = media();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sender, "Unknown");
    EXPECT_EQ(items[0].mime, "application/octet-stream");
    EXPECT_EQ(items[0].size, 5u);
}

// An empty header counts as given and stays empty, while one with raw high bytes is treated like
// an absent one and gets the default.
TEST_F(P2pMedia, HeaderValuesFollowTheReadableRule) {
    struct Case {
        Headers headers;
        std::string file;
        std::string sender;
        std::string mime;
    };
    // The rows depend on their order: the second falls back to file.bin, which the first has
    // already taken, and so is stored as "file (2).bin". In the third, "+4" is read as 4, the
    // length of the body "data", so that one chunk completes the file.
    const Case cases[] = {
        {{{"X-Transfer-Id", "h1"}, {"X-Sender", ""}, {"Content-Type", ""}}, "1700000000_file.bin", "", ""},
        {{{"X-Transfer-Id", "h2"}, {"X-Sender", "\xD0\x9A"}, {"X-Filename", "\xD1\x84.jpg"}},
         "1700000000_file (2).bin",
         "Unknown",
         "application/octet-stream"},
        {{{"X-Transfer-Id", "h3"},
          {"X-Sender", "%D0%9A%D1%83%D1%85%D0%BD%D1%8F+2"},
          {"X-Filename", "%D1%84%D0%BE%D1%82%D0%BE.jpg"},
          {"X-Offset", "+0"},
          {"X-Total-Size", "+4"}},
         "1700000000_фото.jpg",
         "Кухня 2",
         "application/octet-stream"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(send(c.headers, "data").status, 200u);
        const auto item = media().front();
        EXPECT_EQ(item.filename, c.file);
        EXPECT_EQ(item.sender, c.sender);
        EXPECT_EQ(item.mime, c.mime);
        EXPECT_EQ(read_file(fs::path("received_media") / c.file), "data");
    }
}

// Slashes and backslashes become underscores and leading dots are dropped. "../../etc/passwd"
// turns into ".._.._etc_passwd", then "_.._etc_passwd", and gets the seconds and an underscore in
// front. The second name shows that this happens after percent decoding, and the third that the
// transfer id is treated with the same care.
TEST_F(P2pMedia, NamesThatPointElsewhereStayInsideTheFolder) {
    struct Case {
        const char* id;
        const char* filename;
        const char* stored;
    };
    const Case cases[] = {
        {"n1", "../../etc/passwd", "1700000000__.._etc_passwd"},
        {"n2", "..%2F..%2Fx", "1700000000__.._x"},
        {"../../n3", "a/b\\c.txt", "1700000000_a_b_c.txt"},
    };
    for (const auto& c : cases) {
        const auto answer = send(chunk(c.id, c.filename, 0, 3), "abc");
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(media().front().filename, c.stored);
        EXPECT_EQ(read_file(fs::path("received_media") / c.stored), "abc");
    }
    // Three files for three transfers means that no partial file or resume record is left behind
    // after completion.
    EXPECT_EQ(files().size(), 3u);
    // Lists the working folder itself: an entry beside received_media would mean that a name had
    // led out of it.
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator("."))
        top.insert(entry.path().filename());
    EXPECT_EQ(top, std::set<std::string>{"received_media"});
}

// A file of a folder lands in that folder below the media folder, as far as its path is safe; the partial
// file stays hidden in the media folder itself until the file is complete.
TEST_F(P2pMedia, AFileOfAFolderLandsInItsCleanedFolderInside) {
    struct Case {
        const char* folder;
        const char* stored;
    };
    const Case cases[] = {
        {"Photos/2026", "Photos/2026/1700000000_a.jpg"},
        {"%D0%A4%D0%BE%D1%82%D0%BE", "Фото/1700000000_a.jpg"},
        {"../../escape", "escape/1700000000_a.jpg"},
        {"/abs/..%2F..", "abs/_/1700000000_a.jpg"},
        {".hidden/.git", "hidden/git/1700000000_a.jpg"},
        {"..", "1700000000_a.jpg"},
        {"", "1700000000_a (2).jpg"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto headers = chunk("f" + std::to_string(++n), "a.jpg", 0, 6);
        headers.emplace_back("X-Folder-Path", c.folder);
        auto first = send(headers, "abc");
        ASSERT_EQ(first.status, 200u) << first.body;
        EXPECT_EQ(files().count("Photos"), n > 1 ? 1u : 0u) << "no folder before the file is complete";
        headers[3].second = "3";
        const auto answer = send(headers, "def");
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(media().front().filename, c.stored) << c.folder;
        EXPECT_EQ(read_file(fs::path("received_media") / c.stored), "abcdef") << c.folder;
        EXPECT_TRUE(logs().front().find("'" + std::string(c.stored) + "'") != std::string::npos)
            << logs().front();
    }
    // nothing escaped, and nothing hidden was made
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator("."))
        top.insert(entry.path().filename());
    EXPECT_EQ(top, std::set<std::string>{"received_media"});
    for (const auto& entry : fs::recursive_directory_iterator("received_media"))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// A folder part that is already a file, or a link (placed by someone on this device), is not gone through:
// the file lands in the media folder itself, and nothing is written where the link points.
TEST_F(P2pMedia, AFolderPartTakenByAFileOrALinkLeavesTheFileInTheMediaFolder) {
    fs::create_directories("received_media");
    { std::ofstream("received_media/taken") << "a file"; }
    fs::create_directories("elsewhere");
    fs::create_directory_symlink(fs::absolute("elsewhere"), "received_media/linked");
    const char* folders[] = {"taken/x", "linked"};
    int n = 0;
    for (const char* folder : folders) {
        ++n;
        auto headers = chunk("k" + std::to_string(n), "b" + std::to_string(n) + ".txt", 0, 3);
        headers.emplace_back("X-Folder-Path", folder);
        const auto answer = send(headers, "xyz");
        ASSERT_EQ(answer.status, 200u) << answer.body;
        const std::string stored = "1700000000_b" + std::to_string(n) + ".txt";
        EXPECT_EQ(media().front().filename, stored) << folder;
        EXPECT_EQ(read_file(fs::path("received_media") / stored), "xyz");
    }
    EXPECT_TRUE(fs::is_empty("elsewhere"));
    EXPECT_EQ(read_file("received_media/taken"), "a file");
}

// Offset 0 starts a partial file afresh only when no live transfer has put bytes into it; a sender that
// wants to start again uses a new transfer id.
TEST_F(P2pMedia, AnOffsetOfZeroRestartsOnlyAPartialFileNoLiveTransferHolds) {
    ASSERT_EQ(send(chunk("r", "doc.txt", 0, 20), "AAAAAAAAAA").status, 200u);
    auto headers = chunk("r", "doc.txt", 0, 20);
    // The index relies on the order in which test::chunk lists its headers, where the offset is
    // the fourth.
    headers[3].second = "abc"; // an unreadable number counts as offset 0
    // Ten bytes are held, so both forms of offset 0 are refused with the offset that would be
    // accepted, and neither the file nor the record changes.
    for (const auto& again : {chunk("r", "doc.txt", 0, 20), headers}) {
        const auto answer = send(again, "BBBBB");
        EXPECT_EQ(answer.status, 409u);
        EXPECT_EQ(answer.body, "Чанк не продолжает файл: ожидалось смещение 10");
    }
    EXPECT_EQ(read_file("received_media/.part_r_doc.txt"), "AAAAAAAAAA");
    EXPECT_EQ(record("in_r")->transferred_bytes, 10u);

    // once the transfer is no longer live, another sender's offset 0 takes the file over and restarts it
    test::test_now() += 31;
    ASSERT_EQ(send(chunk("r", "doc.txt", 0, 20, "Bob"), "BBBBB").status, 200u);
    // Five bytes and not ten: the old content is cut off before writing, otherwise "BBBBBAAAAA"
    // would remain.
    EXPECT_EQ(read_file("received_media/.part_r_doc.txt"), "BBBBB");
    EXPECT_EQ(record("in_r")->transferred_bytes, 5u);
}

// Two uploads from one sender with one transfer id, the second's first chunk after the first's first chunk.
TEST_F(P2pMedia, InterleavedUploadsWithOneIdKeepTheFirstIntact) {
    // Different seeds give different contents, so a byte of the second upload in the finished file
    // would show.
    const std::string first = pattern(30, 3), second = pattern(30, 5);
    ASSERT_EQ(send(chunk("same", "f.bin", 0, 30), first.substr(0, 10)).status, 200u);
    EXPECT_EQ(send(chunk("same", "f.bin", 0, 30), second.substr(0, 10)).status, 409u);
    EXPECT_EQ(send(chunk("same", "f.bin", 10, 30), first.substr(10, 10)).status, 200u);
    EXPECT_EQ(send(chunk("same", "f.bin", 10, 30), second.substr(10, 10)).status, 409u);
    EXPECT_EQ(send(chunk("same", "f.bin", 20, 30), first.substr(20)).status, 200u);
    EXPECT_EQ(read_file("received_media/1700000000_f.bin"), first);
}

// The limit counts transfers that have begun and not completed, separately for each remote
// address. A refused chunk must leave neither a record nor a partial file, or refusals would
// themselves use up room.
TEST_F(P2pMedia, UnfinishedTransfersPerAddressAreLimited) {
    // One byte of a declared 100 keeps each of these transfers unfinished.
    for (std::size_t i = 0; i < max_unfinished_transfers_per_address; ++i)
        ASSERT_EQ(send(chunk("u" + std::to_string(i), "a.bin", 0, 100), "x").status, 200u) << i;
    const auto refused = send(chunk("over", "a.bin", 0, 100), "x");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, "Слишком много незавершённых передач с этого адреса: не больше 16 одновременно");
    EXPECT_FALSE(record("in_over"));
    EXPECT_FALSE(fs::exists("received_media/.part_over_a.bin"));
    // a single-chunk file would also start a transfer; other addresses are not affected
    EXPECT_EQ(send(chunk("whole", "w.bin", 0, 1), "x").status, 429u);
    EXPECT_EQ(send(chunk("other", "a.bin", 0, 100), "x", "10.0.0.8").status, 200u);
    // the held ones go on, and a finished one makes room
    EXPECT_EQ(send(chunk("u0", "a.bin", 1, 100), "y").status, 200u);
    // This chunk declares a total of 2 instead of 100; offset 1 plus one byte reaches it, so the
    // transfer completes and its place is free.
    EXPECT_EQ(send(chunk("u1", "a.bin", 1, 2), "y").status, 200u);
    // The function is given an address and no state: the claims are held outside AppState and are
    // shared by whatever runs in this process.
    EXPECT_EQ(unfinished_incoming_transfers_from("10.0.0.7"), max_unfinished_transfers_per_address - 1);
    EXPECT_EQ(send(chunk("over", "a.bin", 0, 100), "x").status, 200u);
}

// Idle time runs from a transfer's last accepted chunk. With L for incoming_transfer_idle_secs,
// "idle" was last heard at 0 and the other two at 30, so at L - 1 nothing expires and at L exactly
// one does.
TEST_F(P2pMedia, IdleTransfersLoseTheirRecordAndClaimButKeepTheirPartialFile) {
    ASSERT_EQ(send(chunk("idle", "a.bin", 0, 100), "x").status, 200u);
    test::test_now() += 30;
    ASSERT_EQ(send(chunk("busy", "b.bin", 0, 100), "x").status, 200u);
    ASSERT_EQ(send(chunk("failed", "c.bin", 0, 100), "x").status, 200u);

    test::test_now() += incoming_transfer_idle_secs - 30 - 1;
    EXPECT_EQ(expire_idle_incoming_transfers(test::test_now()), 0u);
    test::test_now() += 1;
    EXPECT_EQ(expire_idle_incoming_transfers(test::test_now()), 1u);
    EXPECT_FALSE(record("in_idle"));
    EXPECT_TRUE(record("in_busy"));
    EXPECT_EQ(unfinished_incoming_transfers_from("10.0.0.7"), 2u);
    const std::set<std::string> partials{".part_busy_b.bin", ".part_failed_c.bin", ".part_idle_a.bin"};
    // The folder also holds a .resume_ record for partial files, so the names are filtered by
    // prefix before they are compared.
    const auto partial_files = [] {
        std::set<std::string> names;
        for (const auto& name : files())
            if (name.starts_with(".part_")) names.insert(name);
        return names;
    };
    EXPECT_EQ(partial_files(), partials);
    // its claim is gone, its partial file kept: a later chunk of it takes the transfer up again
    EXPECT_EQ(send(chunk("idle", "a.bin", 1, 100), "y").status, 200u);
    EXPECT_EQ(record("in_idle")->transferred_bytes, 2u);

    ASSERT_EQ(send(chunk("busy", "b.bin", 1, 100), "y").status, 200u);
    // A full idle period after the last chunks of "idle" and "busy"; "failed" has been silent even
    // longer, so all three go together. Their partial files still stay.
    test::test_now() += incoming_transfer_idle_secs;
    EXPECT_EQ(expire_idle_incoming_transfers(test::test_now()), 3u);
    EXPECT_EQ(partial_files(), partials);
    EXPECT_EQ(unfinished_incoming_transfers_from("10.0.0.7"), 0u);
    EXPECT_FALSE(record("in_busy"));
    EXPECT_FALSE(record("in_failed"));
}

// The division rounds down, so an empty size gives 0 and 64 MiB gives 6710886. At 10 GiB the tenth
// equals 1 GiB exactly; above that the cap holds.
TEST(DiskReserve, TheSmallerOfOneGibibyteAndATenth) {
    constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
    EXPECT_EQ(disk_reserve_bytes(0), 0u);
    EXPECT_EQ(disk_reserve_bytes(64ull * 1024 * 1024), 64ull * 1024 * 1024 / 10);
    EXPECT_EQ(disk_reserve_bytes(10 * gib), gib);
    EXPECT_EQ(disk_reserve_bytes(512 * gib), gib);
}

// A chunk has to start where the partial file ends and must not pass the total it declares. A
// refused one changes neither file nor record, so the sender can still go on from the offset named
// in the message.
TEST_F(P2pMedia, AChunkMustContinueThePartialFile) {
    ASSERT_EQ(send(chunk("c", "doc.txt", 0, 30), "0123456789").status, 200u);
    const auto before = record("in_c");

    struct Case {
        Headers headers;
        std::string body;
        std::string message;
    };
    // Ten bytes of 30 are held. Offsets 5 and 20 miss that end on either side, and 10 + 25 is 35,
    // past the total. The last two rows use ids with no partial file, where the expected offset is
    // 0.
    const Case cases[] = {
        {chunk("c", "doc.txt", 5, 30), "xxxxx", "Чанк не продолжает файл: ожидалось смещение 10"},
        {chunk("c", "doc.txt", 20, 30), "xxxxx", "Чанк не продолжает файл: ожидалось смещение 10"},
        {chunk("c", "doc.txt", 10, 30), std::string(25, 'x'),
         "Чанк выходит за объявленный размер файла: 10 + 25 > 30"},
        {chunk("other", "doc.txt", 10, 30), "xxxxx", "Чанк не продолжает файл: ожидалось смещение 0"},
        {chunk("zero", "doc.txt", 0, 0), "x", "Чанк выходит за объявленный размер файла: 0 + 1 > 0"},
    };
    for (const auto& c : cases) {
        const auto answer = send(c.headers, c.body);
        EXPECT_EQ(answer.status, 409u) << c.body;
        EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(answer.body, c.message);
    }
    // The partial file has a .resume_ record beside it. Nothing appears for "other" or "zero", so
    // a refused first chunk creates no file.
    EXPECT_EQ(files(), (std::set<std::string>{".part_c_doc.txt", ".resume_c_doc.txt"}));
    EXPECT_EQ(read_file("received_media/.part_c_doc.txt"), "0123456789");
    EXPECT_EQ(record("in_c")->transferred_bytes, before->transferred_bytes);
    EXPECT_FALSE(record("in_other").has_value());
    EXPECT_FALSE(record("in_zero").has_value());

    ASSERT_EQ(send(chunk("c", "doc.txt", 10, 30), std::string(20, 'y')).status, 200u);
    EXPECT_EQ(read_file("received_media/1700000000_doc.txt"), "0123456789" + std::string(20, 'y'));
}

// Without a certificate, the address and the name together identify the sender: changing either
// one makes the chunk a stranger's, even at the right offset.
TEST_F(P2pMedia, ARunningTransferBelongsToItsSender) {
    ASSERT_EQ(send(chunk("same", "f.bin", 0, 30), "AAAAAAAAAA", "10.0.0.7").status, 200u);

    EXPECT_EQ(send(chunk("same", "f.bin", 0, 30), "BBBBBBBBBB", "10.0.0.8").status, 409u);
    EXPECT_EQ(send(chunk("same", "f.bin", 10, 30), "BBBBBBBBBB", "10.0.0.8").status, 409u);
    EXPECT_EQ(send(chunk("same", "f.bin", 0, 30, "Mallory"), "BBBBBBBBBB", "10.0.0.7").status, 409u);
    EXPECT_EQ(read_file("received_media/.part_same_f.bin"), "AAAAAAAAAA");

    // The owner goes on; silence of 30 s gives the file up.
    ASSERT_EQ(send(chunk("same", "f.bin", 10, 30), "AAAAAAAAAA", "10.0.0.7").status, 200u);
    // The owner's last chunk came at start_secs, so 29 seconds is still within its claim and 30 is
    // not. The refused attempt in between does not prolong the claim.
    test::test_now() = test::start_secs + 29;
    EXPECT_EQ(send(chunk("same", "f.bin", 0, 30), "BBBBBBBBBB", "10.0.0.8").status, 409u);
    test::test_now() = test::start_secs + 30;
    ASSERT_EQ(send(chunk("same", "f.bin", 0, 30), "BBBBBBBBBB", "10.0.0.8").status, 200u);
    // The newcomer's offset 0 replaced all 20 bytes that the first sender had written.
    EXPECT_EQ(read_file("received_media/.part_same_f.bin"), "BBBBBBBBBB");
    // and now the first sender is the stranger
    EXPECT_EQ(send(chunk("same", "f.bin", 10, 30), "AAAAAAAAAA", "10.0.0.7").status, 409u);
}

// For a caller with a certificate the fingerprint decides both points: the sender's name is looked
// up among the known peers, and ownership no longer depends on the name in the headers.
TEST_F(P2pMedia, ACertifiedSenderIsShownByTheNameHeldForItAndOwnsItsTransferByCertificate) {
    const std::string alice = test::peer_fingerprint;
    const std::string mallory = std::string(64, 'e');
    // Captures stdout around the setup call so that its output does not mix with the test report.
    // gtest allows one capture at a time, so it has to be ended before another begins.
    testing::internal::CaptureStdout();
    state->upsert_peer("Alice (held)", "10.0.0.7", 8443, alice);
    testing::internal::GetCapturedStdout();
    // The remote address is the same for every certified call, so that differences in the results
    // come from the certificate.
    auto certified = [&](Headers headers, std::string body, const std::string& fingerprint) {
        return test::call(
            p2p_receive_media, *state,
            test::make_request("POST", std::move(headers), std::move(body), "10.0.0.7", fingerprint));
    };
    ASSERT_EQ(certified(chunk("t", "a.bin", 0, 6, "Body name"), "AAA", alice).status, 200u);
    EXPECT_EQ(record("in_t")->peer_name, "Alice (held)");
    // the same address and names, but another certificate or none, is another sender
    EXPECT_EQ(certified(chunk("t", "a.bin", 3, 6, "Body name"), "BBB", mallory).status, 409u);
    EXPECT_EQ(send(chunk("t", "a.bin", 3, 6, "Alice (held)"), "BBB").status, 409u);
    // The name in the header has changed to "Other", yet the certificate is the same, so this is
    // still the owner.
    ASSERT_EQ(certified(chunk("t", "a.bin", 3, 6, "Other"), "CCC", alice).status, 200u);
    const auto received = media();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].sender, "Alice (held)");
    EXPECT_EQ(read_file(received[0].saved_path), "AAACCC");
    { EXPECT_TRUE(state->peers->find(alice).value().presents_certificate); }
    // a certificate the node does not know keeps the name it sends
    ASSERT_EQ(certified(chunk("u", "b.bin", 0, 1, "Stranger"), "Z", mallory).status, 200u);
    EXPECT_EQ(media()[0].sender, "Stranger");
}

// Three callers are refused with 403: one without a certificate, one whose certificate belongs to
// a known but untrusted peer, and one with an unknown certificate.
TEST_F(P2pMedia, TheStrictModeTakesFilesOnlyFromTrustedCertificates) {
    // Replaces the fixture's state, so it has to come before anything is sent or registered: peers
    // added to the old state would be lost.
    state = test::make_state(test::receiving_node("Гостиная", /*trusted_only=*/true));
    const std::string alice = test::peer_fingerprint;
    testing::internal::CaptureStdout();
    state->upsert_peer("Alice", "10.0.0.7", 8443, alice);
    testing::internal::GetCapturedStdout();
    auto certified = [&](Headers headers, std::string body, const std::string& fingerprint) {
        return test::call(
            p2p_receive_media, *state,
            test::make_request("POST", std::move(headers), std::move(body), "10.0.0.7", fingerprint));
    };
    EXPECT_EQ(send(chunk("a", "a.bin", 0, 1), "A").status, 403u);
    EXPECT_EQ(certified(chunk("b", "b.bin", 0, 1), "B", alice).status, 403u); // known, not trusted
    EXPECT_EQ(certified(chunk("c", "c.bin", 0, 1), "C", std::string(64, 'e')).status, 403u);
    // The refusal comes before the folder receives anything, not even a partial file.
    EXPECT_TRUE(files().empty());
    { ASSERT_TRUE(state->set_trust(alice, true)); }
    // The same certificate that was refused above is accepted once trust is set; nothing else
    // about the caller has changed.
    EXPECT_EQ(certified(chunk("d", "d.bin", 0, 1), "D", alice).status, 200u);
    EXPECT_EQ(media().size(), 1u);
}

// The second sender uses the same id and name from another address without waiting out the 30
// seconds, which works because completion ends the first claim. Its total is 6, so three bytes
// leave a partial file to look at.
TEST_F(P2pMedia, ACompletedTransferFreesItsNameAtOnce) {
    ASSERT_EQ(send(chunk("once", "f.bin", 0, 3), "AAA", "10.0.0.7").status, 200u);
    ASSERT_EQ(send(chunk("once", "f.bin", 0, 6), "BBB", "10.0.0.8").status, 200u);
    EXPECT_EQ(read_file("received_media/.part_once_f.bin"), "BBB");
}

// The test clock stands still, so equal names get the same seconds in front and collide. The
// number goes before the last extension, as in "a.tar (2).gz", or at the end when there is none.
TEST_F(P2pMedia, AFinalNameThatIsTakenGetsTheNextFreeNumber) {
    const char* stored[] = {"1700000000_photo.jpg", "1700000000_photo (2).jpg", "1700000000_photo (3).jpg"};
    for (int i = 0; i < 3; ++i) {
        const auto content = "content " + std::to_string(i);
        ASSERT_EQ(send(chunk("k" + std::to_string(i), "photo.jpg", 0, content.size()), content).status, 200u);
        EXPECT_EQ(media().front().filename, stored[i]);
    }
    // Reads all three again at the end, since a later rename onto a taken name would have replaced
    // an earlier file.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_file(fs::path("received_media") / stored[i]), "content " + std::to_string(i));

    ASSERT_EQ(send(chunk("x1", "notes", 0, 1), "1").status, 200u);
    ASSERT_EQ(send(chunk("x2", "notes", 0, 1), "2").status, 200u);
    EXPECT_EQ(media().front().filename, "1700000000_notes (2)");
    ASSERT_EQ(send(chunk("x3", "a.tar.gz", 0, 1), "3").status, 200u);
    ASSERT_EQ(send(chunk("x4", "a.tar.gz", 0, 1), "4").status, 200u);
    EXPECT_EQ(media().front().filename, "1700000000_a.tar (2).gz");
    EXPECT_EQ(read_file("received_media/1700000000_a.tar (2).gz"), "4");
}

// The resume record has the longest name made from an id and a file name: 8 bytes for ".resume_",
// 64 for the id, 1 for the underscore and 182 for the file name make 255.
TEST_F(P2pMedia, ALongNameIsCutSoThatEveryNameMadeFromItFitsAndTheFileArrives) {
    // 150 Cyrillic letters: 300 bytes, more than a file name may have; with the longest id the resume
    // record's name is at the file system's limit.
    std::string letters;
    for (int i = 0; i < 150; ++i)
        letters += "ж";
    const std::string id(max_transfer_id_bytes, 'i');
    // Both chunks send the full name and rely on its being cut the same way each time; otherwise
    // the second would not find the partial file of the first.
    const auto long_chunk = [&](std::uint64_t offset) {
        return chunk(id, models::percent_encode_name(letters + ".mp4"), offset, 8);
    };
    ASSERT_EQ(send(long_chunk(0), "1234").status, 200u);
    const auto progress = record("in_" + id);
    ASSERT_TRUE(progress.has_value());
    const std::string fitted = progress->filename;
    // 182 bytes less 4 for ".mp4" leave 178, which is 89 letters of two bytes each, so no letter
    // is split and the extension survives.
    EXPECT_EQ(fitted, letters.substr(0, 178) + ".mp4"); // 182 bytes: 89 whole letters and the extension
    EXPECT_EQ(fitted.size(), max_stored_filename_bytes);
    EXPECT_EQ(read_file("received_media/.part_" + id + "_" + fitted), "1234");

    const auto last = send(long_chunk(4), "5678");
    EXPECT_EQ(last.status, 200u) << last.body;
    ASSERT_EQ(media().size(), 1u);
    EXPECT_EQ(media().front().filename, "1700000000_" + fitted);
    EXPECT_EQ(read_file("received_media/1700000000_" + fitted), "12345678");

    // an id that would push the names past the limit is refused before anything is written
    const std::string too_long(max_transfer_id_bytes + 1, 'i');
    const auto refused = send(chunk(too_long, "a.txt", 0, 1), "x");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "Слишком длинный X-Transfer-Id: не больше 64 байт");
    EXPECT_FALSE(record("in_" + too_long).has_value());
    EXPECT_EQ(files(), (std::set<std::string>{"1700000000_" + fitted}));
}

// Root ignores file modes, so the failing file system is a tmpfs mounted over the media folder in a
// private mount namespace of a child process (a fresh one, with no threads yet, as unshare requires).
int with_private_tmpfs(const char* options, const std::function<int()>& body) {
    if (::unshare(CLONE_NEWNS) != 0) return std::perror("unshare"), 90;
    // A new namespace can still pass mounts on to the one it was copied from. Making the whole
    // tree private first keeps the tmpfs below out of the parent's view.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::perror("mount private"), 91;
    // A mount point has to exist beforehand. The path is relative, so the tmpfs lands in the
    // test's own working folder.
    fs::create_directories("received_media");
    if (::mount("tmpfs", "received_media", "tmpfs", 0, options) != 0) return std::perror("mount tmpfs"), 92;
    // The result is kept until the tmpfs is detached, because the caller then deletes the working
    // folder and could not remove a directory that is still a mount point.
    const int code = body();
    ::umount2("received_media", MNT_DETACH);
    return code;
}

// Prints the failed condition to stderr and returns 1 from the enclosing function, so it can be
// used only where an int is returned. The loop form makes it a single statement that takes a
// semicolon, also after an if without braces.
#define CHILD_CHECK(condition)                                                                               \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::cerr << "failed: " #condition "\n";                                                         \
            return 1;                                                                                        \
        }                                                                                                    \
    } while (false)

TEST_F(P2pMedia, AFailedRenameLeavesTheTransferNotDoneWithTheSystemError) {
    // The partial file, bound onto itself, is a mount point: it is written as any file, but the system
    // refuses to rename it (EBUSY).
    const auto run = [&] {
        return with_private_tmpfs("size=1m", [&] {
            const std::string partial = "received_media/.part_q_photo.jpg";
            // The first chunk has to come before the mount, since it creates the file that is then
            // bound onto itself.
            CHILD_CHECK(send(chunk("q", "photo.jpg", 0, 8), "1234").status == 200);
            CHILD_CHECK(::mount(partial.c_str(), partial.c_str(), nullptr, MS_BIND, nullptr) == 0);
            const auto answer = send(chunk("q", "photo.jpg", 4, 8), "5678");
            // Goes to the child's stderr, so that the actual answer is at hand when a check below
            // fails.
            std::cerr << answer.status << " " << answer.body << "\n";
            CHILD_CHECK(answer.status == 500);
            CHILD_CHECK(answer.body == std::strerror(EBUSY));
            const auto progress = record("in_q");
            // All 8 bytes are written and counted, yet the transfer is not done: done stands for
            // the finished file in its place, not for the bytes received.
            CHILD_CHECK(progress.has_value() && !progress->done);
            CHILD_CHECK(progress->error == std::optional<std::string>(std::strerror(EBUSY)));
            CHILD_CHECK(progress->transferred_bytes == 8);
            CHILD_CHECK(media().empty());
            CHILD_CHECK(logs().empty());
            // The bytes stay in the partial file, and no media item or log line speaks of a file
            // that has not arrived.
            CHILD_CHECK(read_file(partial) == "12345678");
            ::umount2(partial.c_str(), MNT_DETACH);
            return 0;
        });
    };
    expect_child_passes(run);
}

TEST_F(P2pMedia, AReadOnlyFolderAnswersTheSystemErrorAndKeepsTheRecord) {
    const auto run = [&] {
        return with_private_tmpfs("size=1m", [&] {
            const std::string data = pattern(70000);
            CHILD_CHECK(send_trusted(chunk("ro", "photo.jpg", 0, 70000), data.substr(0, 32768)).status ==
                        200);
            CHILD_CHECK(::mount(nullptr, "received_media", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
            const auto answer =
                send_trusted(chunk("ro", "photo.jpg", 32768, 70000), data.substr(32768, 32768));
            std::cerr << answer.status << " " << answer.body << "\n";
            CHILD_CHECK(answer.status == 500);
            CHILD_CHECK(answer.body == std::strerror(EROFS));
            const auto progress = record("in_ro");
            CHILD_CHECK(progress.has_value() && !progress->done);
            CHILD_CHECK(progress->transferred_bytes == 32768 && progress->percent == 46);
            CHILD_CHECK(progress->error == std::optional<std::string>(std::strerror(EROFS)));
            CHILD_CHECK(fs::file_size("received_media/.part_ro_photo.jpg") == 32768);
            CHILD_CHECK(media().empty());
            return 0;
        });
    };
    expect_child_passes(run);
}

// A body handed over in the pieces given (a piece larger than a read asks for goes in parts), then either
// its end or a break; counts the reads.
class ScriptedBody final : public http::BodySource {
  public:
    ScriptedBody(std::vector<std::string> pieces, bool breaks)
        : pieces_(std::move(pieces)), breaks_(breaks) {}
    // Hands out at most max bytes of the current piece and remembers the rest in used_: a piece of
    // 10 read with max 4 comes as 4, 4 and 2. The views point into pieces_, which is not changed
    // after construction, so they stay valid as long as this object lives.
    boost::asio::awaitable<std::expected<std::string_view, http::BodyBroken>> read(std::size_t max) override {
        ++reads;
        if (next_ < pieces_.size()) {
            const std::string_view piece = std::string_view(pieces_[next_]).substr(used_, max);
            used_ += piece.size();
            // Moves on as soon as a piece is used up, so that the next read does not return an
            // empty view, which would mean the end. For the same reason the pieces themselves must
            // not be empty.
            if (used_ == pieces_[next_].size()) ++next_, used_ = 0;
            co_return piece;
        }
        // Reached only when all pieces have been handed out, so a break always comes after the
        // scripted bytes and never in place of them.
        if (breaks_) co_return std::unexpected(http::BodyBroken{"connection lost"});
        co_return std::string_view();
    }
    // True once the last piece is used up, even before the read that reports the end; a body
    // scripted to break is never complete.
    bool complete() const override { return next_ == pieces_.size() && !breaks_; }
    // Counts the read that reports the end or the break too, so 0 means that the receiver did not
    // touch the body at all.
    int reads = 0;

  private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    std::size_t used_ = 0; // of pieces_[next_]
    bool breaks_;
};

// A length of nullopt stands for a body whose size is not declared, so the receiver learns it only
// by reading. The body is shared, which lets a test look at its read count after the call.
http::Request streamed_request(Headers headers, std::shared_ptr<ScriptedBody> body,
                               std::optional<std::uint64_t> length) {
    auto request = test::make_request("POST", std::move(headers));
    request.body_source = std::move(body);
    request.content_length = length;
    return request;
}

TEST_F(P2pMedia, AStreamedChunkIsWrittenAsItArrivesAndABrokenOneIsCutBackToItsOffset) {
    const std::string data = pattern(30);
    ASSERT_EQ(send(chunk("s1", "v.bin", 0, 30), data.substr(0, 10)).status, 200u);

    // The second chunk breaks off after 7 of its 10 bytes: the partial file keeps the first chunk only.
    auto broken = std::make_shared<ScriptedBody>(
        std::vector<std::string>{data.substr(10, 4), data.substr(14, 3)}, true);
    // Ten bytes are declared but 4 + 3 arrive before the break. The answer is 400, and the file
    // goes back from up to 17 bytes to the 10 it had before this chunk.
    const auto answer =
        test::call(p2p_receive_media, *state, streamed_request(chunk("s1", "v.bin", 10, 30), broken, 10));
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(read_file("received_media/.part_s1_v.bin"), data.substr(0, 10));
    ASSERT_TRUE(record("in_s1").has_value());
    EXPECT_EQ(record("in_s1")->transferred_bytes, 10u);

    // Sent again at the same offset, in pieces, it continues the file; then the last chunk completes it.
    auto again = std::make_shared<ScriptedBody>(
        std::vector<std::string>{data.substr(10, 1), data.substr(11, 9)}, false);
    EXPECT_EQ(test::call(p2p_receive_media, *state, streamed_request(chunk("s1", "v.bin", 10, 30), again, 10))
                  .status,
              200u);
    // Sent without a declared length: the receiver has to notice by counting that 20 + 10 reaches
    // the total.
    auto last = std::make_shared<ScriptedBody>(std::vector<std::string>{data.substr(20)}, false);
    EXPECT_EQ(test::call(p2p_receive_media, *state,
                         streamed_request(chunk("s1", "v.bin", 20, 30), last, std::nullopt))
                  .status,
              200u);
    ASSERT_EQ(media().size(), 1u);
    EXPECT_EQ(read_file(media().front().saved_path), data);
}

using test::sha256_hex;

// A chunk of several of the receiver's write pieces, each written while the next one is read, handed over
// in pieces of other sizes (as a connection does): it lands whole and in order, and the hash state kept for
// resuming covers exactly the bytes of the file; one that breaks off after some pieces were written is cut
// back to its offset and counted nowhere.
TEST_F(P2pMedia, AChunkOfManyWritePiecesLandsInOrderOrIsCutBackWhole) {
    constexpr std::size_t head = 1000;
    constexpr std::size_t size = 600 * 1024;
    const std::size_t total = head + 2 * size;
    const std::string data = pattern(total, 13);
    const std::string partial = "received_media/.part_big_b.bin";
    const auto pieces = [&](std::size_t from, std::size_t length, std::size_t step) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < length; at += step)
            out.push_back(data.substr(from + at, std::min(step, length - at)));
        return out;
    };
    ASSERT_EQ(send(chunk("big", "b.bin", 0, total), data.substr(0, head)).status, 200u);

    auto broken = std::make_shared<ScriptedBody>(pieces(head, 450 * 1024, 50 * 1024), true);
    EXPECT_EQ(test::call(p2p_receive_media, *state,
                         streamed_request(chunk("big", "b.bin", head, total), broken, size))
                  .status,
              400u);
    EXPECT_EQ(read_file(partial), data.substr(0, head));
    // the page shows at once that the transfer broke off, not its last progress until the idle limit
    ASSERT_TRUE(record("in_big").has_value());
    EXPECT_EQ(record("in_big")->transferred_bytes, head);
    EXPECT_EQ(record("in_big")->error,
              std::optional<std::string>("Связь с отправителем прервалась посреди чанка; принятая часть "
                                         "сохранена, повторная отправка продолжит её"));

    auto whole = std::make_shared<ScriptedBody>(pieces(head, size, 90 * 1024 + 7), false);
    EXPECT_EQ(test::call(p2p_receive_media, *state,
                         streamed_request(chunk("big", "b.bin", head, total), whole, size))
                  .status,
              200u);
    EXPECT_EQ(read_file(partial), data.substr(0, head + size));
    const auto kept = load_partial_record(record_path_for(partial));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->acked, head + size);
    auto digest_source = *kept;
    EXPECT_EQ(offer_digest(partial, digest_source, head + size), sha256_hex(data.substr(0, head + size)));
    EXPECT_FALSE(record("in_big")->error.has_value());

    // pieces of exactly the write size: the body ends on a piece boundary
    auto last = std::make_shared<ScriptedBody>(pieces(head + size, size, 256 * 1024), false);
    EXPECT_EQ(test::call(p2p_receive_media, *state,
                         streamed_request(chunk("big", "b.bin", head + size, total), last, size))
                  .status,
              200u);
    ASSERT_EQ(media().size(), 1u);
    EXPECT_EQ(read_file(media().front().saved_path), data);
}

// What the headers already rule out is answered without reading the body. The status alone would
// not show this, since the same chunk could also be refused after its bytes were read, so the read
// count is checked as well.
TEST_F(P2pMedia, RefusalsFromTheHeadersComeBeforeAnyByteIsRead) {
    ASSERT_EQ(send(chunk("own", "o.bin", 0, 20), pattern(5)).status, 200u);
    struct Case {
        const char* what;
        Headers headers;
        std::optional<std::uint64_t> length;
        const char* remote;
    };
    // The own transfer holds 5 of 20 bytes. The rows are 11 past a total of 10, then 4 + 7 = 11
    // past 10, then the right offset 5 under another sender's name, and last offset 3 where 5 is
    // due.
    const std::vector<Case> cases = {
        {"offset beyond the total", chunk("t1", "a.bin", 11, 10), 1, "10.0.0.7"},
        {"declared length beyond the total", chunk("t2", "a.bin", 4, 10), 7, "10.0.0.7"},
        {"partial of another transfer", chunk("own", "o.bin", 5, 20, "Mallory"), 5, "10.0.0.9"},
        {"offset that does not continue", chunk("own", "o.bin", 3, 20), 5, "10.0.0.7"},
    };
    for (const auto& c : cases) {
        // A new body for every row, so that the count of reads belongs to that row alone.
        auto body = std::make_shared<ScriptedBody>(std::vector<std::string>{std::string(7, 'x')}, false);
        const auto answer =
            test::call(p2p_receive_media, *state, streamed_request(c.headers, body, c.length));
        EXPECT_EQ(answer.status, 409u) << c.what;
        EXPECT_EQ(body->reads, 0) << c.what;
    }
    EXPECT_EQ(read_file("received_media/.part_own_o.bin"), pattern(5));
}

// A first chunk that breaks off leaves neither an empty partial file nor a record of it, also when it
// restarts a partial file that an earlier transfer under the same names had left.
TEST_F(P2pMedia, AFirstChunkThatBreaksOffLeavesNoFile) {
    auto broken = std::make_shared<ScriptedBody>(std::vector<std::string>{pattern(300 * 1024)}, true);
    EXPECT_EQ(test::call(p2p_receive_media, *state,
                         streamed_request(chunk("cut", "c.bin", 0, 1000000), broken, 1000000))
                  .status,
              400u);
    EXPECT_EQ(files(), std::set<std::string>{});
    EXPECT_FALSE(record("in_cut").has_value());

    ASSERT_EQ(send(chunk("cut", "c.bin", 0, 1000000), pattern(100)).status, 200u);
    expire_idle_incoming_transfers(std::numeric_limits<std::uint64_t>::max());
    auto again = std::make_shared<ScriptedBody>(std::vector<std::string>{pattern(10)}, true);
    EXPECT_EQ(test::call(p2p_receive_media, *state,
                         streamed_request(chunk("cut", "c.bin", 0, 1000000), again, 1000000))
                  .status,
              400u);
    EXPECT_EQ(files(), std::set<std::string>{});
}

TEST_F(P2pMedia, AStreamedChunkThatRunsPastTheTotalIsRefusedAndCutBack) {
    // no declared length: the bytes themselves pass the total
    auto body = std::make_shared<ScriptedBody>(std::vector<std::string>{pattern(6), pattern(6)}, false);
    const auto answer = test::call(p2p_receive_media, *state,
                                   streamed_request(chunk("over", "p.bin", 0, 10), body, std::nullopt));
    EXPECT_EQ(answer.status, 409u);
    // a refused first chunk leaves nothing behind
    EXPECT_EQ(files(), std::set<std::string>{});
    EXPECT_TRUE(media().empty());
}

// Bytes beyond the reserve (a tenth of the file system) and the bytes still to come of the other files
// being received now, as the node sees them.
std::uint64_t room_now(std::uint64_t still_to_come_of_others = 0) {
    struct statvfs space {};
    if (::statvfs("received_media", &space) != 0) return 0;
    const std::uint64_t available = std::uint64_t{space.f_bavail} * space.f_frsize;
    const std::uint64_t reserve = disk_reserve_bytes(std::uint64_t{space.f_blocks} * space.f_frsize);
    const std::uint64_t beyond = available > reserve ? available - reserve : 0;
    return beyond > still_to_come_of_others ? beyond - still_to_come_of_others : 0;
}

std::size_t count_lines_with(const std::deque<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& line) { return line.find(text) != line.npos; }));
}

// The room of a file is looked at with its first chunk, which carries its total: a file that cannot fit
// with the reserve kept (a tenth of this 1 MiB tmpfs) is refused before a byte is written, with the
// figures, and logged once per transfer; files being received count with the bytes they still need; one that
// meets a disk filled by something else is refused as before, and its partial file then holds no room.
TEST_F(P2pMedia, AFileThatCannotFitIsRefusedBeforeItsFirstByte) {
    const auto run = [&] {
        return with_private_tmpfs("size=1m", [&] {
            fs::create_directories("received_media");
            const std::uint64_t reserve = disk_reserve_bytes(1024 * 1024);
            const auto refusal_text = [&](std::uint64_t needed, std::uint64_t room) {
                return "Недостаточно места на диске получателя: файлу нужно " + std::to_string(needed) +
                       " байт, а свободно только " + std::to_string(room) + " байт (ещё " +
                       std::to_string(reserve) +
                       " байт на диске должны оставаться свободными). Освободите место на том устройстве "
                       "и отправьте файл снова";
            };
            std::uint64_t room = room_now();
            for (int attempt = 0; attempt < 2; ++attempt) {
                const auto answer = send_trusted(chunk("big", "big.bin", 0, 1000000), pattern(1000));
                CHILD_CHECK(answer.status == 507);
                CHILD_CHECK(answer.body == refusal_text(1000000, room));
            }
            CHILD_CHECK(files().empty());
            CHILD_CHECK(!record("in_big").has_value());
            // once per transfer, however often it is asked
            CHILD_CHECK(count_lines_with(logs(), "Файл 'big.bin' от 'Alice' не принят: недостаточно места на "
                                                 "диске (нужно 1000000 байт, свободно " +
                                                     std::to_string(room) + " байт)") == 1);

            // a file being received holds the room it still needs
            CHILD_CHECK(send_trusted(chunk("a", "a.bin", 0, 600000), pattern(100000)).status == 200);
            room = room_now(500000);
            const auto held_back = send_trusted(chunk("b", "b.bin", 0, 400000), pattern(1000));
            CHILD_CHECK(held_back.status == 507);
            CHILD_CHECK(held_back.body == refusal_text(400000, room));
            CHILD_CHECK(!fs::exists("received_media/.part_b_b.bin"));

            // something else fills the disk: a running transfer's next chunk is refused as before
            { std::ofstream("received_media/other.bin", std::ios::binary) << pattern(800000); }
            const auto full = send_trusted(chunk("a", "a.bin", 100000, 600000), pattern(100000));
            CHILD_CHECK(full.status == 507);
            CHILD_CHECK(full.body == "Недостаточно места на диске: на нём должно оставаться не меньше " +
                                         std::to_string(reserve) + " байт");
            CHILD_CHECK(fs::file_size("received_media/.part_a_a.bin") == 100000);
            CHILD_CHECK(record("in_a")->transferred_bytes == 100000);
            CHILD_CHECK(record("in_a")->error == std::optional<std::string>(full.body));
            CHILD_CHECK(count_lines_with(logs(), "Файл 'a.bin' от 'Alice' не принят") == 1);

            // once the space is free again, the partial file left by the refusal holds back nothing of it
            fs::remove("received_media/other.bin");
            CHILD_CHECK(send_trusted(chunk("b", "b.bin", 0, 400000), pattern(400000)).status == 200);
            CHILD_CHECK(fs::file_size("received_media/.part_a_a.bin") == 100000);

            // a chunk that does not continue its file (one sent behind a refused one) is refused as such,
            // however large, and the record keeps showing the bytes held
            CHILD_CHECK(send_trusted(chunk("far", "f.bin", 0, 300000), pattern(100)).status == 200);
            const auto behind = send_trusted(chunk("far", "f.bin", 200000, 300000), pattern(100000));
            CHILD_CHECK(behind.status == 409);
            CHILD_CHECK(record("in_far")->transferred_bytes == 100);
            CHILD_CHECK(fs::file_size("received_media/.part_far_f.bin") == 100);
            return 0;
        });
    };
    expect_child_passes(run);
}

#undef CHILD_CHECK

} // namespace
} // namespace p2p_media_test
} // namespace tessaly::p2p
