// The receiver's disk share through its handlers: strangers within their share of the bytes, the files and
// the inodes, a trusted peer's file taking the room their partial files held, a stranger's partial file
// living a day from its first chunk, completed files of strangers per minute, and resume questions per
// address answered from the index.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "p2p/disk_share.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partial_index.hpp"
#include "p2p/partial_state.hpp"
#include "support/p2p.hpp"

namespace tessaly::p2p {
namespace p2p_share_test {
namespace {

namespace fs = std::filesystem;
using test::chunk;
using test::Headers;
using test::pattern;

constexpr std::uint64_t KiB = 1024;

// A node whose media folder lies on a small disk: the room it sees is a fixed size less what the folder
// holds, in bytes and in files.
class ShareNode : public test::ReceivingNode {
  protected:
    void SetUp() override {
        test::ReceivingNode::SetUp();
        set_room_for_tests([this](const char* folder) -> std::expected<Room, int> {
            std::uint64_t used = 0;
            std::uint64_t files = 0;
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                used += it->is_regular_file() ? it->file_size() : 0;
                ++files;
            }
            return Room{disk_bytes, disk_bytes - std::min(disk_bytes, used), disk_inodes,
                        free_inodes - std::min(free_inodes, files)};
        });
    }
    void TearDown() override {
        set_room_for_tests({});
        test::ReceivingNode::TearDown();
    }

    void trust(const std::string& fingerprint, const char* name) {
        testing::internal::CaptureStdout();
        state->upsert_peer(name, "10.0.0.50", 8443, fingerprint);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(state->set_trust(fingerprint, true));
    }
    http::Response from_peer(Headers headers, std::string body, const std::string& fingerprint) {
        return test::call(
            p2p_receive_media, *state,
            test::make_request("POST", std::move(headers), std::move(body), "10.0.0.50", fingerprint));
    }
    static std::set<std::string> files() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator("received_media"))
            names.insert(entry.path().filename());
        return names;
    }
    std::size_t logs_with(const std::string& part) {
        std::size_t n = 0;
        for (const auto& line : state->logs())
            n += line.find(part) != std::string::npos;
        return n;
    }

    // 10 MB: a reserve of 1 MB, strangers a tenth of the rest
    std::uint64_t disk_bytes = 10'000'000;
    std::uint64_t disk_inodes = 1'000'000;
    std::uint64_t free_inodes = 900'000;
    const std::string alice = test::peer_fingerprint;
};

const char* const no_share = "Недостаточно места для файлов незаверенных устройств: их доля диска занята";

TEST_F(ShareNode, StrangersStopAtTheirShareAndATrustedFileTakesTheRoomOfTheirOldestPartialFiles) {
    trust(alice, "Alice");
    // strangers from six addresses, a minute apart, each 200 KB of a 250 KB file: the share is a tenth of
    // what is free above the reserve and what they hold, about 900 KB, and a first chunk claims its whole
    // file
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 6; ++i) {
        test::use_fixed_clock(test::start_secs + 60 * i);
        const std::string id = "x" + std::to_string(i);
        const auto answer =
            send(chunk(id, "fill.bin", 0, 250'000), pattern(200'000), "10.0.0." + std::to_string(100 + i));
        if (answer.status == 200) {
            ++accepted;
        } else {
            EXPECT_EQ(answer.status, 507u);
            EXPECT_EQ(answer.body, no_share);
            ++refused;
        }
    }
    EXPECT_EQ(accepted, 4);
    EXPECT_EQ(refused, 2);
    // nor does an address that holds a file of its own get another in
    const auto more = send(chunk("x0b", "more.bin", 0, 250'000), pattern(100'000), "10.0.0.100");
    EXPECT_EQ(more.status, 507u);
    EXPECT_FALSE(fs::exists("received_media/.part_x0b_more.bin"));

    // Alice's file needs 8.95 MB of the 8.2 MB free above the reserve: all four strangers' files go, oldest
    // first, the last one while its transfer is live (a chunk of it sent lately does not keep its file)
    test::use_fixed_clock(test::start_secs + 190);
    const std::string data = pattern(8'950'000);
    ASSERT_EQ(from_peer(chunk("a", "film.mp4", 0, 8'950'000), data, alice).status, 200u);
    const auto left = files();
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(left.contains(".part_x" + std::to_string(i) + "_fill.bin")) << i;
        EXPECT_FALSE(left.contains(".resume_x" + std::to_string(i) + "_fill.bin")) << i;
    }
    EXPECT_TRUE(left.contains(std::to_string(test::start_secs + 190) + "_film.mp4"));
    EXPECT_EQ(logs_with("место нужно файлу заверенного устройства"), 4u);
    std::vector<std::string> removed; // in the order they went (the log is newest first)
    for (const auto& line : state->logs())
        if (const auto at = line.find("'.part_x"); at != std::string::npos)
            removed.insert(removed.begin(), line.substr(at + 8, 1));
    EXPECT_EQ(removed, (std::vector<std::string>{"0", "1", "2", "3"}));
    // the stranger's next chunk finds no file to continue
    EXPECT_EQ(send(chunk("x3", "fill.bin", 200'000, 250'000), pattern(10), "10.0.0.103").status, 409u);
    // the trusted peer still stops at the reserve, with nothing of strangers' left to give way
    const auto over = from_peer(chunk("b", "more.mp4", 0, 2'000'000), pattern(2'000'000), alice);
    EXPECT_EQ(over.status, 507u);
    EXPECT_TRUE(over.body.starts_with("Недостаточно места на диске")) << over.body;
}

