// The files kept across restarts: the trust file, the received index, the listing of the received folder,
// the atomic write, and the table of types that received files are served with.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "models/app_state.hpp"
#include "models/input.hpp"
#include "models/media_types.hpp"
#include "models/saved.hpp"
#include "models/state_tasks.hpp"

namespace tessaly::models {
namespace models_saved_test {
namespace {

namespace fs = std::filesystem;

// Both are 64 characters long, 4 plus 60, the length a fingerprint needs to be accepted. fp_a
// sorts before fp_b, which the order checks below rely on.
const std::string fp_a = "aa11" + std::string(60, '1');
const std::string fp_b = "bb22" + std::string(60, '2');

// Gives each test its own folder under the system's temporary one, with an empty media folder
// inside, and removes it afterwards. Trust file, index and journal are placed in root beside
// media, so that listings of media do not meet them.
class SavedFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test programs that run at the same time, and tests
        // within one program, out of each other's folders.
        root = fs::temp_directory_path() / ("tessaly-saved-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run that was killed may have left a folder under the same name if the process
        // id came round again.
        fs::remove_all(root);
        fs::create_directories(root / "media");
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& path, const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the bytes can be
        // read back once this returns. Parent folders are not created, and a failed write is not
        // reported.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read(const fs::path& path) {
        // The result has two layers: the outer one fails on a read error, the inner one is empty
        // when there is no file. Both become "(none)", which keeps an absent file distinct from an
        // empty one, read as "".
        auto text = read_file_if_any(path.string());
        return text && *text ? **text : std::string("(none)");
    }
    fs::path root;
};

TEST(TrustFile, NameIsPerPort) {
    EXPECT_EQ(trust_file_name(8443), ".trusted_8443.json");
    EXPECT_EQ(trust_file_name(9444), ".trusted_9444.json");
}

TEST(TrustFile, RoundTripKeepsNamesAddressesAndPortsInFingerprintOrder) {
    // Given in descending order on purpose: the decoded list has to come back with fp_a first. The
    // entries also cover quotes, non-ASCII letters, an empty name and port 0.
    const std::vector<TrustedPeer> peers{
        {fp_b, "Кухня \"2\"", {"10.0.0.2", "192.168.1.5"}, 9444, true, 1, {"192.168.1.5"}},
        {fp_a, "", {"10.0.0.1"}, 0, false, 0},
    };
    const std::string text = encode_trust_file(peers);
    auto decoded = decode_trust_file(text);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0], peers[1]);
    EXPECT_EQ((*decoded)[1], peers[0]);
    // equal tables give equal files, whatever order they came in
    EXPECT_EQ(encode_trust_file({peers[1], peers[0]}), text);
    // No peers still give a complete file with an empty list, and the text ends in a newline.
    EXPECT_EQ(encode_trust_file({}), "{\"trusted\":[]}\n");
    // an entry without relayed addresses is written as before they were kept
    EXPECT_EQ(text.find("relayed_ips"), text.rfind("relayed_ips"));
    // files without the later members read as before
    auto older = decode_trust_file(R"({"trusted":[{"fingerprint":")" + fp_a +
                                   R"(","ips":["10.0.0.1"],"name":"A","port":1}]})");
    ASSERT_TRUE(older) << older.error();
    // The members this file lacks take the values false and 0, and the relayed list stays empty.
    EXPECT_EQ((*older)[0], (TrustedPeer{fp_a, "A", {"10.0.0.1"}, 1, false, 0}));
    // relayed marks that name no address of the entry are passed over, the entry kept
    auto marked = decode_trust_file(R"({"trusted":[{"fingerprint":")" + fp_a +
                                    R"(","ips":["10.0.0.1","10.0.0.2"],"name":"A","port":1,)"
                                    R"("relayed_ips":["10.0.0.2","10.0.0.9",7]}]})");
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ((*marked)[0].relayed_ips, std::vector<std::string>{"10.0.0.2"});
}

