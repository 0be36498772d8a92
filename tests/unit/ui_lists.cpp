// Forgetting a peer and deleting a received file: who may be forgotten, which names may be deleted, and that
// nothing outside the media folder can be named.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_folder.hpp"
#include "support/ui.hpp"
#include "ui/handlers.hpp"

namespace tessaly::test {
namespace ui_lists_test {
namespace {

namespace fs = std::filesystem;

const std::string trusted_fp = "a1" + std::string(62, 'a');
const std::string stranger_fp = "b2" + std::string(62, 'b');

struct Lists : MediaFolderTest {
    std::shared_ptr<models::AppState> state = make_state({.clients = false});

    http::Response forget(const std::string& id) {
        return run_handler(context,
                           ui::ui_forget_peer(*state, json_request(R"({"peer_id":")" + id + R"("})")));
    }
    http::Response remove(const std::string& body) {
        return run_handler(context, ui::ui_delete_media(*state, json_request(body)));
    }
    std::vector<std::string> listed_media() const {
        std::vector<std::string> names;
        for (const auto& item : state->media())
            names.push_back(item.filename);
        return names;
    }
    void receive(const std::string& name) {
        write(root / "received_media" / name, "bytes of " + name);
        state->add_media(models::MediaItem{"Bob", name, "received_media/" + name, "image/png", 9, 1});
    }
};

TEST_F(Lists, ForgetTakesUntrustedAndOfflinePeersOffTheListButKeepsATrustedOneOnline) {
    put_peer(*state, trusted_fp, "Laptop", {"10.0.0.2"}, 8443, true);
    put_peer(*state, stranger_fp, "Fake", {"10.0.0.3"}, 8443, false);
    state->note_answer(stranger_fp, false);
    state->note_refused(stranger_fp, "text", "10.0.0.3");
    ASSERT_EQ(state->refused().size(), 1u);

    auto refused = forget(trusted_fp);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_NE(refused.body.find("«Отозвать»"), std::string::npos) << refused.body;
    EXPECT_TRUE(state->peer(trusted_fp).has_value());

    EXPECT_EQ(forget(stranger_fp).status, 200u);
    EXPECT_FALSE(state->peer(stranger_fp).has_value());
    EXPECT_TRUE(state->refused().empty()) << "its refused attempts go with it";
    EXPECT_TRUE(state->peers->unanswered().empty());
    EXPECT_EQ(log_messages(*state).front(), "Устройство 'Fake' [" + models::pin_of(stranger_fp) + "] забыто");

    // a second time it is unknown, as is any other id
    EXPECT_EQ(forget(stranger_fp).status, 404u);
    EXPECT_EQ(forget("nobody").body, "Устройство не найдено");
}

TEST_F(Lists, ForgettingATrustedPeerThatIsOfflineRemovesItFromTheTrustFile) {
    state->saved = std::make_shared<models::SavedState>((root / "trust.json").string(), "received_media");
    put_peer(*state, trusted_fp, "Laptop", {"10.0.0.2"}, 8443, true);
    state->save_trust_now();
    ASSERT_TRUE(fs::exists(root / "trust.json"));
    auto before = models::read_file_if_any((root / "trust.json").string());
    ASSERT_TRUE(before && *before && (*before)->find(trusted_fp) != std::string::npos);

    // silent for longer than the offline limit, and a poll found it at none of its addresses
    auto peer = *state->peer(trusted_fp);
    peer.online = false;
    state->peers->restore(peer);
    EXPECT_EQ(forget(trusted_fp).status, 200u);

    auto after = models::read_file_if_any((root / "trust.json").string());
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->find(trusted_fp), std::string::npos) << **after;
}

TEST_F(Lists, DeleteRemovesTheFileAndItsEntry) {
    receive("1700000000_photo.png");
    receive("1700000001_other.png");
    auto answer = remove(R"({"filename":"1700000000_photo.png"})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_FALSE(fs::exists(root / "received_media" / "1700000000_photo.png"));
    EXPECT_TRUE(fs::exists(root / "received_media" / "1700000001_other.png"));
    EXPECT_EQ(listed_media(), std::vector<std::string>{"1700000001_other.png"});
    EXPECT_EQ(log_messages(*state).front(), "Полученный файл '1700000000_photo.png' удалён");

    // gone from disk and list: 404; gone from disk only (removed by hand): the entry still goes
    EXPECT_EQ(remove(R"({"filename":"1700000000_photo.png"})").status, 404u);
    fs::remove(root / "received_media" / "1700000001_other.png");
    EXPECT_EQ(remove(R"({"filename":"1700000001_other.png"})").status, 200u);
    EXPECT_TRUE(listed_media().empty());
}

TEST_F(Lists, DeleteRefusesEveryNameThatCouldLeaveTheFolderOrTouchItsHiddenFiles) {
    // files it must never reach: one beside the folder, one above it, a partial file and its record
    write(root / "secret.txt", "keep");
    write(root / "received_media" / ".part_t1_x.bin", "partial");
    write(root / "received_media" / ".resume_t1_x.bin", "{}");
    fs::create_directory(root / "received_media" / "folder");
    const std::string names[] = {
        R"(../secret.txt)",
        R"(..)",
        R"(.)",
        R"(/etc/passwd)",
        R"(received_media/../secret.txt)",
        R"(.part_t1_x.bin)",
        R"(.resume_t1_x.bin)",
        R"(sub/../../secret.txt)",
        R"(sub/.part_t1_x.bin)",
        R"(sub//file.png)",
        R"(/sub/file.png)",
        R"(a\\b.png)",
        R"( spaced.png)",
        R"(x\u0000y.png)",
        R"()",
    };
    for (const auto& name : names) {
        auto answer = remove(R"({"filename":")" + name + R"("})");
        EXPECT_EQ(answer.status, 400u) << name << ": " << answer.body;
        EXPECT_TRUE(answer.body.starts_with("Недопустимое имя файла")) << name;
    }
    EXPECT_TRUE(fs::exists(root / "secret.txt"));
    EXPECT_TRUE(fs::exists(root / "received_media" / ".part_t1_x.bin"));
    EXPECT_TRUE(fs::exists(root / "received_media" / ".resume_t1_x.bin"));
    // a folder of that name is no received file
    EXPECT_EQ(remove(R"({"filename":"folder"})").status, 404u);
    EXPECT_TRUE(fs::is_directory(root / "received_media" / "folder"));
    // a body that is not the record is refused before the handler's own checks
    EXPECT_EQ(remove(R"({"name":"x.png"})").status, 422u);
}

// A file of a received folder is named with its folder; the folders it leaves empty go with it, a folder
// that still holds something stays.
TEST_F(Lists, DeleteRemovesAFileOfAReceivedFolderAndTheFoldersItLeavesEmpty) {
    fs::create_directories(root / "received_media" / "Photos" / "2026" / "summer");
    receive("Photos/2026/summer/1700000000_a.png");
    receive("Photos/1700000000_b.png");
    EXPECT_EQ(remove(R"({"filename":"Photos/2026/summer/1700000000_a.png"})").status, 200u);
    EXPECT_FALSE(fs::exists(root / "received_media" / "Photos" / "2026"));
    EXPECT_TRUE(fs::exists(root / "received_media" / "Photos" / "1700000000_b.png"));
    EXPECT_EQ(listed_media(), std::vector<std::string>{"Photos/1700000000_b.png"});
    EXPECT_EQ(remove(R"({"filename":"Photos/1700000000_b.png"})").status, 200u);
    EXPECT_FALSE(fs::exists(root / "received_media" / "Photos"));
    EXPECT_TRUE(fs::is_directory(root / "received_media"));
}

TEST_F(Lists, DeleteRemovesALinkItselfNotWhatItPointsTo) {
    write(root / "secret.txt", "keep");
    fs::create_symlink(root / "secret.txt", root / "received_media" / "1_link.png");
    EXPECT_EQ(remove(R"({"filename":"1_link.png"})").status, 200u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "received_media" / "1_link.png")));
    EXPECT_TRUE(fs::exists(root / "secret.txt"));
}

TEST(PeerAnswers, AMarkOfSilenceGoesOnlyWithAnAnswerFromTheCertificateHolder) {
    auto state = make_state({.clients = false});
    put_peer(*state, trusted_fp, "Laptop", {"10.0.0.2"}, 8443, true);
    state->note_answer("c3" + std::string(62, 'c'), false); // unknown: no mark
    state->note_answer(trusted_fp, false);
    EXPECT_EQ(state->peers->unanswered(), std::vector<std::string>{trusted_fp});
    // a beacon only claims the peer is there
    state->upsert_peer("Laptop", "10.0.0.2", 8443, trusted_fp, models::Evidence::claimed);
    EXPECT_EQ(state->peers->unanswered(), std::vector<std::string>{trusted_fp});
    state->upsert_peer("Laptop", "10.0.0.2", 8443, trusted_fp, models::Evidence::authenticated);
    EXPECT_TRUE(state->peers->unanswered().empty());
    // a poll that found it nowhere marks it at once, long before the offline limit
    state->mark_offline_if_silent(trusted_fp);
    EXPECT_EQ(state->peers->unanswered(), std::vector<std::string>{trusted_fp});
    EXPECT_TRUE(state->peer(trusted_fp)->online);
    state->note_answer(trusted_fp, true);
    EXPECT_TRUE(state->peers->unanswered().empty());
}

} // namespace
} // namespace ui_lists_test
} // namespace tessaly::test
