// The page, the immediate polling pass, clearing the texts, received files from disk, and the guard
// against foreign web sites.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/media_folder.hpp"
#include "support/ui.hpp"
#include "ui/handlers.hpp"
#include "ui/page.hpp"

namespace tessaly::test {
namespace ui_small_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests that contact no peer share this state, built with the clients option off. The polling test
// calls make_state() with its defaults instead, since it hands clients_of(*state) to the handler.
std::shared_ptr<models::AppState> bare_state() {
    return make_state({.ip = "10.0.0.1", .clients = false});
}

TEST(UiSmall, IndexAnswersThePage) {
    asio::io_context context;
    auto state = bare_state();
    auto first = run_handler(context, ui::ui_index(*state, {}));
    // The second call would expose a handler that used up or altered the page while answering the
    // first.
    auto second = run_handler(context, ui::ui_index(*state, {}));
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.content_type, "text/html; charset=utf-8");
    // Without this check an empty page would pass, as the comparisons below hold for two empty
    // strings too.
    EXPECT_FALSE(ui::page_html.empty());
    EXPECT_EQ(first.body, ui::page_html);
    EXPECT_EQ(second.body, first.body);
}

TEST(UiSmall, PingStartsAPollingPassAndAnswersAtOnce) {
    asio::io_context context;
    auto state = make_state();
    // The peer holds its answer until the test lets it go, so an answer of the handler cannot have waited.
    std::promise<void> release;
    // One set_value wakes everyone waiting on a shared state, and a wait that begins later returns
    // at once, so this covers both requests however they are timed. The promise, this future and
    // peer_fp are declared before the peer because its callback captures them by reference and
    // they must outlive it.
    std::shared_future<void> released = release.get_future().share();
    const std::string peer_fp(64, 'b');
    FakePeer peer([&](const Recorded&, std::size_t) {
        released.wait();
        // The body reads {"fingerprint":"bbb...","name":"Кухня"}. The name differs from the stored
        // "Old name", so a refreshed entry can be told from an untouched one.
        return Reply{200, R"({"fingerprint":")" + peer_fp + R"(","name":"Кухня"})"};
    });
    put_peer(*state, peer_fp, "Old name", {"127.0.0.2"}, peer.port(), false);
    // This baseline is taken before any pass starts. Each pass keeps the state alive through its
    // own reference, so a count above the baseline means work is pending, and a return to it means
    // the passes have ended.
    const auto references = state.use_count();

    auto answer = run_handler(context, ui::ui_ping_peers(*state, test::clients_of(*state), {}));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");
    // A second request while the first pass runs is answered just the same.
    EXPECT_EQ(run_handler(context, ui::ui_ping_peers(*state, test::clients_of(*state), {})).status, 200u);
    EXPECT_GT(state.use_count(), references) << "the passes hold the shared state themselves";
    // All checks up to here are EXPECT, so a failure cannot leave the test while the peer's
    // answers are still held back.
    release.set_value();

    // Both passes ask the peer for its identity, as polling does, and refresh its entry.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The passes run on this context, so the loop has to drive it in short slices and look at the
    // reference count between them. The deadline turns a pass that never ends into a failed
    // assertion rather than a hang.
    while (state.use_count() > references && std::chrono::steady_clock::now() < deadline) {
        // An io_context that has run out of work counts as stopped, and run_for would then return
        // at once without doing anything until restart() is called.
        context.restart();
        context.run_for(10ms);
    }
    // The checks below read final results, so the test stops here if a pass could still be
    // changing them.
    ASSERT_EQ(state.use_count(), references) << "the passes did not end";
    const auto requests = peer.requests();
    // Two calls give two requests: a ping during a running pass starts a pass of its own and is
    // not merged into the first.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/p2p/info");
        EXPECT_EQ(request.header("X-Node-Fp"), own_fingerprint);
    }
    // If the peer were gone, the default PeerDevice would make the comparison fail instead of an
    // empty optional being read.
    EXPECT_EQ(state->peers->find(peer_fp).value_or(models::PeerDevice{}).name, "Кухня");
    EXPECT_TRUE(logs_of(*state).empty());
}

TEST(UiSmall, ClearRamEmptiesTextsOnly) {
    asio::io_context context;
    auto state = bare_state();
    state->add_text(models::TextItem{"A", "one", 1});
    state->add_text(models::TextItem{"A", "two", 2});
    // The media entry is there to survive: clearing has to leave it in the list, as the size check
    // below shows.
    state->add_media(
        models::MediaItem{"A", "f.bin", "received_media/1_f.bin", "application/octet-stream", 1, 1});
    for (int round = 0; round < 2; ++round) { // the second time with nothing left, still logged
        auto answer = run_handler(context, ui::ui_clear_ram(*state, {}));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, "");
    }
    EXPECT_TRUE(state->texts().empty());
    EXPECT_EQ(state->media().size(), 1u);
    // Comparing the whole list demands exactly one entry per round, the empty round included, and
    // none from the add calls above.
    EXPECT_EQ(log_messages(*state),
              (std::vector<std::string>{"Текстовый буфер в ОЗУ очищен", "Текстовый буфер в ОЗУ очищен"}));
}

