// Sending text and media to a fake peer over real pinned TLS connections.
#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "http/body.hpp"
#include "models/clock.hpp"
#include "support/certificate.hpp"
#include "support/ui.hpp"
#include "ui/cancel.hpp"
#include "ui/handlers.hpp"

namespace tessaly::test {
namespace ui_send_test {
namespace {

// Drives the handlers that send text and media, on the test's own io_context, against fake peers
// on loopback addresses, and checks the answer to the page, the requests the peer recorded, the
// transfer records and the log. A test first lists a peer with its fingerprint, addresses, port
// and trust, then sends. Media goes out as chunks with offsets, either from a body held whole or
// from one still arriving; the last group also has the peer answer a question about bytes it
// already holds, from which a delivery may resume.
constexpr const char* kitchen_name = "Кухня 2";
// The UTF-8 bytes of kitchen_name, percent-encoded: each of the five Cyrillic letters takes two
// bytes (the first is D0 9A), the space becomes %20 and the digit 2 stays. Header values are
// compared with this form, JSON bodies with the plain name.
constexpr const char* kitchen_encoded = "%D0%9A%D1%83%D1%85%D0%BD%D1%8F%202";

Reply ok(const Recorded&, std::size_t) {
    return {200, "", "text/plain"};
}

// Holds one context and one node state per test. The handlers run on this context, and work they
// leave behind, such as the removal of a finished record, goes on only when a test runs the
// context again.
struct SendFixture : ::testing::Test {
    asio::io_context context;
    std::shared_ptr<models::AppState> state = make_state({.device_name = kitchen_name});

    // Builds an upload whose body is already whole in memory, with only the target header set.
    // Tests add a file name, a type or an upload id afterwards, so leaving them out exercises the
    // defaults.
    http::Request media_request(std::string body, std::string target) {
        http::Request request;
        request.method = "POST";
        request.headers = {{"X-Target-Id", std::move(target)}};
        request.body = std::move(body);
        return request;
    }
    http::Response send_media(const http::Request& request) {
        return run_handler(context, ui::ui_send_media(*state, test::clients_of(*state), request));
    }
    http::Response send_text(std::string peer_id, std::string text) {
        auto request = json_request(nlohmann::json{{"peer_id", peer_id}, {"text", text}}.dump());
        return run_handler(context, ui::ui_send_text(*state, test::clients_of(*state), request));
    }
};

// ---- text ---------------------------------------------------------------------------------------------

TEST_F(SendFixture, TextRefusalsBeforeAnyTraffic) {
    // Each listed peer lacks exactly one thing: the first has an address but no trust, the second
    // has trust but no address. The status therefore shows which check refused. The PIN in the 403
    // text is the first eight digits of the fingerprint in capitals: 3fa9c0d1 becomes 3FA9C0D1.
    FakePeer peer(ok);
    put_peer(*state, "3fa9c0d1" + std::string(56, 'e'), "Tab", {"127.0.0.2"}, peer.port(), false);
    put_peer(*state, "abcdef12" + std::string(56, 'e'), "NoIp", {}, peer.port(), true);
    struct Case {
        std::string id;
        unsigned status;
        std::string body;
    } cases[] = {
        {"nobody", 404, "Получатель не найден"},
        {"3fa9c0d1" + std::string(56, 'e'), 403,
         "Сначала заверьте сертификат устройства 'Tab' [PIN: 3FA9C0D1]!"},
        {"abcdef12" + std::string(56, 'e'), 400, "У получателя нет известного IP"},
    };
    for (const auto& c : cases) {
        auto answer = send_text(c.id, "hello");
        EXPECT_EQ(answer.status, c.status) << c.id;
        EXPECT_EQ(answer.body, c.body) << c.id;
        EXPECT_EQ(answer.content_type, http::content_type_text);
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(logs_of(*state).empty());
}

TEST_F(SendFixture, TextDeliveredToFirstAddressAsCompactPayload) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2", "127.0.0.9"}, peer.port(), true);
    auto answer = send_text(peer.fingerprint(), "привет \"мир\"");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");
    auto seen = peer.requests();
    // One request means that the second listed address was left alone once the first had answered.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/p2p/text");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Node-Fp"), "<absent>");
    // The whole body is compared as a string, so key order, the lack of spaces, the escaped quotes
    // and the unescaped Cyrillic all count. A change of JSON settings would show here even if the
    // meaning stayed the same.
    EXPECT_EQ(seen[0].body, "{\"sender\":\"Кухня 2\",\"sender_fp\":\"" + own_fingerprint +
                                "\",\"text\":\"привет \\\"мир\\\"\"}");
    EXPECT_EQ(log_messages(*state), std::vector<std::string>{"Текст доставлен в ОЗУ устройства 'Laptop'"});
}

TEST_F(SendFixture, TextPeerStatusPassedThrough) {
    FakePeer peer([](const Recorded&, std::size_t index) {
        // index numbers the requests this peer has received from 0, so the first text is refused
        // with 500 and the second accepted with 204. The page gets the 500 as it is, while the 204
        // is reported to it as a plain 200.
        return Reply{index == 0 ? 500u : 204u, "", "text/plain"};
    });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    auto refused = send_text(peer.fingerprint(), "one");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, "Удаленный узел отклонил запрос");
    EXPECT_TRUE(logs_of(*state).empty());
    // An empty text is a valid message: it is sent to the peer like any other, which the second
    // recorded request proves.
    auto accepted = send_text(peer.fingerprint(), "");
    EXPECT_EQ(accepted.status, 200u);
    EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(SendFixture, TextNetworkFailuresAre502) {
    FakePeer peer(ok);
    // The listed fingerprint is not the certificate the server shows: the pinned handshake must fail.
    const std::string impostor = "feedbeef" + std::string(56, '1');
    put_peer(*state, impostor, "Impostor", {"127.0.0.2"}, peer.port(), true);
    const std::uint16_t closed = closed_port();
    put_peer(*state, "closed00" + std::string(56, '2'), "Closed", {"127.0.0.2"}, closed, true);
    put_peer(*state, "badaddr0" + std::string(56, '3'), "Bad", {"host/#"}, 8443, true);
    const std::pair<std::string, std::string> cases[] = {
        {impostor, "Ошибка TLS/Сети: Неизвестный сертификат устройства [PIN: "},
        {"closed00" + std::string(56, '2'), "Ошибка TLS/Сети: на устройстве не запущен узел или порт закрыт. "
                                            "Запустите tessaly на нём и проверьте "
                                            "порт P2P (по умолчанию 8443)."},
        {"badaddr0" + std::string(56, '3'), "Ошибка TLS/Сети: Некорректный адрес узла: host/#"},
    };
    for (const auto& [id, text] : cases) {
        auto answer = send_text(id, "x");
        EXPECT_EQ(answer.status, 502u) << id;
        // Only the beginning can be compared here, because the PIN that follows comes from the
        // certificate the fake peer shows and is not known to the table.
        if (id == impostor)
            EXPECT_TRUE(answer.body.starts_with(text)) << answer.body;
        else
            EXPECT_EQ(answer.body, text);
    }
    // The impostor case did reach this server, yet no request was recorded: the pin is checked
    // during the handshake, before any text leaves the node.
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(logs_of(*state).empty());
}

// A trusted peer listed at a closed address, then at an impostor's, then at its own: both senders move on
// until the pin passes, and the address that passed goes first in the table.
struct AddressesFixture : SendFixture {
    // real must be declared before impostor, since members are initialised in this order and the
    // impostor takes over its port. The peer's entry holds one port for all addresses, so the two
    // servers can differ only in their address.
    FakePeer real{ok, "127.0.0.3"};
    FakePeer impostor{ok, "127.0.0.2", real.port()};
    const std::vector<std::string> listed{"127.0.0.4", "127.0.0.2", "127.0.0.3"};