TEST_F(ShareNode, StrangersLeaveAQuarterOfTheInodesAndATrustedFileStillGetsOne) {
    trust(alice, "Alice");
    disk_inodes = 4096;
    free_inodes = 1100; // strangers stop below 1024 free
    // empty files, each complete at once, from many addresses (each within its files per minute)
    int accepted = 0;
    http::Response last;
    for (int i = 0; i < 200 && last.status != 507; ++i) {
        last =
            send(chunk("e" + std::to_string(i), "empty.txt", 0, 0), "", "10.0.1." + std::to_string(i % 50));
        accepted += last.status == 200;
    }
    EXPECT_EQ(last.status, 507u);
    EXPECT_EQ(last.body, no_share);
    EXPECT_EQ(accepted, 1100 - 1024 - 1); // a new file counts its record's inode as well
    ASSERT_EQ(from_peer(chunk("a", "note.txt", 0, 5), "hello", alice).status, 200u);
    EXPECT_EQ(state->media().front().filename, std::to_string(test::start_secs) + "_note.txt");
}

TEST_F(ShareNode, AStrangersFilesAreBoundedInNumberOnDiskNotOnlyWhileTheyRun) {
    for (std::size_t i = 0; i < max_unfinished_files_per_sender; ++i)
        ASSERT_EQ(send(chunk("p" + std::to_string(i), "p.bin", 0, 100), "x").status, 200u) << i;
    // the claims of running transfers expire after a minute; the files on disk still count
    test::use_fixed_clock(test::start_secs + 3600);
    expire_idle_incoming_transfers(test::start_secs + 3600);
    const auto refused = send(chunk("p99", "p.bin", 0, 100), "x");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body,
              "Слишком много незавершённых файлов: не больше 16 от одного отправителя и 64 от всех "
              "незаверенных устройств");
    // a file it holds goes on; once one completes, another may start
    EXPECT_EQ(send(chunk("p0", "p.bin", 1, 100), pattern(99)).status, 200u);
    EXPECT_EQ(send(chunk("p99", "p.bin", 0, 100), "x").status, 200u);
}

TEST_F(ShareNode, AStrangersPartialFileLivesADayFromItsFirstChunkHoweverOftenABytesComes) {
    trust(alice, "Alice");
    ASSERT_EQ(send(chunk("s", "slow.bin", 0, 1000), "a").status, 200u);
    ASSERT_EQ(from_peer(chunk("t", "slow.bin", 0, 1000), "a", alice).status, 200u);
    // the first chunk's time is kept in the record, for a restart
    std::ifstream saved("received_media/.resume_s_slow.bin");
    EXPECT_EQ(nlohmann::json::parse(saved)["first_chunk"], test::start_secs);
    // a byte every six hours, the claim expired between them
    std::uint64_t now = test::start_secs;
    for (int i = 1; i < 4; ++i) {
        now += 6 * 3600;
        test::use_fixed_clock(now);
        expire_idle_incoming_transfers(now);
        ASSERT_EQ(send(chunk("s", "slow.bin", i, 1000), "b").status, 200u);
        ASSERT_EQ(from_peer(chunk("t", "slow.bin", i, 1000), "b", alice).status, 200u);
        EXPECT_EQ(remove_stale_partial_files(*state, now), 0u);
    }
    // a byte moments before the day ends: the transfer is live, and still does not keep the file
    now = test::start_secs + stranger_partial_lifetime_secs - 10;
    test::use_fixed_clock(now);
    expire_idle_incoming_transfers(now);
    ASSERT_EQ(send(chunk("s", "slow.bin", 4, 1000), "b").status, 200u);
    now += 10;
    test::use_fixed_clock(now);
    EXPECT_EQ(remove_stale_partial_files(*state, now), 1u);
    const auto left = files();
    EXPECT_EQ(left, (std::set<std::string>{".part_t_slow.bin", ".resume_t_slow.bin"}));
    EXPECT_EQ(
        logs_with("Удалён незавершённый файл '.part_s_slow.bin' незаверенного устройства: прошли сутки с "
                  "его первого чанка"),
        1u);
    // what was removed is gone from the index too: the same transfer starts afresh
    EXPECT_EQ(send(chunk("s", "slow.bin", 5, 1000), "c").status, 409u);
    EXPECT_EQ(send(chunk("s", "slow.bin", 0, 1000), "c").status, 200u);
}