// Runs in a scratch working directory holding a "received_media" folder.
struct SavedFiles : MediaFolderTest {
    // GoogleTest builds a new fixture object for each test, so media and peers listed in one test
    // are not seen by the next.
    std::shared_ptr<models::AppState> state = bare_state();

    // Lists a received file as media reception does.
    void list(const std::string& name, bool trusted, std::string fingerprint = "") {
        // The path and type stay empty and both numbers zero. Tests still expect types such as
        // image/jpeg for these entries, so the served type cannot come from the entry's own type
        // field.
        state->add_media(models::MediaItem{"Планшет", name, "", "", 0, 0, trusted, std::move(fingerprint)});
    }
    // The name is compared exactly, case included, and the first match wins. A missing header
    // yields a visible marker, so a failed comparison shows that it was absent and not empty.
    static std::string header_of(const http::Response& answer, const std::string& name) {
        for (const auto& [key, value] : answer.headers)
            if (key == name) return value;
        return "(absent)";
    }

    http::Response fetch(std::string decoded_name) {
        http::Request request;
        request.method = "GET";
        // The name goes in already decoded, so "+" and "%" reach the handler as literal characters
        // and no URL decoding takes part in these tests.
        request.path_param = std::move(decoded_name);
        return run_handler(context, ui::ui_serve_saved_file(*state, request));
    }
    // Reads the body through the descriptor the answer carries, so it checks the file actually
    // opened, not just its name. The markers keep a missing file or a wrong size apart from an
    // empty file, which gives "".
    static std::string content_of(const http::Response& answer) {
        if (!answer.file) return "<no file>";
        std::string bytes(answer.file->size, '\0');
        // pread reads from offset 0 without moving the descriptor's position, so the result does
        // not depend on earlier reads.
        const auto got = ::pread(answer.file->fd, bytes.data(), bytes.size(), 0);
        // The size is cast to signed because pread returns -1 on error, which then also counts as
        // a mismatch.
        if (got != static_cast<ssize_t>(bytes.size())) return "<short read>";
        return bytes;
    }
};