TEST(TrustFile, AnyDamageRefusesTheWholeFile) {
    // A valid entry placed beside damage: it must not be salvaged from a file that is otherwise
    // refused.
    const std::string good = R"({"fingerprint":")" + fp_a + R"(","ips":["10.0.0.1"],"name":"A","port":8443})";
    // Pairs of file text and the exact reason. Entries are counted from 1, so the 7 after one good
    // entry is entry 2. An empty text is refused as invalid JSON rather than read as an empty
    // table. In the last case proven_ips is 2 while the entry has only one address.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "not valid JSON"},
        {"{\"trusted\":[" + good + "]", "not valid JSON"}, // cut short
        {"[]", "not a JSON object"},
        {"{}", "no \"trusted\" list"},
        {"{\"trusted\":{}}", "no \"trusted\" list"},
        {"{\"trusted\":[" + good + ",7]}", "entry 2: not an object"},
        {R"({"trusted":[{"fingerprint":"abc","ips":["1.2.3.4"],"name":"A","port":1}]})",
         "entry 1: no usable \"fingerprint\""},
        {R"({"trusted":[{"fingerprint":")" + fp_a + R"(","ips":["1.2.3.4"],"port":1}]})",
         "entry 1: no \"name\" text"},
        {R"({"trusted":[{"fingerprint":")" + fp_a + R"(","ips":["1.2.3.4"],"name":"A","port":70000}]})",
         "entry 1: no \"port\" from 0 to 65535"},
        {R"({"trusted":[{"fingerprint":")" + fp_a + R"(","ips":["1.2.3.4"],"name":"A","port":-1}]})",
         "entry 1: no \"port\" from 0 to 65535"},
        {R"({"trusted":[{"fingerprint":")" + fp_a + R"(","ips":[1],"name":"A","port":1}]})",
         "entry 1: an address that is not a text"},
        {R"({"trusted":[{"fingerprint":")" + fp_a + R"(","name":"A","port":1}]})",
         "entry 1: no \"ips\" list"},
        {R"({"trusted":[{"fingerprint":")" + fp_a +
             R"(","ips":["1.2.3.4"],"name":"A","port":1,"certificate":1}]})",
         "entry 1: \"certificate\" is not true or false"},
        {R"({"trusted":[{"fingerprint":")" + fp_a +
             R"(","ips":["1.2.3.4"],"name":"A","port":1,"proven_ips":2}]})",
         "entry 1: \"proven_ips\" beyond the addresses"},
    };
    for (const auto& [text, reason] : cases) {
        auto decoded = decode_trust_file(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), reason) << text;
    }
    // members in another order, extra members and white space are fine
    auto relaxed = decode_trust_file(" { \"extra\": 1, \"trusted\": [ " + good + " ] } \n");
    ASSERT_TRUE(relaxed) << relaxed.error();
    EXPECT_EQ(relaxed->size(), 1u);
}

TEST_F(SavedFiles, AtomicWriteIsOwnerOnlyAndReplacesWhole) {
    const std::string path = (root / ".trusted_8443.json").string();
    ASSERT_TRUE(write_file_atomically(path, "first"));
    ASSERT_TRUE(write_file_atomically(path, "second, longer"));
    EXPECT_EQ(read(path), "second, longer");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // no temporary file is left behind
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order. After sorting, the dot comes before the m of
    // media, the folder made in SetUp.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".trusted_8443.json", "media"}));
    // a folder that does not exist is an error value, not a crash
    EXPECT_FALSE(write_file_atomically((root / "none" / "x").string(), "x"));
    auto missing = read_file_if_any((root / "absent").string());
    // A file that does not exist is a success without a text, not an error, so a first start is no
    // failure.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_F(SavedFiles, SaveTrustWritesOnlyTrustedPeersFromTheTableAsItIsNow) {
    PeerTable table;
    // Puts a peer into the table through restore, with the verified flag already set, so no
    // sighting or trust call is involved.
    auto add = [&](const std::string& fp, const std::string& name, bool verified) {
        PeerDevice peer;
        peer.id = peer.fingerprint = fp;
        peer.name = name;
        peer.ips = {"10.0.0.7"};
        peer.port = 9443;
        peer.verified = verified;
        table.restore(peer);
    };
    add(fp_a, "Trusted", true);
    add(fp_b, "Stranger", false);
    SavedState saved((root / ".trusted_9443.json").string(), (root / "media").string());
    ASSERT_TRUE(saved.save_trust(table));
    auto decoded = decode_trust_file(read(saved.trust_path));
    ASSERT_TRUE(decoded) << decoded.error();
    // The members not listed here keep their defaults. The stranger is in the table but must not
    // reach the file.
    EXPECT_EQ(*decoded, (std::vector<TrustedPeer>{{fp_a, "Trusted", {"10.0.0.7"}, 9443}}));
    // withdrawing trust removes the entry
    ASSERT_TRUE(table.set_verified(fp_a, false));
    // The file is rewritten from the table as passed, so the entry disappears because the peer is
    // no longer verified. The file stays, with an empty list.
    ASSERT_TRUE(saved.save_trust(table));
    EXPECT_EQ(read(saved.trust_path), "{\"trusted\":[]}\n");
}