TEST_F(ShareNode, AStrangerCompletesAHundredFilesAMinuteFromOneAddress) {
    trust(alice, "Alice");
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(send(chunk("c" + std::to_string(i), "c.txt", 0, 1), "c").status, 200u) << i;
    const auto refused = send(chunk("c100", "c.txt", 0, 1), "c");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, "Слишком много файлов с этого адреса: не больше 100 в минуту");
    EXPECT_FALSE(fs::exists("received_media/.part_c100_c.txt"));
    // a chunk that does not complete its file is not counted; another address, a trusted peer are not held
    EXPECT_EQ(send(chunk("d", "d.txt", 0, 2), "d").status, 200u);
    EXPECT_EQ(send(chunk("e", "e.txt", 0, 1), "e", "10.0.0.8").status, 200u);
    EXPECT_EQ(from_peer(chunk("f", "f.txt", 0, 1), "f", alice).status, 200u);
    test::use_fixed_clock(test::start_secs + 60);
    EXPECT_EQ(send(chunk("c100", "c.txt", 0, 1), "c").status, 200u);
}

Headers question(const std::string& filename, const std::string& total, const std::string& sender = "Alice") {
    return {{"X-Sender", sender}, {"X-Filename", filename}, {"X-Total-Size", total}};
}

TEST_F(ShareNode, ResumeQuestionsAreAnsweredFromTheIndexAmongManyRecordsAndLimitedPerAddress) {
    trust(alice, "Alice");
    disk_bytes = 100'000'000; // the records take 12 MB
    // 20,000 strangers' records at start, none of them the asker's
    fs::create_directories("received_media");
    ResumableSha256 hash;
    hash.update("x");
    for (int i = 0; i < 20'000; ++i) {
        const std::string id = "r" + std::to_string(i);
        std::ofstream("received_media/.part_" + id + "_a.bin") << "x";
        ASSERT_TRUE(save_partial_record(
            "received_media/.resume_" + id + "_a.bin",
            PartialRecord{"addr 10.0.2." + std::to_string(i % 250) + " Alice", id, "a.bin", 300, 1, hash}));
    }
    const auto ask = [&](const char* remote, const std::string& fingerprint = {}) {
        return test::call(p2p_media_resume, *state,
                          test::make_request("POST", question("a.bin", "300"), {}, remote, fingerprint));
    };
    EXPECT_EQ(ask("10.0.0.50", alice).body, R"({"found":false})");
    EXPECT_EQ(partial_index().size(), 20'000u);
    // strangers hold far more than their files' share: a trusted peer's file still starts and is found
    ASSERT_EQ(from_peer(chunk("mine", "a.bin", 0, 300), pattern(120), alice).status, 200u);
    const auto found = nlohmann::json::parse(ask("10.0.0.50", alice).body);
    EXPECT_EQ(found["transfer_id"], "mine");
    EXPECT_EQ(found["bytes_held"], 120);
    // a stranger is answered its own record, and never another's of the same name and size
    const auto own = nlohmann::json::parse(ask("10.0.2.3").body);
    ASSERT_EQ(own["found"], true);
    EXPECT_EQ(std::stoi(own["transfer_id"].get<std::string>().substr(1)) % 250, 3);
    EXPECT_EQ(nlohmann::json::parse(ask("10.0.3.3").body)["found"], false);

    for (int i = 2; i < 100; ++i)
        ASSERT_EQ(ask("10.0.0.50", alice).status, 200u) << i;
    const auto refused = ask("10.0.0.50", alice);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body,
              "Слишком много вопросов о незавершённых файлах с этого адреса: не больше 100 за 10 с");
    EXPECT_EQ(ask("10.0.0.8").status, 200u);
    test::use_fixed_clock(test::start_secs + 10);
    EXPECT_EQ(ask("10.0.0.50", alice).status, 200u);
}

} // namespace
} // namespace p2p_share_test
} // namespace tessaly::p2p