    void SetUp() override { put_peer(*state, real.fingerprint(), "Laptop", listed, real.port(), true); }
    // Looks the entry up afresh, so a test sees the address order as the last delivery left it. A
    // missing entry makes value() throw, which fails the test.
    models::PeerDevice entry() { return state->peers->find(real.fingerprint()).value(); }
};

TEST_F(AddressesFixture, TextTriesTheAddressesInOrderUntilOnePassesThePin) {
    auto answer = send_text(real.fingerprint(), "hi");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(real.requests().size(), 1u);
    EXPECT_TRUE(impostor.requests().empty());
    // The proven address moves to the front and the others keep their order: 4, 2, 3 becomes 3, 4,
    // 2. proven_ips then tells that just the first one has passed the pin.
    EXPECT_EQ(entry().ips, (std::vector<std::string>{"127.0.0.3", "127.0.0.4", "127.0.0.2"}));
    EXPECT_EQ(entry().proven_ips, 1u);
    // the next delivery goes straight to the proven address, on the connection kept from the first
    EXPECT_EQ(send_text(real.fingerprint(), "again").status, 200u);
    EXPECT_EQ(real.requests().size(), 2u);
    EXPECT_EQ(real.connections(), 1u);
    // Still one connection after two deliveries: the impostor was tried during the first and
    // passed over in the second.
    EXPECT_EQ(impostor.connections(), 1u);
}

TEST_F(AddressesFixture, MediaTriesTheAddressesInOrderThenKeepsToTheOneThatPassed) {
    auto answer = send_media(media_request(std::string(70'000, 'm'), real.fingerprint()));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto seen = real.requests();
    // 70,000 bytes make two chunks of 32,768 and one of 4,464. The search for an address happens
    // once per file, so all three travel over the connection that passed the pin.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& chunk : seen)
        EXPECT_EQ(chunk.connection, seen[0].connection);
    EXPECT_TRUE(impostor.requests().empty());
    EXPECT_EQ(entry().ips.front(), "127.0.0.3");
}

TEST_F(AddressesFixture, ARequestRefusedAfterThePinIsNotSentElsewhere) {
    FakePeer refusing(
        [](const Recorded&, std::size_t) {
            return Reply{500, "", "text/plain"};
        },
        "127.0.0.5", real.port());
    // Both addresses have a listener on the same port, so a second attempt would be possible.
    // Moving on is allowed only while no request has reached a pinned peer; after that a repeat
    // could deliver the text twice.
    put_peer(*state, refusing.fingerprint(), "Refusing", {"127.0.0.5", "127.0.0.3"}, real.port(), true);
    auto answer = send_text(refusing.fingerprint(), "once");
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(real.connections(), 0u); // not even a connection to the next address
}

TEST_F(AddressesFixture, WhenNoAddressPassesTheFirstFailureIsReported) {
    // The real address is left out and the impostor comes first, so the two attempts fail for
    // different reasons: a wrong certificate, then a closed port. The text shown must be that of
    // the first.
    put_peer(*state, real.fingerprint(), "Laptop", {"127.0.0.2", "127.0.0.4"}, real.port(), true);
    auto answer = send_text(real.fingerprint(), "hi");
    EXPECT_EQ(answer.status, 502u);
    EXPECT_TRUE(answer.body.starts_with("Ошибка TLS/Сети: Неизвестный сертификат")) << answer.body;
    // This count has to be taken before the media delivery below, which makes its own attempts at
    // the same addresses.
    EXPECT_EQ(impostor.connections(), 1u);
    auto media = send_media(media_request("abc", real.fingerprint()));
    EXPECT_EQ(media.status, 502u);
    EXPECT_TRUE(media.body.starts_with("Ошибка сети при передаче файла: ")) << media.body;
    EXPECT_TRUE(transfers_of(*state).empty());
    EXPECT_TRUE(real.requests().empty());
}

TEST_F(SendFixture, TextMalformedBodyRefusedByReader) {
    http::Request request = json_request("{\"peer_id\":\"x\"}");
    EXPECT_EQ(run_handler(context, ui::ui_send_text(*state, test::clients_of(*state), request)).status, 422u);
    // The body still lacks its text member, yet the answer changes from 422 to 415: the content
    // type is judged before the body is parsed.
    request.headers = {{"Content-Type", "text/plain"}};
    EXPECT_EQ(run_handler(context, ui::ui_send_text(*state, test::clients_of(*state), request)).status, 415u);
}

// ---- media --------------------------------------------------------------------------------------------

TEST_F(SendFixture, MediaRefusalsBeforeAnyTraffic) {
    FakePeer peer(ok);
    put_peer(*state, "3fa9c0d1" + std::string(56, 'e'), "Tab", {"127.0.0.2"}, peer.port(), false);
    put_peer(*state, "abcdef12" + std::string(56, 'e'), "NoIp", {}, peer.port(), true);

    http::Request no_target;
    no_target.method = "POST";
    no_target.body = "abc";
    // The last two bytes are the UTF-8 form of é. A target header with bytes outside ASCII is
    // treated as if it were missing, hence the same 400 as for no_target and not the 404 of an
    // unknown peer.
    http::Request unreadable_target = media_request("abc", "caf\xc3\xa9");
    struct Case {
        http::Request request;
        unsigned status;
        std::string body;
    } cases[] = {
        {no_target, 400, "Не указан ID получателя"},
        {unreadable_target, 400, "Не указан ID получателя"},
        {media_request("abc", "nobody"), 404, "Получатель не найден"},
        {media_request("abc", "3fa9c0d1" + std::string(56, 'e')), 403,
         "Сначала заверьте сертификат устройства 'Tab' [PIN: 3FA9C0D1]!"},
        {media_request("abc", "abcdef12" + std::string(56, 'e')), 400, "У получателя нет IP"},
    };
    // The file body is present in each case, so the status depends on the target alone. An early
    // refusal must leave no transfer record, or the page would show a delivery that never began.
    for (const auto& c : cases) {
        auto answer = send_media(c.request);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(transfers_of(*state).empty());
}

// Makes reproducible file content in which a misplaced chunk can be noticed. The i / 7 term
// stretches the repeat from 256 to 896 bytes; 32,768 leaves a remainder of 512 when divided by
// 896, so neighbouring chunks differ and a swap or a wrong offset breaks the comparison.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

TEST_F(SendFixture, MediaChunkingByFileSize) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    // The chunk size depends on the file size. One byte below 1 MiB still uses 32 KiB, giving 31
    // full chunks and one of 32,767 bytes; exactly 1 MiB uses 128 KiB in 8 chunks; 15 MiB uses 512
    // KiB in 30.
    struct Case {
        std::size_t total;
        std::size_t chunks;
        std::size_t chunk;
        std::size_t last;
    } cases[] = {
        {1'048'575, 32, 32'768, 32'767},
        {1'048'576, 8, 131'072, 131'072},
        {15'728'640, 30, 524'288, 524'288},
    };
    // The peer keeps its requests across the cases, so before marks where the current file begins.
    // Chunk counts and offsets are taken relative to it.
    std::size_t before = 0;
    for (const auto& c : cases) {
        const std::string file = pattern(c.total);
        auto answer = send_media(media_request(file, peer.fingerprint()));
        ASSERT_EQ(answer.status, 200u) << answer.body;
        auto seen = peer.requests();
        ASSERT_EQ(seen.size() - before, c.chunks) << c.total;
        std::string joined;
        for (std::size_t i = before; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].body.size(), i + 1 == seen.size() ? c.last : c.chunk) << c.total << " #" << i;
            EXPECT_EQ(seen[i].header("X-Offset"), std::to_string((i - before) * c.chunk));
            EXPECT_EQ(seen[i].header("X-Total-Size"), std::to_string(c.total));
            EXPECT_EQ(seen[i].target, "/p2p/media");
            EXPECT_EQ(seen[i].connection, seen[before].connection) << "chunks of one file share a connection";
            joined += seen[i].body;
        }
        // A plain truth check, so that a mismatch prints the short note and not megabytes of file
        // content.
        EXPECT_TRUE(joined == file) << "the chunks reassemble the file";
        before = seen.size();
    }
}

TEST_F(SendFixture, MediaHeadersProgressAndLog) {
    // The reply callback and the test body both touch seen_records, and the mutex orders their
    // access. The snapshot is taken before the reply is given, so it shows the progress up to but
    // not including the chunk being answered.
    std::mutex seen_mutex;
    std::vector<std::vector<models::TransferProgress>> seen_records;
    auto shared = state;
    FakePeer peer([&](const Recorded&, std::size_t) {
        std::lock_guard lock(seen_mutex);
        seen_records.push_back(transfers_of(*shared)); // what the page could see while this chunk travels
        return Reply{200, "", "text/plain"};
    });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    // The transfer id is built from the clock's seconds and the file size, so a fixed clock makes
    // tx_1700000000_70000 predictable.
    models::set_clock_for_tests([] { return std::uint64_t{1'700'000'000}; });
    auto request = media_request(pattern(70'000), peer.fingerprint());
    request.headers.emplace_back("X-Filename", "%D1%84%D0%BE%D1%82%D0%BE%20(1).jpg");
    request.headers.emplace_back("Content-Type", "image/jpeg");
    auto answer = send_media(request);
    // The real clock comes back before the first ASSERT, which could leave the test early and pass
    // the fixed time on to later tests.
    models::set_clock_for_tests({});
    ASSERT_EQ(answer.status, 200u) << answer.body;

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::string> offsets{"0", "32768", "65536"};
    const std::vector<std::string> ours{"X-Sender", "X-Filename",   "X-Transfer-Id",
                                        "X-Offset", "X-Total-Size", "Content-Type"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].header("X-Sender"), kitchen_encoded);
        EXPECT_EQ(seen[i].header("X-Filename"), "%D1%84%D0%BE%D1%82%D0%BE%20(1).jpg");
        EXPECT_EQ(seen[i].header("X-Transfer-Id"), "tx_1700000000_70000");
        EXPECT_EQ(seen[i].header("X-Offset"), offsets[i]);
        EXPECT_EQ(seen[i].header("X-Total-Size"), "70000");
        EXPECT_EQ(seen[i].header("Content-Type"), "image/jpeg");
        // Keeps just the six headers of interest, in the order they arrived, so that other headers
        // of the HTTP client do not disturb the comparison.
        std::vector<std::string> order;
        for (const auto& [name, value] : seen[i].headers)
            if (std::ranges::find(ours, name) != ours.end()) order.push_back(name);
        EXPECT_EQ(order, ours) << "header order of chunk " << i;
    }
    EXPECT_EQ(seen[2].body.size(), 4'464u);

    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen_records.size(), 3u);
    // Percentages are rounded down: 32,768 of 70,000 bytes is 46.8 and shows as 46, and 65,536 is
    // 93.6 and shows as 93. The record reaches 100 only after the last chunk has been accepted.
    const unsigned percents_before[] = {0, 46, 93};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(seen_records[i].size(), 1u);
        const auto& record = seen_records[i][0];
        EXPECT_EQ(record.id, "tx_1700000000_70000");
        EXPECT_EQ(record.filename, "фото (1).jpg");
        EXPECT_EQ(record.peer_name, "Laptop");
        EXPECT_EQ(record.direction, "out");
        EXPECT_EQ(record.total_bytes, 70'000u);
        EXPECT_EQ(record.percent, percents_before[i]);
        EXPECT_EQ(record.transferred_bytes, i * 32'768u);
        EXPECT_FALSE(record.done);
        EXPECT_FALSE(record.error.has_value());
        EXPECT_EQ(record.updated_at, 1'700'000'000u);
    }
    auto after = transfers_of(*state);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].percent, 100);
    EXPECT_EQ(after[0].transferred_bytes, 70'000u);
    EXPECT_TRUE(after[0].done);
    EXPECT_EQ(
        log_messages(*state),
        std::vector<std::string>{"Медиафайл 'фото (1).jpg' (70000 байт) успешно доставлен на 'Laptop'"});
}

TEST_F(SendFixture, MediaDefaultsAndEmptyFile) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    auto answer = send_media(media_request("", peer.fingerprint()));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto seen = peer.requests();
    // An empty file still costs one request with an empty body, since without it the peer would
    // never hear of the file. The record goes to 100 percent although the total to divide by is 0.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].header("X-Offset"), "0");
    EXPECT_EQ(seen[0].header("X-Total-Size"), "0");
    EXPECT_EQ(seen[0].header("X-Filename"), "file.bin");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
    auto after = transfers_of(*state);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].percent, 100);
    EXPECT_TRUE(after[0].done);
    EXPECT_EQ(after[0].filename, "file.bin");
}

TEST_F(SendFixture, MediaDisplayNameDecodesPercent) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    auto request = media_request("12345", peer.fingerprint());
    // %25 stands for a percent sign. The header goes to the peer exactly as the page sent it,
    // while the record shows the name decoded once: 50%.txt.
    request.headers.emplace_back("X-Filename", "50%25.txt");
    ASSERT_EQ(send_media(request).status, 200u);
    EXPECT_EQ(peer.requests().at(0).header("X-Filename"), "50%25.txt");
    EXPECT_EQ(transfers_of(*state).at(0).filename, "50%.txt");
}

// A file of a folder names its folder in every chunk, cleaned as the receiver would clean it and encoded
// part by part; the progress record and the log show it with the folder. A file of no folder sends none.
TEST_F(SendFixture, MediaOfAFolderCarriesItsCleanedFolderInEveryChunk) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    auto request = media_request(pattern(40'000), peer.fingerprint());
    request.headers.emplace_back("X-Filename", "x.txt");
    // Decoded, this is Фото/../.git//a b. The .. part and the empty part are dropped and .git
    // loses its leading dot, which leaves Фото/git/a b. Each part is then encoded again, with the
    // slashes kept as separators.
    request.headers.emplace_back("X-Folder-Path", "%D0%A4%D0%BE%D1%82%D0%BE/../.git//a%20b");
    ASSERT_EQ(send_media(request).status, 200u);
    auto seen = peer.requests();
    // 40,000 bytes make two chunks, 32,768 and 7,232, so the folder header is checked on a later
    // chunk as well as on the first.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& chunk : seen) {
        EXPECT_EQ(chunk.header("X-Folder-Path"), "%D0%A4%D0%BE%D1%82%D0%BE/git/a%20b");
        EXPECT_EQ(chunk.header("X-Filename"), "x.txt");
    }
    EXPECT_EQ(transfers_of(*state).at(0).filename, "Фото/git/a b/x.txt");
    EXPECT_EQ(log_messages(*state).front(),
              "Медиафайл 'Фото/git/a b/x.txt' (40000 байт) успешно доставлен на 'Laptop'");

    auto plain = media_request("12345", peer.fingerprint());
    plain.headers.emplace_back("X-Filename", "y.txt");
    ASSERT_EQ(send_media(plain).status, 200u);
    seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(
        std::ranges::any_of(seen[2].headers, [](const auto& h) { return h.first == "X-Folder-Path"; }));
}

// Small files in a row (a folder) share kept connections instead of a handshake each, which the peer's
// ration of handshakes per address would refuse; a large file still has a connection of its own.
TEST_F(SendFixture, SmallFilesInARowShareAConnectionAndALargeOneHasItsOwn) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    for (int i = 0; i < 5; ++i) {
        auto request = media_request(pattern(40'000), peer.fingerprint());
        request.headers.emplace_back("X-Filename", "small" + std::to_string(i) + ".bin");
        ASSERT_EQ(send_media(request).status, 200u);
    }
    // Five files of two chunks each make ten requests on a single connection, because each
    // delivery ends before the next starts and leaves its connection for reuse.
    EXPECT_EQ(peer.connections(), 1u);
    // 1,048,576 bytes is the smallest size sent in 128 KiB chunks, and here it also counts as
    // large for connections: the total goes from 1 to 2.
    auto large = media_request(pattern(1'048'576), peer.fingerprint());
    large.headers.emplace_back("X-Filename", "large.bin");
    ASSERT_EQ(send_media(large).status, 200u);
    EXPECT_EQ(peer.connections(), 2u);
    std::set<std::size_t> carried;
    for (const auto& seen : peer.requests())
        if (seen.header("X-Filename") == "large.bin") carried.insert(seen.connection);
    EXPECT_EQ(carried.size(), 1u) << "the large file's chunks share one connection";
}

TEST_F(SendFixture, MediaRefusedSecondChunkStopsAndRemovesRecord) {
    FakePeer peer([](const Recorded&, std::size_t index) {
        // 100,000 bytes would take four chunks. The refusal of the second ends the delivery, so
        // chunks three and four are never sent, the record disappears, and no success line is
        // logged.
        return Reply{index == 1 ? 500u : 200u, "", "text/plain"};
    });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    auto answer = send_media(media_request(pattern(100'000), peer.fingerprint()));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "Узел отклонил чанк (код 500 Internal Server Error)");
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_TRUE(transfers_of(*state).empty());
    EXPECT_TRUE(logs_of(*state).empty());
}

// A peer that does not trust us answers 403: the sender is told what to do, with this device's name and PIN.
TEST_F(SendFixture, RefusedAsUntrustedSaysWhoMustTrustWhom) {
    FakePeer peer([](const Recorded&, std::size_t) { return Reply{403, "", "text/plain"}; });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    // The expected hint names both sides: the peer that must give its trust, and this device with
    // its own PIN, which the peer's owner has to compare. Text and media differ only in the words
    // before it.
    const std::string hint =
        ": устройство 'Laptop' ещё не заверило это устройство. Попросите его владельца сравнить "
        "PIN и нажать «Заверить» у устройства 'Кухня 2' (PIN " +
        state->my_pin() + "), затем отправьте снова.";
    auto text = send_text(peer.fingerprint(), "one");
    EXPECT_EQ(text.status, 403u);
    EXPECT_EQ(text.body, "Удаленный узел отклонил запрос" + hint);
    auto media = send_media(media_request(pattern(10), peer.fingerprint()));
    EXPECT_EQ(media.status, 403u);
    EXPECT_EQ(media.body, "Узел отклонил чанк (код 403 Forbidden)" + hint);
}

// The page cancels the running delivery by the upload id it sent: no chunk after the cancel goes out.
TEST_F(SendFixture, MediaCancelStopsBeforeTheNextChunk) {
    FakePeer peer([](const Recorded&, std::size_t index) {
        // Cancels from within the peer's reply to the second chunk, when the delivery is surely
        // running. That chunk is still answered with 200, so what stops the other five of the
        // seven chunks is the cancel and not a refusal.
        if (index == 1) {
            EXPECT_TRUE(ui::outgoing_cancels().cancel("up-cancel-1"));
        }
        return Reply{200, "", "text/plain"};
    });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    auto request = media_request(pattern(200'000), peer.fingerprint());
    request.headers.emplace_back("X-Upload-Id", "up-cancel-1");
    auto answer = send_media(request);
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(answer.body, "Отправка файла отменена");
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_TRUE(transfers_of(*state).empty());
    EXPECT_TRUE(logs_of(*state).empty());
    // the delivery is over: neither its upload id nor its transfer id can be cancelled any more
    EXPECT_FALSE(ui::outgoing_cancels().cancel("up-cancel-1"));
    auto late =
        run_handler(context, ui::ui_cancel_media(*state, json_request(R"({"transfer_id":"up-cancel-1"})")));
    EXPECT_EQ(late.status, 404u);
    EXPECT_EQ(late.body, "Отправка не найдена: она уже завершилась или ещё не началась");
    // A body without transfer_id is malformed and gets 422, which sets it apart from the 404 for a
    // well-formed id that matches no running delivery.
    auto bad = run_handler(context, ui::ui_cancel_media(*state, json_request(R"({"id":"x"})")));
    EXPECT_EQ(bad.status, 422u);
}

TEST_F(SendFixture, MediaConflictShowsReasonPhrase) {
    FakePeer peer([](const Recorded&, std::size_t) { return Reply{409, "", "text/plain"}; });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    auto answer = send_media(media_request("abc", peer.fingerprint()));
    EXPECT_EQ(answer.status, 409u);
    // An empty body from the peer leaves only the status and its standard phrase to show. The 403
    // and 507 answers have tests of their own because more text follows them.
    EXPECT_EQ(answer.body, "Узел отклонил чанк (код 409 Conflict)");
}

TEST_F(SendFixture, MediaRefusedForRoomShowsThePeersFiguresAndIsNotRetried) {
    const std::string figures = "Недостаточно места на диске получателя: файлу нужно 300000000 байт, а "
                                "свободно только 100000000 байт";
    // The peer's own text is added after a colon only when there is one. The second case guards
    // against a dangling colon when the body is empty.
    struct Case {
        std::string peer_text;
        std::string shown;
    } cases[] = {
        {figures, "Узел отклонил чанк (код 507 Insufficient Storage): " + figures},
        {"", "Узел отклонил чанк (код 507 Insufficient Storage)"},
    };
    for (const auto& c : cases) {
        FakePeer peer([&](const Recorded&, std::size_t) { return Reply{507, c.peer_text, "text/plain"}; });
        put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
        auto answer = send_media(media_request("abc", peer.fingerprint()));
        EXPECT_EQ(answer.status, 507u);
        EXPECT_EQ(answer.body, c.shown);
        ASSERT_EQ(peer.requests().size(), 1u) << "never retried";
        EXPECT_EQ(peer.requests()[0].header("X-Total-Size"), "3") << "the first chunk says the whole size";
    }
}

TEST_F(SendFixture, MediaNetworkFailuresAre502AndLeaveNoRecord) {
    // The first entry fails at connecting, the second because its address is not usable. Both have
    // to take away the record made for the delivery, or the page would keep showing a transfer
    // that no longer runs.
    put_peer(*state, "closed00" + std::string(56, '2'), "Closed", {"127.0.0.2"}, closed_port(), true);
    put_peer(*state, "badaddr0" + std::string(56, '3'), "Bad", {"a@b"}, 8443, true);
    for (const auto& id : {"closed00" + std::string(56, '2'), "badaddr0" + std::string(56, '3')}) {
        auto answer = send_media(media_request("abc", id));
        EXPECT_EQ(answer.status, 502u);
        EXPECT_TRUE(answer.body.starts_with("Ошибка сети при передаче файла: ")) << answer.body;
    }
    EXPECT_TRUE(transfers_of(*state).empty());
    EXPECT_TRUE(logs_of(*state).empty());
}

TEST_F(SendFixture, MediaSameSizeSameSecondGetDistinctIds) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    // With time standing still and equal sizes, both deliveries would claim tx_1700000000_100000.
    // The second one must get a suffix, or the peer would take the chunks of two files for one.
    models::set_clock_for_tests([] { return std::uint64_t{1'700'000'000}; });
    // Both deliveries in flight together on one runtime.
    auto first_request = media_request(pattern(100'000), peer.fingerprint());
    auto second_request = media_request(pattern(100'000), peer.fingerprint());
    auto first = asio::co_spawn(context, ui::ui_send_media(*state, test::clients_of(*state), first_request),
                                asio::use_future);
    auto second = asio::co_spawn(context, ui::ui_send_media(*state, test::clients_of(*state), second_request),
                                 asio::use_future);
    // Steps the context by hand, since both handlers run on this thread and waiting on a future
    // would block the work that fulfils it. Running the context until it is empty would also wait
    // for the timers that remove finished records.
    while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
           second.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        context.run_one();
    models::set_clock_for_tests({});
    EXPECT_EQ(first.get().status, 200u);
    EXPECT_EQ(second.get().status, 200u);

    std::vector<std::string> ids;
    for (const auto& request : peer.requests())
        if (std::ranges::find(ids, request.header("X-Transfer-Id")) == ids.end())
            ids.push_back(request.header("X-Transfer-Id"));
    // Which delivery reaches the peer first is not fixed, so the ids are sorted before they are
    // compared.
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"tx_1700000000_100000", "tx_1700000000_100000_2"}));
    auto records = transfers_of(*state);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].id, records[1].id);
    EXPECT_TRUE(records[0].done && records[1].done);
}

// An upload from the page, handed over in pieces of 16 KiB; before each piece it may wait for a condition
// (at most 10 s), and it may break off after a number of bytes.
class PagedUpload final : public http::BodySource {
  public:
    // ready gets the number of bytes handed over so far; an empty function means no waiting.
    // breaks_after equal to the file size lets the whole file through, and only a read after its
    // end reports a break.
    PagedUpload(std::string file, std::function<bool(std::size_t handed)> ready, std::size_t breaks_after)
        : file_(std::move(file)), ready_(std::move(ready)), breaks_after_(breaks_after) {}
    asio::awaitable<std::expected<std::string_view, http::BodyBroken>> read(std::size_t max) override {
        // Tested before a piece is cut, not while cutting it, so the pieces may pass the limit by
        // less than one piece. With 16,384 bytes each and a limit of 100,000, the seventh piece is
        // still handed over and brings the sum to 114,688.
        if (handed_ >= breaks_after_) co_return std::unexpected(http::BodyBroken{"the page went away"});
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Polls every 10 ms for at most 1,000 rounds, which gives the 10 s. The timer is awaited
        // and not slept on, so the delivery sharing this executor can go on and make the condition
        // true.
        for (int waited = 0; ready_ && !ready_(handed_) && waited < 1000; ++waited) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // On giving up, the piece is handed over anyway: the test then fails on this flag and does
        // not hang.
        if (ready_ && !ready_(handed_)) waited_in_vain = true;
        const std::size_t n = std::min({max, std::size_t(16384), file_.size() - handed_});
        // The view points into file_ without copying. It is valid as long as this object lives,
        // and the handler's request holds a shared pointer to it.
        const std::string_view piece(file_.data() + handed_, n);
        handed_ += n;
        co_return piece;
    }
    bool complete() const override { return handed_ == file_.size(); }
    std::size_t handed() const { return handed_; }
    bool waited_in_vain = false;

  private:
    std::string file_;
    std::function<bool(std::size_t)> ready_;
    std::size_t breaks_after_;
    std::size_t handed_ = 0;
};

// The length is passed separately from the upload, so a test can announce more bytes than will
// arrive. The body itself stays empty, and the data comes through body_source alone.
http::Request streamed_media_request(std::shared_ptr<PagedUpload> upload, std::uint64_t length,
                                     std::string target) {
    http::Request request;
    request.method = "POST";
    request.headers = {{"X-Target-Id", std::move(target)}};
    request.body_source = std::move(upload);
    request.content_length = length;
    return request;
}

TEST_F(SendFixture, MediaChunksGoToThePeerWhileTheUploadIsStillArriving) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    const std::string file = pattern(900'000); // 28 chunks of 32 KiB
    const std::size_t chunk = 32'768;
    std::size_t most_ahead = 0;
    // Every byte past the first chunk is handed over only once the peer has a chunk: without overlap the
    // delivery would wait for the upload, which waits for the delivery.
    auto ready = [&](std::size_t handed) {
        const std::size_t delivered = peer.requests().size() * chunk;
        // Both values are unsigned, so the comparison must come before the subtraction. delivered
        // counts each request as a full chunk, and the short last one can push it past the bytes
        // handed over.
        if (handed > delivered) most_ahead = std::max(most_ahead, handed - delivered);
        // The pieces at 0 and 16,384 pass freely and fill the first chunk; the read at 32,768
        // waits until the peer has recorded a request.
        return handed < chunk || delivered > 0;
    };
    auto upload = std::make_shared<PagedUpload>(file, ready, file.size());
    auto answer = send_media(streamed_media_request(upload, file.size(), peer.fingerprint()));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_FALSE(upload->waited_in_vain);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 28u);
    std::string joined;
    for (const auto& r : requests)
        joined += r.body;
    EXPECT_EQ(joined, file);
    // The upload never runs more than a few chunks ahead of the peer, whatever the file's size.
    EXPECT_LE(most_ahead, 7 * chunk);
}

TEST_F(SendFixture, MediaUploadThatEndsEarlyAbandonsTheDelivery) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    const std::string file = pattern(300'000);
    // The length announced is 300,000 but the source breaks after seven pieces, or 114,688 bytes.
    // That fills the chunks at 0, 32,768 and 65,536 and only half of the one at 98,304, which must
    // not go out.
    auto upload = std::make_shared<PagedUpload>(file, nullptr, 100'000);
    auto answer = send_media(streamed_media_request(upload, file.size(), peer.fingerprint()));
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, "Загрузка файла на узел прервалась, доставка остановлена");
    // the whole chunks that had arrived went to the peer, nothing after the break
    EXPECT_LE(peer.requests().size(), 3u);
    for (const auto& r : peer.requests())
        EXPECT_NE(r.header("X-Offset"), "98304");
    EXPECT_TRUE(transfers_of(*state).empty());
    EXPECT_TRUE(logs_of(*state).empty());
}

TEST_F(SendFixture, MediaTotalIsTheUploadLengthBeyondFourGibibytes) {
    // The peer refuses the first chunk: only the headers are looked at, no 4 GiB need exist.
    FakePeer peer([](const Recorded&, std::size_t) { return Reply{409, "", "text/plain"}; });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    // 5 GiB and 3 bytes is 5,368,709,123. Held in 32 bits it would shrink to 1,073,741,827, so the
    // header shows whether the length stays 64 bits wide all the way.
    const std::uint64_t total = (5ull << 30) + 3;
    // 600,000 bytes are enough to fill one chunk. Its size follows the announced total, so it is
    // 512 KiB and not the 32 KiB that a file of 600,000 bytes would get.
    auto upload = std::make_shared<PagedUpload>(pattern(600'000), nullptr, 600'000);
    auto answer = send_media(streamed_media_request(upload, total, peer.fingerprint()));
    EXPECT_EQ(answer.status, 409u);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests().at(0).header("X-Total-Size"), std::to_string(total));
    EXPECT_EQ(peer.requests().at(0).body.size(), 524'288u);
}

TEST(ClaimTransferId, SkipsListedIdentifiers) {
    auto state = make_state();
    models::TransferProgress incoming;
    incoming.id = "tx_5_10";
    incoming.direction = "in";
    // The table is shared by both directions, so an incoming transfer occupies its id for outgoing
    // ones too. The suffix starts at 2 and rises until the id is free: _2, then _3.
    state->upsert_transfer(incoming);
    models::TransferProgress record;
    record.id = "tx_5_10";
    EXPECT_EQ(state->add_transfer_unique(record), "tx_5_10_2");
    EXPECT_EQ(state->add_transfer_unique(record), "tx_5_10_3");
    EXPECT_EQ(state->add_transfer_unique(models::TransferProgress{.id = "tx_6_10"}), "tx_6_10");
    auto records = transfers_of(*state);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].id, "tx_6_10"); // newest first
    EXPECT_EQ(records[3].direction, "in");
}

TEST_F(SendFixture, MediaFinishedRecordRemovedAfterFourSeconds) {
    FakePeer peer(ok);
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    ASSERT_EQ(send_media(media_request("abc", peer.fingerprint())).status, 200u);
    EXPECT_EQ(transfers_of(*state).size(), 1u);
    // The removal timer waits on this context and moves on only while the context runs. restart is
    // needed because the earlier run has ended, and a stopped context would return at once.
    context.restart();
    context.run_for(std::chrono::milliseconds(3'500));
    EXPECT_EQ(transfers_of(*state).size(), 1u) << "still shown shortly after completion";
    // then it goes (within a generous limit: a loaded machine runs the timer late)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs in slices of 10 ms so the loop ends soon after the record goes. Each slice needs its
    // own restart, since the context stops when it has no work left.
    while (!transfers_of(*state).empty() && std::chrono::steady_clock::now() < deadline) {
        context.restart();
        context.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(transfers_of(*state).empty());
}

// ---- resuming --------------------------------------------------------------------------------------------

Reply held_answer(const std::string& id, nlohmann::json bytes, const std::string& digest) {
    // bytes_held is taken as a JSON value, not a number, so that the tests can also put -5 or a
    // quoted "40000" in its place.
    return {200,
            nlohmann::json{{"found", true}, {"transfer_id", id}, {"bytes_held", bytes}, {"sha256", digest}}
                .dump()};
}

// A held answer that a member of `padding` bytes makes longer than any real one.
Reply padded_held_answer(const std::string& id, std::uint64_t bytes, const std::string& digest,
                         std::size_t padding) {
    // The extra member does not make the answer unusable in itself: with 100 bytes of padding it
    // is accepted, so a refusal at 600 comes from the length alone.
    return {200, nlohmann::json{{"found", true},
                                {"transfer_id", id},
                                {"bytes_held", bytes},
                                {"sha256", digest},
                                {"note", std::string(padding, 'x')}}
                     .dump()};
}

std::string joined_bodies(const std::vector<Recorded>& chunks) {
    std::string joined;
    for (const auto& c : chunks)
        joined += c.body;
    return joined;
}

TEST_F(SendFixture, MediaResumesFromTheBytesThePeerHoldsWhenTheirDigestMatches) {
    const std::string data = pattern(100'000);
    const std::string old_id = "tx_1699999000_100000";
    std::mutex seen_mutex;
    std::vector<models::TransferProgress> seen_records;
    auto shared = state;
    // Counts chunks only: the question about held bytes is answered by its own callback below and
    // recorded apart from the requests. That is why seen_records ends with two entries.
    FakePeer peer([&](const Recorded&, std::size_t) {
        std::lock_guard lock(seen_mutex);
        seen_records.push_back(transfers_of(*shared).at(0));
        return Reply{200, "", "text/plain"};
    });
    // The peer claims the first 40,000 bytes and gives their digest. The sender hashes the same
    // stretch of its own file and goes on from there only if the two agree.
    peer.answer_questions(
        [&](const Recorded&) { return held_answer(old_id, 40'000, sha256_hex(data.substr(0, 40'000))); });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    auto request = media_request(data, peer.fingerprint());
    request.headers.emplace_back("X-Filename", "clip.mp4");
    const auto answer = send_media(request);
    ASSERT_EQ(answer.status, 200u) << answer.body;

    const auto questions = peer.questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].method, "POST");
    EXPECT_EQ(questions[0].header("X-Sender"), kitchen_encoded);
    EXPECT_EQ(questions[0].header("X-Filename"), "clip.mp4");
    EXPECT_EQ(questions[0].header("X-Total-Size"), "100000");
    const auto chunks = peer.requests();
    // 60,000 bytes remain, sent as 32,768 and 27,232, which puts the offsets at 40,000 and 72,768.
    // They carry the peer's old transfer id, so the peer can add them to the partial file it keeps
    // under that id.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].header("X-Offset"), "40000");
    EXPECT_EQ(chunks[1].header("X-Offset"), "72768");
    for (const auto& c : chunks) {
        EXPECT_EQ(c.header("X-Transfer-Id"), old_id);
        EXPECT_EQ(c.connection, questions[0].connection) << "the question and the chunks share a connection";
    }
    EXPECT_EQ(joined_bodies(chunks), data.substr(40'000));
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen_records.size(), 2u);
    EXPECT_EQ(seen_records[0].transferred_bytes, 40'000u);
    EXPECT_EQ(seen_records[0].percent, 40u);
    EXPECT_EQ(seen_records[0].resumed_from, std::optional<std::uint64_t>(40'000));
    EXPECT_EQ(seen_records[1].transferred_bytes, 72'768u);
    const auto logs = log_messages(*state);
    // The line is searched for among all log lines, because the line about the finished delivery
    // is logged as well.
    EXPECT_NE(std::ranges::find(logs, "Доставка 'clip.mp4' на 'Laptop' возобновлена с 40000 байт из 100000"),
              logs.end());
}

TEST_F(SendFixture, MediaAsksAgainWhileThePeersPartialFileIsStillBeingWritten) {
    const std::string data = pattern(100'000);
    FakePeer peer(ok);
    std::atomic<int> asked{0};
    peer.answer_questions([&](const Recorded&) {
        // A 409 to the question means that the partial file is busy, so the sender waits and asks
        // again: two busy answers and a usable one make three questions. A 409 to a chunk, in
        // contrast, ends the delivery.
        if (++asked <= 2) return Reply{409, "Этот незавершённый файл сейчас записывается", "text/plain"};
        return held_answer("tx_1699999000_100000", 50'000, sha256_hex(data.substr(0, 50'000)));
    });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    const auto answer = send_media(media_request(data, peer.fingerprint()));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(peer.questions().size(), 3u);
    const auto chunks = peer.requests();
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0].header("X-Offset"), "50000");
    EXPECT_EQ(joined_bodies(chunks), data.substr(50'000));
}

TEST_F(SendFixture, MediaStartsAfreshUnderANewIdWhenThePeersPartialIsAnotherFile) {
    const std::string data = pattern(100'000);
    std::string other = data;
    // Index 39,999 is the last one inside the 40,000 bytes that are hashed. Length and id would
    // still fit, so only a digest over the full stretch can reveal the different file.
    other[39'999] ^= 1; // the very last byte held differs
    FakePeer peer(ok);
    peer.answer_questions([&](const Recorded&) {
        return held_answer("tx_1700000000_100000", 40'000, sha256_hex(other.substr(0, 40'000)));
    });
    put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
    models::set_clock_for_tests([] { return std::uint64_t{1'700'000'000}; }); // the held id is the fresh one
    const auto answer = send_media(media_request(data, peer.fingerprint()));
    models::set_clock_for_tests({});
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // The held id equals the one the fixed clock produces, so the fresh delivery has to move to
    // the suffix _2. It sends the whole file again: three chunks of 32,768 bytes and one of 1,696.
    const auto chunks = peer.requests();
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].header("X-Offset"), "0");
    for (const auto& c : chunks)
        EXPECT_EQ(c.header("X-Transfer-Id"), "tx_1700000000_100000_2") << "never into the stale partial file";
    EXPECT_EQ(joined_bodies(chunks), data);
    for (const auto& line : log_messages(*state))
        EXPECT_EQ(line.find("возобновлена"), std::string::npos) << line;
}

TEST_F(SendFixture, MediaTakesAnyUnusableAnswerAsNothingHeld) {
    const std::string data = pattern(100'000);
    const std::string digest = sha256_hex(data.substr(0, 40'000));
    // An answer with the id tx_1, 40,000 bytes and this digest would be accepted. The rows that
    // start from it spoil one thing each: the count's sign or type, the characters of the id, the
    // form of the digest, a repeated member, or the length.
    const Reply cases[] = {
        {404, "Not Found", "text/plain"},
        {500, "", "text/plain"},
        {200, "not json", "application/json"},
        {200, R"({"found":false})", "application/json"},
        held_answer("tx_1", 100'000, sha256_hex(data)), // all of it: nothing left to resume
        held_answer("tx_1", 0, sha256_hex("")),
        held_answer("tx_1", -5, digest),
        held_answer("tx_1", "40000", digest),
        held_answer("../tx_1", 40'000, digest),
        held_answer("tx%5F1", 40'000, digest),
        held_answer("", 40'000, digest),
        held_answer("tx_1", 40'000, "ABC"),
        held_answer("tx_1", 40'000, std::string(64, 'G')),
        // usable but for a duplicated member (a lenient reader would take the last) or its length
        {200,
         R"({"found":true,"transfer_id":"tx_1","bytes_held":7,"bytes_held":40000,"sha256":")" + digest +
             "\"}",
         "application/json"},
        padded_held_answer("tx_1", 40'000, digest, 600),
    };
    for (const auto& reply : cases) {
        // A new peer for each reply keeps the counts of questions and chunks apart, so one
        // question here means that this very answer was not asked for again.
        FakePeer peer(ok);
        peer.answer_questions([&](const Recorded&) { return reply; });
        put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
        const auto answer = send_media(media_request(data, peer.fingerprint()));
        ASSERT_EQ(answer.status, 200u) << reply.body;
        const auto chunks = peer.requests();
        ASSERT_FALSE(chunks.empty()) << reply.body;
        // No unusable answer may fail the delivery: each time the file goes out from offset 0 and
        // arrives whole.
        EXPECT_EQ(chunks[0].header("X-Offset"), "0") << reply.body;
        EXPECT_EQ(joined_bodies(chunks), data) << reply.body;
        EXPECT_EQ(peer.questions().size(), 1u);
    }
}

TEST_F(SendFixture, MediaReadsTheResumeAnswerOnlyUpToItsBoundAndThenDropsTheConnection) {
    const std::string data = pattern(100'000);
    const std::string digest = sha256_hex(data.substr(0, 40'000));
    struct Case {
        std::size_t padding;
        bool resumed;
    } cases[] = {{100, true}, {600, false}, {4 << 20, false}};
    for (const auto& c : cases) {
        FakePeer peer(ok);
        peer.answer_questions(
            [&](const Recorded&) { return padded_held_answer("tx_1", 40'000, digest, c.padding); });
        put_peer(*state, peer.fingerprint(), "Laptop", {"127.0.0.2"}, peer.port(), true);
        const auto answer = send_media(media_request(data, peer.fingerprint()));
        ASSERT_EQ(answer.status, 200u) << answer.body;
        const auto questions = peer.questions();
        const auto chunks = peer.requests();
        ASSERT_EQ(questions.size(), 1u);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks[0].header("X-Offset"), c.resumed ? "40000" : "0") << c.padding;
        EXPECT_EQ(joined_bodies(chunks), c.resumed ? data.substr(40'000) : data) << c.padding;
        // an answer refused for its length is not read on: its connection is not used again
        EXPECT_EQ(chunks[0].connection == questions[0].connection, c.resumed) << c.padding;
    }
}

} // namespace
} // namespace ui_send_test
} // namespace tessaly::test