// A trusted peer seen under a new name or address: the file follows, without the caller waiting for it.
TEST_F(SavedFiles, ATrustedPeerSeenAnewRewritesTheFile) {
    auto state = std::make_shared<AppState>("Me", "10.0.0.1", 8443, std::string(64, 'f'), nullptr);
    // The state is built without a place to save to; the test attaches one that points into its
    // own folder.
    state->saved =
        std::make_shared<SavedState>((root / ".trusted_8443.json").string(), (root / "media").string());
    state->upsert_peer("Old name", "10.0.0.5", 8443, fp_a);
    state->upsert_peer("Stranger", "10.0.0.6", 8443, fp_b);
    // Only fp_a is trusted from here on; the other peer stays in the table to show that its later
    // changes do not reach the file.
    ASSERT_TRUE(state->set_trust(fp_a, true));
    state->save_trust_now();
    // proven over an authenticated connection: name, port and the first address change
    state->upsert_peer("New name", "10.0.0.7", 9000, fp_a, Evidence::authenticated);
    state->upsert_peer("Stranger 2", "10.0.0.8", 8443, fp_b); // untrusted: not kept
    // The newly seen address goes to the front and the earlier one stays behind it, while name and
    // port are replaced. The final 1 comes with the authenticated sighting; the trust test below,
    // which has none, expects 0 in its place.
    const std::vector<TrustedPeer> expected{{fp_a, "New name", {"10.0.0.7", "10.0.0.5"}, 9000, false, 1}};
    std::expected<std::vector<TrustedPeer>, std::string> seen;
    for (int i = 0; i < 1000; ++i) { // the write runs on the blocking pool; up to 10 s
        // While there is no file, read gives "(none)", which does not decode, and the loop simply
        // tries again.
        seen = decode_trust_file(read(state->saved->trust_path));
        if (seen && *seen == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the loop ran out on a text that does not decode, reading the value would be undefined, so
    // the error is reported first.
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, expected);
}

// Trust given or withdrawn through the state is in the file by the time the call returns: a restart right
// after the answer keeps it. An unknown peer changes nothing.
TEST_F(SavedFiles, TrustIsWrittenBeforeItReturns) {
    auto state = std::make_shared<AppState>("Me", "10.0.0.1", 8443, std::string(64, 'f'), nullptr);
    state->saved =
        std::make_shared<SavedState>((root / ".trusted_8443.json").string(), (root / "media").string());
    state->upsert_peer("Desk", "10.0.0.5", 8443, fp_a);
    state->upsert_peer("Stranger", "10.0.0.6", 8443, fp_b);
    // Never destroyed: the blocking pool may still be leaving the post that resumed the call when the test
    // ends, and must not find its io_context gone.
    static auto& context = *new boost::asio::io_context;
    // Runs the trust coroutine to its end on this thread and returns its answer. The outer
    // optional tells whether the completion handler ran at all, the inner one whether the peer was
    // known.
    auto trust = [&](const std::string& fp, bool trusted) {
        std::optional<std::optional<PeerDevice>> result;
        boost::asio::co_spawn(context, models::trust(*state, fp, trusted),
                              [&](std::exception_ptr error, auto entry) {
                                  EXPECT_FALSE(error);
                                  result = std::move(entry);
                              });
        // When run() has no work left it leaves the context stopped. Without a restart the second
        // and third calls would return at once, with the coroutine never run.
        context.restart();
        context.run();
        EXPECT_TRUE(result);
        // If the handler did not run, the check above has already failed; value_or then avoids
        // reading an empty optional.
        return result.value_or(std::nullopt);
    };
    const auto given = trust(fp_a, true);
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->verified);
    EXPECT_EQ(given->name, "Desk");
    const std::vector<TrustedPeer> one{{fp_a, "Desk", {"10.0.0.5"}, 8443, false, 0}};
    // Read once, without the waiting loop of the test before: the entry has to be there already. A
    // file that does not decode becomes an empty list and so fails the comparison.
    EXPECT_EQ(decode_trust_file(read(state->saved->trust_path)).value_or(std::vector<TrustedPeer>{}), one);

    // This fingerprint was never seen, so there is no peer to return, and the next line expects
    // the file unchanged.
    EXPECT_FALSE(trust(std::string(64, 'e'), true));
    EXPECT_EQ(decode_trust_file(read(state->saved->trust_path)).value_or(std::vector<TrustedPeer>{}), one);

    const auto withdrawn = trust(fp_a, false);
    ASSERT_TRUE(withdrawn);
    // Withdrawing trust still returns the peer, now unverified; an empty answer is kept for
    // unknown peers.
    EXPECT_FALSE(withdrawn->verified);
    EXPECT_EQ(read(state->saved->trust_path), "{\"trusted\":[]}\n");
}