TEST_F(SavedFiles, ServesFilesByTheirCleanedName) {
    // The explicit length is needed because the data holds NUL bytes: 8 signature bytes, 2 NULs
    // and the 6 letters of "binary" make 16. Without it the string would end after the first 8.
    const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
    write(root / "received_media" / "1700000000_a+b.jpg", "plus");
    write(root / "received_media" / "1700000000_50%.txt", "percent");
    write(root / "received_media" / "1700000000_фото 1.png", png);
    write(root / "received_media" / "1700000000_my file.txt", "spaces");
    write(root / "received_media" / "_x", "inside");
    write(root / "received_media" / "media_file.bin", "default");
    // An empty file must still be answered with 200 and an open file of size 0, not treated as
    // missing.
    write(root / "received_media" / "empty", "");
    // Allow-listed media from a trusted device open in the browser with their own type; everything else is
    // an attachment.
    list("1700000000_a+b.jpg", true);
    list("1700000000_фото 1.png", true);
    // Only the two names listed above get an image type. The others, though present on disk, fall
    // back to application/octet-stream.
    struct Case {
        std::string name;
        std::string content;
        std::string type;
    } cases[] = {
        {"1700000000_a+b.jpg", "plus", "image/jpeg"},
        {"1700000000_50%.txt", "percent", "application/octet-stream"},
        {"1700000000_фото 1.png", png, "image/png"},
        {"1700000000_my file.txt", "spaces", "application/octet-stream"},
        {"../x", "inside", "application/octet-stream"}, // cleaned to "_x", looked up inside the folder only
        {"..", "default", "application/octet-stream"},  // cleans to nothing: the default name
        {"empty", "", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        auto answer = fetch(c.name);
        EXPECT_EQ(answer.status, 200u) << c.name;
        EXPECT_EQ(answer.content_type, c.type) << c.name;
        EXPECT_EQ(content_of(answer), c.content) << c.name;
    }
}

// A file of a received folder is served by its name with the folder; a name whose parts would climb up or
// reach a hidden file is cleaned whole and names nothing there.
TEST_F(SavedFiles, ServesAFileOfAReceivedFolderByItsPath) {
    fs::create_directories(root / "received_media" / "Фото" / "2026");
    write(root / "received_media" / "Фото" / "2026" / "1700000000_a.txt", "nested");
    // The hidden file really exists, so its 404 below comes from the name and not from a missing
    // file.
    write(root / "received_media" / "Фото" / ".part_t_a.txt", "partial");
    // Joined literally, "Фото/../../secret.txt" climbs two levels from received_media/Фото and
    // lands on this file.
    write(root / "secret.txt", "outside");
    auto answer = fetch("Фото/2026/1700000000_a.txt");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(content_of(answer), "nested");
    // These cover climbing, a hidden part, an empty part, a leading slash and a directory. Each
    // points at something that exists if its path is simply appended to the folder, so only the
    // handling of names and file kinds can give 404.
    for (const char* name : {"Фото/../../secret.txt", "Фото/.part_t_a.txt", "Фото//2026/1700000000_a.txt",
                             "/Фото/2026/1700000000_a.txt", "Фото/2026"})
        EXPECT_EQ(fetch(name).status, 404u) << name;
}

TEST_F(SavedFiles, EveryFileIsSandboxedAndOnlyMediaOpenInline) {
    // HTML and SVG can carry script, so they must stay downloads even though all four files are
    // listed as trusted below.
    write(root / "received_media" / "1700000000_page.html", "<script>parent.x=1</script>");
    write(root / "received_media" / "1700000000_pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    // The upper-case extension checks that the type is found regardless of case.
    write(root / "received_media" / "1700000000_clip.MP4", "mp4");
    write(root / "received_media" / "1700000000_фото.png", "png");
    for (const char* name :
         {"1700000000_page.html", "1700000000_pic.svg", "1700000000_clip.MP4", "1700000000_фото.png"})
        list(name, true);
    // The file name in the header is percent-encoded UTF-8: "ф" is the bytes D1 84 and so becomes
    // %D1%84, while ASCII letters, digits, "_" and "." stay as they are.
    struct Case {
        std::string name;
        std::string type;
        std::string disposition;
    } cases[] = {
        {"1700000000_page.html", "application/octet-stream",
         "attachment; filename*=UTF-8''1700000000_page.html"},
        {"1700000000_pic.svg", "application/octet-stream", "attachment; filename*=UTF-8''1700000000_pic.svg"},
        {"1700000000_clip.MP4", "video/mp4", "inline; filename*=UTF-8''1700000000_clip.MP4"},
        {"1700000000_фото.png", "image/png",
         "inline; filename*=UTF-8''1700000000_%D1%84%D0%BE%D1%82%D0%BE.png"},
    };
    for (const auto& c : cases) {
        auto answer = fetch(c.name);
        ASSERT_EQ(answer.status, 200u) << c.name;
        EXPECT_EQ(answer.content_type, c.type) << c.name;
        // nosniff stops the browser from guessing another type from the content, and the sandbox
        // policy below denies scripts and the page's origin to a file opened directly. Both are
        // required on attachments as well as on inline media.
        EXPECT_EQ(header_of(answer, "X-Content-Type-Options"), "nosniff") << c.name;
        EXPECT_EQ(header_of(answer, "Content-Security-Policy"), "sandbox") << c.name;
        EXPECT_EQ(header_of(answer, "Content-Disposition"), c.disposition) << c.name;
    }
}

TEST_F(SavedFiles, AStrangersPictureIsOnlyADownloadUntilItsSenderIsTrusted) {
    const std::string fingerprint(64, 'c');
    put_peer(*state, fingerprint, "Планшет", {"10.0.0.7"}, 8443, false);
    struct Case {
        const char* name;
        bool trusted;
        std::string fingerprint;
        bool listed;
    } cases[] = {
        {"1700000000_cert.png", false, fingerprint, true}, // a certificate not trusted (yet)
        {"1700000000_nocert.png", false, "", true},        // no certificate at all
        {"1700000000_unlisted.png", true, "", false},      // beyond the list in memory, or placed by hand
    };
    for (const auto& c : cases) {
        write(root / "received_media" / c.name, "png");
        // For the unlisted case nothing is added, so its trusted value never reaches the state and
        // the file is known only from disk.
        if (c.listed) list(c.name, c.trusted, c.fingerprint);
        const auto answer = fetch(c.name);
        ASSERT_EQ(answer.status, 200u) << c.name;
        EXPECT_EQ(answer.content_type, "application/octet-stream") << c.name;
        EXPECT_EQ(header_of(answer, "Content-Disposition"),
                  std::string("attachment; filename*=UTF-8''") + c.name)
            << c.name;
        EXPECT_EQ(content_of(answer), "png") << c.name;
    }
    // Comparing the PIN and trusting the device afterwards makes its file a picture again; the file that
    // came without a certificate stays a download.
    ASSERT_TRUE(state->peers->set_verified(fingerprint, true));
    // The media entry was stored as untrusted and has not been touched since, so the new answer
    // shows that trust is looked up by the sender's fingerprint when the file is served.
    EXPECT_EQ(fetch("1700000000_cert.png").content_type, "image/png");
    EXPECT_EQ(header_of(fetch("1700000000_cert.png"), "Content-Disposition"),
              "inline; filename*=UTF-8''1700000000_cert.png");
    // This entry has an empty fingerprint, so verifying a peer cannot change how it is served.
    EXPECT_EQ(fetch("1700000000_nocert.png").content_type, "application/octet-stream");
}

TEST_F(SavedFiles, MissingFolderOrOutsideIs404) {
    // Both outer files exist, so a lookup that followed ".." out of the folder would find them and
    // answer 200.
    write(root / "x", "outside the folder");
    write(root / "secret", "outside");
    fs::create_directory(root / "received_media" / "folder");
    ::mkfifo((root / "received_media" / "pipe").c_str(), 0600);
    // A directory and a named pipe exist under their names but are not regular files. A plain
    // blocking open of a pipe for reading waits for a writer, so the handler must answer without
    // getting stuck there.
    for (const std::string name : {"nothing.jpg", "folder", "../secret", "pipe"}) {
        auto answer = fetch(name);
        EXPECT_EQ(answer.status, 404u) << name;
        EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(answer.body, "Файл не найден на диске") << name;
        EXPECT_FALSE(answer.file) << name;
    }
    // "../x" is "_x" inside the folder, which does not exist; the outer "x" is never reached.
    EXPECT_EQ(fetch("../x").status, 404u);
    // A request for a missing file leaves no log entry.
    EXPECT_TRUE(logs_of(*state).empty());
}

TEST(UiGuard, HostAndOriginRules) {
    // The optional fields keep an absent header apart from an empty one: a GET without Host is
    // allowed, while an empty Host is refused.
    struct Case {
        const char* method;
        std::optional<const char*> host;
        std::optional<const char*> origin;
        std::uint16_t port;
        bool allowed;
    } cases[] = {
        {"GET", std::nullopt, std::nullopt, 8080, true},
        {"GET", "127.0.0.1:8080", std::nullopt, 8080, true},
        {"GET", "localhost:8080", std::nullopt, 8080, true},
        {"GET", "LocalHost:8080", std::nullopt, 8080, true},
        {"GET", "localhost", std::nullopt, 8080, false},
        {"GET", "127.0.0.1:8081", std::nullopt, 8080, false},
        {"GET", "evil.example:8080", std::nullopt, 8080, false},
        {"GET", "localhost.evil.example:8080", std::nullopt, 8080, false},
        {"GET", "", std::nullopt, 8080, false},
        {"GET", "localhost", std::nullopt, 80, true},
        {"GET", "127.0.0.1:80", std::nullopt, 80, true},
        {"GET", "127.0.0.1", std::nullopt, 80, true},
        {"GET", "127.0.0.1:8080", "http://evil.example", 8080, true}, // Origin only matters for POST
        {"POST", "127.0.0.1:8080", std::nullopt, 8080, true},
        {"POST", std::nullopt, "http://127.0.0.1:8080", 8080, true},
        {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", 8080, true},
        {"POST", "localhost:8080", "HTTP://LOCALHOST:8080", 8080, true},
        {"POST", "127.0.0.1:8080", "http://evil.example", 8080, false},
        {"POST", "127.0.0.1:8080", "null", 8080, false},
        {"POST", "127.0.0.1:8080", "https://127.0.0.1:8080", 8080, false},
        {"POST", "127.0.0.1:8080", "http://127.0.0.1", 8080, false},
        {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080/", 8080, false},
        {"POST", "127.0.0.1", "http://127.0.0.1", 80, true},
        {"POST", std::nullopt, "http://evil.example:8080", 8080, false},
    };
    for (const auto& c : cases) {
        http::Request request;
        request.method = c.method;
        if (c.host) request.headers.emplace_back("host", *c.host);
        if (c.origin) request.headers.emplace_back("Origin", *c.origin);
        auto refusal = ui::check_local_origin(request, c.port);
        // The label spells out the whole case, with "-" for an absent header, because the rows
        // have no names of their own.
        const std::string what = std::string(c.method) + " host=" + c.host.value_or("-") +
                                 " origin=" + c.origin.value_or("-") + " port=" + std::to_string(c.port);
        // An empty result means the request may go on; otherwise the result is the finished answer
        // to send.
        EXPECT_EQ(!refusal.has_value(), c.allowed) << what;
        if (refusal) {
            EXPECT_EQ(refusal->status, 403u) << what;
            EXPECT_EQ(refusal->content_type, "text/plain; charset=utf-8");
            EXPECT_EQ(refusal->body, "Запрос с чужого сайта отклонён");
        }
    }
}

} // namespace
} // namespace ui_small_test
} // namespace tessaly::test
