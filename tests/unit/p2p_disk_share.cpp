// The strangers' share of the disk and the in-memory index of partial files it is counted on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "p2p/disk_share.hpp"
#include "p2p/partial_index.hpp"

namespace tessaly::p2p {
namespace p2p_disk_share_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

struct ShareCase {
    const char* what;
    Room room;
    std::uint64_t reserve;
    ShareAsk ask;
    ShareVerdict verdict;
    std::uint64_t bytes_short = 0;
    std::uint64_t inodes_short = 0;
};

TEST(DiskShare, StrangersKeepToTheirShareWhileATrustedPeerMayUseTheRoomDownToTheReserve) {
    const Room big{100 * GiB, 50 * GiB, 1'000'000, 900'000};
    const Room small{2000 * MiB, 1100 * MiB, 100'000, 90'000}; // 1000 MiB above a 100 MiB reserve
    const Room few_inodes{2000 * MiB, 1100 * MiB, 4096, 1030}; // strangers stop at 1024 free
    const auto stranger = [](std::uint64_t incoming, Held sender, Held all, bool new_file = false) {
        return ShareAsk{true, new_file, incoming, sender, all, 0};
    };
    const auto trusted = [](std::uint64_t incoming, bool new_file = false, std::uint64_t pending = 0) {
        return ShareAsk{false, new_file, incoming, {}, {}, pending};
    };
    const ShareCase cases[] = {
        {"a stranger's first file", small, 100 * MiB, stranger(10 * MiB, {}, {}, true), ShareVerdict::fits},
        // a tenth of what is free above the reserve and what strangers hold: 102 MiB when they hold 20 MiB
        {"one stranger may take the whole share", small, 100 * MiB,
         stranger(82 * MiB, {20 * MiB, 1}, {20 * MiB, 1}), ShareVerdict::fits},
        {"one stranger beyond it", small, 100 * MiB, stranger(83 * MiB, {20 * MiB, 1}, {20 * MiB, 1}),
         ShareVerdict::no_share},
        {"all strangers beyond their share", small, 100 * MiB, stranger(2 * MiB, {}, {109 * MiB, 10}, true),
         ShareVerdict::no_share}, // (1000 + 109) / 10
        {"all strangers up to their share", small, 100 * MiB, stranger(2 * MiB, {}, {108 * MiB, 10}, true),
         ShareVerdict::fits},
        {"a large disk caps the share at 2 GiB", big, GiB, stranger(MiB, {}, {2 * GiB, 30}, true),
         ShareVerdict::no_share},
        {"under the cap on a large disk", big, GiB, stranger(MiB, {}, {GiB, 30}, true), ShareVerdict::fits},
        {"a stranger's 17th unfinished file", big, GiB, stranger(1, {16, 16}, {16, 16}, true),
         ShareVerdict::too_many_files},
        {"a stranger's chunk of a file it holds, at 16", big, GiB, stranger(1, {16, 16}, {16, 16}),
         ShareVerdict::fits},
        {"the 65th file of all strangers", big, GiB, stranger(1, {}, {64, 64}, true),
         ShareVerdict::too_many_files},
        {"a stranger's new file above the inode floor", few_inodes, 100 * MiB, stranger(1, {}, {}, true),
         ShareVerdict::fits},
        {"a stranger's new file at the inode floor", Room{2000 * MiB, 1100 * MiB, 4096, 1025}, 100 * MiB,
         stranger(1, {}, {}, true), ShareVerdict::no_share},
        {"a stranger's chunk takes no inode", Room{2000 * MiB, 1100 * MiB, 4096, 10}, 100 * MiB,
         stranger(1, {1, 1}, {1, 1}), ShareVerdict::fits},
        {"a stranger's chunk into the reserve", small, 100 * MiB, stranger(1001 * MiB, {}, {}, true),
         ShareVerdict::no_room},
        {"a trusted file far beyond the strangers' share", small, 100 * MiB, trusted(900 * MiB, true),
         ShareVerdict::fits},
        {"a trusted chunk into the reserve", small, 100 * MiB, trusted(1001 * MiB), ShareVerdict::no_room,
         MiB},
        {"chunks under way count as taken", small, 100 * MiB, trusted(600 * MiB, false, 500 * MiB),
         ShareVerdict::no_room, 100 * MiB},
        {"a trusted file where strangers stop for inodes", Room{2000 * MiB, 1100 * MiB, 4096, 300}, 100 * MiB,
         trusted(1, true), ShareVerdict::fits},
        // 4096 / 20 = 204 kept, plus the two of the new file
        {"a trusted file into the inode reserve", Room{2000 * MiB, 1100 * MiB, 4096, 200}, 100 * MiB,
         trusted(1, true), ShareVerdict::no_room, 0, 6},
        {"a trusted sender's 17th file", big, GiB, ShareAsk{false, true, 1, {5, 16}, {}, 0},
         ShareVerdict::too_many_files},
    };
    for (const auto& c : cases) {
        const auto answer = judge_share(c.room, c.reserve, c.ask);
        EXPECT_EQ(answer.verdict, c.verdict) << c.what;
        EXPECT_EQ(answer.bytes_short, c.bytes_short) << c.what;
        EXPECT_EQ(answer.inodes_short, c.inodes_short) << c.what;
    }
}

TEST(DiskShare, TheInodeReserveIsATwentiethAndAtMost1024) {
    EXPECT_EQ(inode_reserve(4096), 204u);
    EXPECT_EQ(inode_reserve(10'000'000), 1024u);
    EXPECT_EQ(inode_reserve(0), 0u);
    // the share: a tenth of what is free above the reserve and what strangers hold, at most 2 GiB
    EXPECT_EQ(stranger_share_bytes(Room{0, 1100 * MiB, 0, 0}, 100 * MiB, 0), 100 * MiB);
    EXPECT_EQ(stranger_share_bytes(Room{0, 1000 * MiB, 0, 0}, 100 * MiB, 100 * MiB), 100 * MiB);
    EXPECT_EQ(stranger_share_bytes(Room{0, 50 * MiB, 0, 0}, 100 * MiB, 0), 0u);
    EXPECT_EQ(stranger_share_bytes(Room{0, 500 * GiB, 0, 0}, GiB, 0), 2 * GiB);
}

class Index : public ::testing::Test {
  protected:
    const Room room{2000 * MiB, 1100 * MiB, 100'000, 90'000};
    const std::uint64_t reserve = 100 * MiB;
    PartialIndex index;

    ShareVerdict put(const std::string& partial, const std::string& key, bool stranger, std::uint64_t bytes,
                     std::uint64_t now) {
        const auto admission = index.admit(partial, key, stranger, bytes, room, reserve, now);
        if (admission.answer.verdict == ShareVerdict::fits) index.settle(partial, bytes);
        return admission.answer.verdict;
    }
};

TEST_F(Index, StrangersAreCountedTogetherAndAChunkUnderWayHoldsItsBytesUntilItEnds) {
    EXPECT_EQ(put("m/.part_a_x", "addr 10.0.0.7 X", true, 20 * MiB, 100), ShareVerdict::fits);
    EXPECT_EQ(put("m/.part_b_x", "addr 10.0.0.8 Y", true, 20 * MiB, 100), ShareVerdict::fits);
    EXPECT_EQ(put("m/.part_c_x", "cert " + std::string(64, 'a'), false, 500 * MiB, 100), ShareVerdict::fits);
    EXPECT_EQ(index.strangers().bytes, 40 * MiB);
    EXPECT_EQ(index.strangers().files, 2u);
    // a chunk under way counts before it is written: another one cannot slip past
    auto first = index.admit("m/.part_d_x", "addr 10.0.0.9 Z", true, 60 * MiB, room, reserve, 100);
    ASSERT_EQ(first.answer.verdict, ShareVerdict::fits);
    EXPECT_EQ(
        index.admit("m/.part_e_x", "addr 10.0.0.9 Z", true, 10 * MiB, room, reserve, 100).answer.verdict,
        ShareVerdict::no_share);
    index.settle("m/.part_d_x", MiB); // the chunk broke off after one MiB
    EXPECT_EQ(index.strangers().bytes, 41 * MiB);
    EXPECT_EQ(put("m/.part_e_x", "addr 10.0.0.9 Z", true, 10 * MiB, 100), ShareVerdict::fits);
    index.remove("m/.part_a_x");
    index.remove("m/.part_a_x"); // twice changes nothing
    EXPECT_EQ(index.strangers().bytes, 31 * MiB);
    EXPECT_EQ(index.strangers().files, 3u);
    EXPECT_EQ(index.size(), 4u);
}

// Strangers' first chunks judged at once against one measurement of the room: each file admitted since
// the measurement counts as taking its inodes, so that together they stop at the floor as one alone does.
TEST_F(Index, NewFilesAdmittedSinceTheRoomWasMeasuredCountAgainstTheInodeFloor) {
    const Room measured{2000 * MiB, 1100 * MiB, 4096, 1024 + 3 * inodes_per_partial}; // floor: 1024
    const auto before = index.new_files_admitted();
    std::vector<ShareVerdict> verdicts;
    for (const char* name : {"m/.part_a_x", "m/.part_b_x", "m/.part_c_x", "m/.part_d_x"})
        verdicts.push_back(
            index.admit(name, std::string("addr 10.0.0.7 ") + name, true, 0, measured, reserve, 100, before)
                .answer.verdict);
    EXPECT_EQ(verdicts, (std::vector{ShareVerdict::fits, ShareVerdict::fits, ShareVerdict::fits,
                                     ShareVerdict::no_share}));
    EXPECT_EQ(index.new_files_admitted(), before + 3);
    // measured again once they are on the disk, the room shows what they took and they count no longer
    const Room later{2000 * MiB, 1100 * MiB, 4096, 1024 + inodes_per_partial};
    EXPECT_EQ(
        index
            .admit("m/.part_d_x", "addr 10.0.0.7 d", true, 0, later, reserve, 100, index.new_files_admitted())
            .answer.verdict,
        ShareVerdict::fits);
}

TEST_F(Index, AStrangersFileLivesADayFromItsFirstChunkHoweverOftenItGrows) {
    const std::uint64_t start = 1'700'000'000;
    ASSERT_EQ(put("m/.part_s_x", "addr 10.0.0.7 X", true, 1, start), ShareVerdict::fits);
    ASSERT_EQ(put("m/.part_t_x", "cert " + std::string(64, 'a'), false, 1, start), ShareVerdict::fits);
    // one byte every hour keeps neither past the first chunk's day; the trusted one is not a stranger's
    for (std::uint64_t hour = 1; hour < 24; ++hour) {
        ASSERT_EQ(put("m/.part_s_x", "addr 10.0.0.7 X", true, 1 + hour, start + hour * 3600),
                  ShareVerdict::fits);
        EXPECT_TRUE(index.expired_strangers(start + hour * 3600).empty()) << hour;
    }
    EXPECT_EQ(index.expired_strangers(start + stranger_partial_lifetime_secs),
              std::vector<std::string>{"m/.part_s_x"});
    EXPECT_EQ(index.first_chunk_of("m/.part_s_x"), start);
    // a chunk under way is never expired under it
    ASSERT_EQ(
        index.admit("m/.part_s_x", "addr 10.0.0.7 X", true, 1, room, reserve, start + 90'000).answer.verdict,
        ShareVerdict::fits);
    EXPECT_TRUE(index.expired_strangers(start + 90'000).empty());
}

TEST_F(Index, ATrustedPeerShortOfRoomIsOfferedTheStrangersIdleFilesOldestFirst) {
    ASSERT_EQ(put("m/.part_new_x", "addr 10.0.0.7 X", true, 20 * MiB, 300), ShareVerdict::fits);
    ASSERT_EQ(put("m/.part_old_x", "addr 10.0.0.8 Y", true, 20 * MiB, 100), ShareVerdict::fits);
    ASSERT_EQ(put("m/.part_mine_x", "cert " + std::string(64, 'a'), false, 20 * MiB, 50), ShareVerdict::fits);
    ASSERT_EQ(index.admit("m/.part_busy_x", "addr 10.0.0.9 Z", true, MiB, room, reserve, 200).answer.verdict,
              ShareVerdict::fits);
    const auto admission =
        index.admit("m/.part_t_x", "cert " + std::string(64, 'b'), false, 1001 * MiB, room, reserve, 400);
    ASSERT_EQ(admission.answer.verdict, ShareVerdict::no_room);
    std::vector<std::string> offered;
    for (const auto& e : admission.evictable)
        offered.push_back(e.partial);
    // not the trusted peer's own, not the one a chunk is being written into
    EXPECT_EQ(offered, (std::vector<std::string>{"m/.part_old_x", "m/.part_new_x"}));
    // a stranger refused is offered nothing to remove
    EXPECT_TRUE(index.admit("m/.part_u_x", "addr 10.0.0.3 U", true, 1001 * MiB, room, reserve, 400)
                    .evictable.empty());
}

TEST(IndexLoad, ReadsTheFolderOnceAndKnowsRecordsBySenderWithAnOlderRecordsTimeTakenAsNow) {
    char name[] = "/tmp/p2p_index_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string folder = name;
    const auto write = [&](const std::string& file, const std::string& text) {
        std::ofstream(folder + "/" + file, std::ios::binary) << text;
    };
    ResumableSha256 hash;
    hash.update("abc");
    PartialRecord with_time{"addr 10.0.0.7 X", "t1", "a.bin", 100, 3, hash, 1'600'000'000};
    PartialRecord without_time{"cert " + std::string(64, 'c'), "t2", "b.bin", 100, 3, hash};
    write(".part_t1_a.bin", "abc");
    write(".part_t2_b.bin", "abc");
    write(".part_t3_c.bin", "abcdef"); // no record: nobody's, and counted as a stranger's
    ASSERT_TRUE(save_partial_record(folder + "/.resume_t1_a.bin", with_time));
    ASSERT_TRUE(save_partial_record(folder + "/.resume_t2_b.bin", without_time));
    ASSERT_TRUE(save_partial_record(folder + "/.resume_t9_z.bin", with_time)); // names another file
    write(".resume_t4_d.bin", "{}");                                           // no partial, no record

    PartialIndex index;
    const auto stranger = [](const std::string& key) { return !key.starts_with("cert "); };
    index.ensure_loaded(folder, 1'700'000'000, stranger);
    EXPECT_EQ(index.size(), 3u);
    EXPECT_EQ(index.first_chunk_of(folder + "/.part_t1_a.bin"), 1'600'000'000u);
    EXPECT_EQ(index.first_chunk_of(folder + "/.part_t2_b.bin"), 1'700'000'000u);
    EXPECT_EQ(index.strangers().files, 2u);
    EXPECT_EQ(index.strangers().bytes, 9u);
    const auto found = index.records_of("addr 10.0.0.7 X", "a.bin");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, folder + "/.part_t1_a.bin");
    EXPECT_EQ(found[0].second.transfer_key, "t1");
    EXPECT_TRUE(index.records_of("addr 10.0.0.7 X", "b.bin").empty());
    EXPECT_EQ(index.records_of(without_time.sender_key, "b.bin").size(), 1u);
    // the second call for the same folder reads nothing: a file put there since is not seen
    write(".part_t5_e.bin", "x");
    index.ensure_loaded(folder, 1'700'000'100, stranger);
    EXPECT_EQ(index.size(), 3u);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace
} // namespace p2p_disk_share_test
} // namespace tessaly::p2p