TEST(ReceivedIndex, RoundTripAndDamage) {
    // Entries are keyed by file name. Empty sender and type texts and a size of 0 are legal values
    // that must survive, as must non-ASCII names.
    const ReceivedIndex index{{"1700000000_фото.png", {"Кухня", "image/png", 12, 1700000000}},
                              {"1700000001_a.bin", {"", "", 0, 1700000001}}};
    auto decoded = decode_received_index(encode_received_index(index));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, index);
    // Four kinds of damage, each refusing the index: a list where an object belongs, an entry
    // without a timestamp, a negative size, and text that is not JSON.
    EXPECT_FALSE(decode_received_index("{\"files\":[]}"));
    EXPECT_FALSE(decode_received_index("{\"files\":{\"a\":{\"sender\":\"x\",\"mime\":\"y\",\"size\":1}}}"));
    EXPECT_FALSE(decode_received_index("{\"files\":{\"a\":{\"sender\":\"x\",\"mime\":\"y\",\"size\":-1,"
                                       "\"timestamp\":1}}}"));
    EXPECT_FALSE(decode_received_index("nonsense"));
}

TEST_F(SavedFiles, ListingUsesTheIndexAndFallsBackForFilesWithoutAnEntry) {
    const fs::path media = root / "media";
    // The index gives this file the time 1700000002, two seconds later than its name does, so the
    // check on items[1] shows which source wins.
    write(media / "1700000000_фото.png", "12345");
    write(media / "1700000500_notes.txt", "abc");
    write(media / "by hand.pdf", "pdf");
    // Names that begin with a dot, the unfinished download and .index.json, are left out of the
    // listing, as is the plain empty folder below.
    write(media / ".part_tx_1_big.bin", "partial");
    write(media / ".index.json", "{}");
    fs::create_directories(media / "folder");
    // This name has no seconds prefix and no index entry, so the file's own time is what remains.
    // Thirty years back puts it behind the other two whenever the test runs.
    fs::last_write_time(media / "by hand.pdf",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
    // The second entry names a file that is not on disk. The folder decides what is listed; the
    // index only adds details.
    const ReceivedIndex index{{"1700000000_фото.png", {"Кухня", "image/png", 5, 1700000002}},
                              {"gone.bin", {"X", "y", 1, 1}}};
    const auto items = list_received_files(media.string(), index);
    ASSERT_EQ(items.size(), 3u);
    // newest first: the txt (seconds prefix), the png (index time), the pdf (file time, 30 years ago)
    EXPECT_EQ(items[0].filename, "1700000500_notes.txt");
    EXPECT_EQ(items[0].sender, unknown_sender);
    // The fallback type comes from the extension when it is on the list of served types, as with
    // the pdf, and is the generic one otherwise, as with txt.
    EXPECT_EQ(items[0].mime, "application/octet-stream");
    EXPECT_EQ(items[0].timestamp, 1700000500u);
    EXPECT_EQ(items[0].size, 3u);
    EXPECT_EQ(items[1].filename, "1700000000_фото.png");
    EXPECT_EQ(items[1].sender, "Кухня");
    EXPECT_EQ(items[1].timestamp, 1700000002u);
    EXPECT_TRUE(items[1].saved_path.ends_with("/media/1700000000_фото.png")) << items[1].saved_path;
    EXPECT_TRUE(fs::path(items[1].saved_path).is_absolute());
    EXPECT_EQ(items[2].filename, "by hand.pdf");
    EXPECT_EQ(items[2].mime, "application/pdf");
    EXPECT_EQ(items[2].sender, unknown_sender);
    EXPECT_LT(items[2].timestamp, 1700000000u);
    // A folder that does not exist gives an empty list rather than an exception.
    EXPECT_TRUE(list_received_files((root / "absent").string(), {}).empty());
}

// Received folders are listed file by file under their paths; hidden folders, links to folders and what
// lies deeper than a received folder can be are not.
TEST_F(SavedFiles, TheListGoesIntoReceivedFoldersButNotHiddenOnesLinksOrTooDeep) {
    const fs::path media = root / "media";
    // Creates the parent folders first, which the fixture's write does not do.
    const auto put = [this](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        write(path, text);
    };
    put(media / "Фото" / "2026" / "1700000001_a.png", "a");
    put(media / "Фото" / "1700000002_b.png", "b");
    // Unfinished downloads are skipped inside received folders too, not just at the top.
    put(media / "Фото" / ".part_t_c.png", "partial");
    put(media / ".hidden" / "1700000003_d.png", "d");
    put(root / "elsewhere" / "1700000004_e.png", "e");
    // The target holds an ordinary file that would be listed if the link were followed.
    fs::create_directory_symlink(root / "elsewhere", media / "linked");
    fs::path deep = media;
    // Runs max_folder_depth + 1 times, so deep is one folder beyond the limit. The file put there
    // must be missing from the list, while the one in its parent, exactly at the limit, must be
    // present.
    for (std::size_t i = 0; i <= max_folder_depth; ++i)
        deep /= "d";
    put(deep / "1700000005_f.png", "f");
    put(deep.parent_path() / "1700000006_g.png", "g");
    // Files in folders are keyed by their path relative to the media folder, with forward slashes;
    // the listing reports the same path as filename.
    const ReceivedIndex index{{"Фото/2026/1700000001_a.png", {"Кухня", "image/png", 1, 1700000001, true}}};
    const auto items = list_received_files(media.string(), index);
    std::vector<std::string> names;
    for (const auto& item : items)
        names.push_back(item.filename);
    std::string deepest_listed;
    for (std::size_t i = 0; i < max_folder_depth; ++i)
        deepest_listed += "d/";
    // Newest first by the seconds in the names: 1700000006, 1700000002, 1700000001. Folders do not
    // group the result.
    EXPECT_EQ(names, (std::vector<std::string>{deepest_listed + "1700000006_g.png", "Фото/1700000002_b.png",
                                               "Фото/2026/1700000001_a.png"}));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].sender, "Кухня");
    EXPECT_TRUE(items[2].trusted);
    EXPECT_TRUE(items[2].saved_path.ends_with("/media/Фото/2026/1700000001_a.png")) << items[2].saved_path;
    EXPECT_EQ(items[1].sender, unknown_sender);
    // There is no index entry, so the time is taken from the last part of the path, after the
    // folder name.
    EXPECT_EQ(items[1].timestamp, 1700000002u);
}

