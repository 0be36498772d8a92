// The page's secret file: made once with owner-only access, kept across starts, replaced when damaged.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ui/secret.hpp"
#include "util/hex.hpp"

namespace tessaly::test {
namespace ui_secret_test {
namespace {

namespace fs = std::filesystem;

// Runs the secret loader against a temporary folder made for each test, so no test meets a file
// left by another. SetUp creates the folder and derives the file's path from port 8443. The tests
// then plant, remove or keep the file, call the loader, and compare the returned secret with the
// stored text and the access bits. TearDown deletes the folder with whatever is in it.
struct SecretFile : ::testing::Test {
    fs::path folder;
    std::string path;
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "tessaly-secret-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so name must be a writable buffer and
        // holds the real folder only after this call.
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        folder = name;
        path = (folder / ui::secret_file_name(8443)).string();
    }
    void TearDown() override { fs::remove_all(folder); }

    mode_t mode() const {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600, which the
        // tests can compare directly.
        return info.st_mode & 07777;
    }
    std::string content() const {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& text, mode_t mode) const {
        // The temporary stream closes at the end of this statement, so the text is written before
        // the access bits change.
        std::ofstream(path) << text;
        fs::permissions(path, static_cast<fs::perms>(mode));
    }
};

TEST_F(SecretFile, IsMadeOnceWithOwnerOnlyAccessAndKeptAcrossStarts) {
    EXPECT_EQ(ui::secret_file_name(8443), ".ui_secret_8443");
    const auto first = ui::load_or_create_secret(path);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->size(), 32u);
    EXPECT_TRUE(util::is_lower_hex(*first));
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(content(), *first + "\n");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
    const auto again = ui::load_or_create_secret(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
}

TEST_F(SecretFile, EveryNodeGetsItsOwnRandomSecret) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        // Without the removal the later rounds would get the kept secret back, and the set would
        // end with 1 member instead of 20.
        fs::remove(path);
        const auto secret = ui::load_or_create_secret(path);
        ASSERT_TRUE(secret.has_value());
        seen.insert(*secret);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST_F(SecretFile, ADamagedFileIsReplacedAndAWideOneNarrowed) {
    struct Case {
        const char* text;
        bool kept;
    };
    const Case cases[] = {
        {"", false},
        {"not a secret\n", false},
        {"00112233445566778899aabbccddee\n", false},     // too short
        {"00112233445566778899AABBCCDDEEFF\n", false},   // not how the node writes it
        {"00112233445566778899aabbccddeeff00\n", false}, // too long
        {"00112233445566778899aabbccddeeff\n", true},
        {"00112233445566778899aabbccddeeff", true}, // line feed lost by an editor
    };
    for (const auto& c : cases) {
        write(c.text, 0644);
        const auto secret = ui::load_or_create_secret(path);
        ASSERT_TRUE(secret.has_value()) << c.text;
        EXPECT_EQ(*secret == "00112233445566778899aabbccddeeff", c.kept) << c.text;
        EXPECT_EQ(secret->size(), 32u) << c.text;
        EXPECT_EQ(mode(), 0600u) << c.text;
        if (!c.kept) {
            EXPECT_EQ(content(), *secret + "\n") << c.text;
        }
    }
}

TEST(PageAddress, CarriesTheSecretInTheQuery) {
    EXPECT_EQ(ui::page_address(8080, "00112233445566778899aabbccddeeff"),
              "http://127.0.0.1:8080/?k=00112233445566778899aabbccddeeff");
    EXPECT_EQ(ui::secret_cookie_name(9080), "tessaly_k_9080");
}

} // namespace
} // namespace ui_secret_test
} // namespace tessaly::test