TEST_F(SavedFiles, FoldingTheIndexKeepsTheEntriesOfFilesThatStillExistAndEmptiesTheJournal) {
    const fs::path media = root / "media";
    write(media / "1_kept.png", "k");
    SavedState saved((root / "t.json").string(), media.string());
    EXPECT_EQ(saved.index_path, (root / ".received_index.json").string()); // beside the folder, not in it
    EXPECT_EQ(saved.journal_path, (root / ".received_index.journal").string());
    write(media / "2_new.bin", "nn");
    // The saved path names no real file and does not matter here: a journal entry has no place for
    // it.
    ASSERT_TRUE(saved.record_received(
        MediaItem{"C", "2_new.bin", "/x/2_new.bin", "application/zip", 2, 2, true, fp_a}));
    // The file's line went to the journal; the snapshot was not written for it.
    EXPECT_EQ(read(saved.index_path), "(none)");
    // What should be kept of the item above: sender, type, size, time, trust and fingerprint. The
    // file name is the key, not part of the entry.
    const ReceivedEntry fresh{"C", "application/zip", 2, 2, true, fp_a};
    EXPECT_EQ(read(saved.journal_path), encode_journal_line("2_new.bin", fresh));

    // No snapshot exists yet, and that is not damage. The result holds just 2_new.bin, taken from
    // the journal.
    auto start = read_received_index(saved.index_path, saved.journal_path);
    ASSERT_FALSE(start.damage);
    // Neither this entry nor the next is in the journal. Only 1_kept.png has a file on disk, so
    // folding must drop 0_gone.png and keep the other.
    start.index.emplace("0_gone.png", ReceivedEntry{"B", "image/png", 1, 0});
    start.index.emplace("1_kept.png", ReceivedEntry{"A", "image/png", 1, 1});
    ASSERT_TRUE(saved.fold_index(start.index));
    auto index = decode_received_index(read(saved.index_path));
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(*index, (ReceivedIndex{{"1_kept.png", {"A", "image/png", 1, 1}}, {"2_new.bin", fresh}}));
    // The journal is emptied, not deleted: an absent file would read as "(none)". Its entry is now
    // in the snapshot.
    EXPECT_EQ(read(saved.journal_path), "");
}

TEST(ReceivedIndex, EntriesWrittenBeforeTrustWasKeptReadAsNotTrusted) {
    // The index as nodes wrote it before: no "trusted", no "sender_fingerprint".
    const auto old = decode_received_index("{\"files\":{\"1_a.png\":{\"mime\":\"image/"
                                           "png\",\"sender\":\"Кухня\",\"size\":3,\"timestamp\":1}}}\n");
    ASSERT_TRUE(old) << old.error();
    // Missing trust reads as false with an empty fingerprint, so an older entry never appears as
    // received from a trusted peer.
    EXPECT_EQ(old->at("1_a.png"), (ReceivedEntry{"Кухня", "image/png", 3, 1, false, ""}));
    const ReceivedIndex both{{"1_a.png", {"A", "image/png", 3, 1, true, fp_a}}, {"2_b.png", {"B", "", 0, 2}}};
    EXPECT_EQ(decode_received_index(encode_received_index(both)).value_or(ReceivedIndex{}), both);
    // A missing "trusted" is accepted, but one that is present must be a boolean; the text "yes"
    // refuses the index.
    EXPECT_FALSE(decode_received_index("{\"files\":{\"a\":{\"sender\":\"x\",\"mime\":\"y\",\"size\":1,"
                                       "\"timestamp\":1,\"trusted\":\"yes\"}}}"));
}

TEST(ReceivedIndex, TheJournalReplaysWholeLinesLaterOverEarlier) {
    ReceivedIndex index{{"1_a.png", {"A", "image/png", 1, 1}}};
    // Two usable lines among four bad ones: not JSON, a name that is not a text, no size, and a
    // last line cut after 20 characters, before its JSON closes. The second usable line comes
    // after three bad ones, so a bad line must not end the replay.
    const std::string text = encode_journal_line("2_b.bin", {"B", "x", 2, 2, true, fp_b}) + "not json\n" +
                             "{\"name\":7}\n" + "{\"name\":\"3_c\",\"sender\":\"C\"}\n" + // no size: no entry
                             encode_journal_line("1_a.png", {"A2", "image/png", 1, 5}) +
                             encode_journal_line("4_d.bin", {"D", "x", 4, 4}).substr(0, 20); // cut by a crash
    // Counts the lines applied: 2_b.bin is added and 1_a.png replaced, going from sender A and
    // time 1 to sender A2 and time 5.
    EXPECT_EQ(apply_journal(text, index), 2u);
    EXPECT_EQ(index, (ReceivedIndex{{"1_a.png", {"A2", "image/png", 1, 5}},
                                    {"2_b.bin", {"B", "x", 2, 2, true, fp_b}}}));
}

// Many small files: each costs one journal line, the snapshot is rewritten once per fold_lines files, and
// what a restart reads holds every one of them.
TEST_F(SavedFiles, ManySmallFilesAppendLinesAndFoldOnlyNowAndThen) {
    const fs::path media = root / "media";
    constexpr std::size_t fold_lines = 500; // the node's 4096, smaller for the test's time
    SavedState saved((root / "t.json").string(), media.string(), fold_lines);
    // 500 * 2 + 100 = 1100 files: two folds, and then 100 lines left in the journal.
    const std::size_t files = fold_lines * 2 + 100;
    std::size_t folds = 0;
    std::uintmax_t last_journal = 0;
    for (std::size_t i = 0; i < files; ++i) {
        const std::string name = std::to_string(i) + "_f.bin";
        // The file has to exist, since a fold drops entries whose file is gone.
        write(media / name, "x");
        ASSERT_TRUE(saved.record_received(MediaItem{"S", name, "", "application/octet-stream", 1, i}));
        const auto journal = fs::file_size(saved.journal_path);
        // Appending only makes the journal longer, so a shorter one than after the previous file
        // means that a fold emptied it in between.
        if (journal < last_journal) ++folds;
        last_journal = journal;
    }
    EXPECT_EQ(folds, 2u);
    // Between folds the journal holds only the lines since the last one.
    EXPECT_EQ(last_journal,
              100 * encode_journal_line("9999_f.bin", {"S", "application/octet-stream", 1, 9999}).size());
    const auto snapshot = decode_received_index(read(saved.index_path));
    ASSERT_TRUE(snapshot);
    // The snapshot stops at the second fold and holds the first 1000 files.
    EXPECT_EQ(snapshot->size(), fold_lines * 2);
    const auto start = read_received_index(saved.index_path, saved.journal_path);
    ASSERT_FALSE(start.damage);
    // Snapshot and journal together: 1000 + 100 = 1100. The timestamps checked below are the
    // loop's own counters, 0 for the first file and 1099 for the last.
    EXPECT_EQ(start.index.size(), files);
    EXPECT_EQ(start.index.at("0_f.bin").timestamp, 0u);
    EXPECT_EQ(start.index.at(std::to_string(files - 1) + "_f.bin").timestamp, files - 1);
}

TEST_F(SavedFiles, ADamagedSnapshotStillLeavesTheJournalsEntries) {
    const fs::path media = root / "media";
    SavedState saved((root / "t.json").string(), media.string());
    // Cut off in the middle, so it does not parse. The next call still succeeds, since recording
    // one file only appends to the journal.
    write(saved.index_path, "{\"files\":");
    ASSERT_TRUE(saved.record_received(MediaItem{"S", "1_a.bin", "", "x", 1, 1}));
    const auto start = read_received_index(saved.index_path, saved.journal_path);
    // The damage is reported along with the entries that could be read, not in place of them.
    ASSERT_TRUE(start.damage);
    EXPECT_EQ(start.index, (ReceivedIndex{{"1_a.bin", {"S", "x", 1, 1}}}));
}

TEST(MediaTypes, OnlyAllowListedExtensionsGetTheirOwnType) {
    // Case is ignored, and the part after the last dot decides: a.tar.gif is a gif, while
    // x.png.html is not a png. The match covers the whole extension, so pngx fails. A name that is
    // only an extension, such as .png, or that ends in a dot has no type. The types html, svg, xml
    // and js, which a browser could run or render as a page, give nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases{
        {"a.png", "image/png"},      {"A.PNG", "image/png"},
        {"x.JpEg", "image/jpeg"},    {"1700000000_clip.mp4", "video/mp4"},
        {"song.mp3", "audio/mpeg"},  {"doc.pdf", "application/pdf"},
        {"v.webm", "video/webm"},    {"a.tar.gif", "image/gif"},
        {"page.html", std::nullopt}, {"page.htm", std::nullopt},
        {"pic.svg", std::nullopt},   {"x.xhtml", std::nullopt},
        {"x.xml", std::nullopt},     {"notes.txt", std::nullopt},
        {"noext", std::nullopt},     {".png", std::nullopt},
        {"trailing.", std::nullopt}, {"x.png.html", std::nullopt},
        {"x.pngx", std::nullopt},    {"x.js", std::nullopt},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(served_media_type(name), type) << name;
}

} // namespace
} // namespace models_saved_test
} // namespace tessaly::models
