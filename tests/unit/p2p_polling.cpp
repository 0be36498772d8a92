#include "p2p/polling.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "models/app_state.hpp"
#include "models/clock.hpp"
#include "p2p/peer_calls.hpp"
#include "support/fake_peer.hpp"
#include "tls/https_client.hpp"

namespace p2p_polling_test {

namespace {

using namespace tessaly;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

constexpr std::uint64_t now = 1'700'000'000;
const std::string own_fp(64, 'a');
const std::string peer_fp(64, 'b');
const std::string other_fp(64, 'c');
// How long the probe client waits for an answer: what a silent address costs a pass, and far longer than a
// handshake and an answer take under an emulator on a loaded machine.
constexpr std::chrono::milliseconds probe_wait{2000};

constexpr const char* answering = "127.0.0.2";
constexpr const char* silent = "127.0.0.3"; // accepts connections, never says a word
// Neither the peer nor the silent listener binds this address, so connecting to their shared port
// fails without waiting for a timeout.
constexpr const char* refusing = "127.0.0.4";

using test::FakePeer; // answers every request on 127.0.0.2 with what answer() last set

// The stated ip and port 1 are not where the peer listens, so a test can tell values taken from
// the contact from values taken from the body. Both arguments are pasted in unescaped and must not
// contain quotes.
std::string identity_body(const std::string& fingerprint, const char* name = "Кухня") {
    return R"({"fingerprint":")" + fingerprint + R"(","ip":"10.9.9.9","name":")" + name +
           R"(","pin_code":"BBBBBBBB","port":1})";
}

class PollingPass : public ::testing::Test {
  protected:
    void SetUp() override {
        models::set_clock_for_tests([] { return now; });
        auto client = tls::build_probe_http_client(probe_wait);
        ASSERT_TRUE(client) << client.error();
        // The fake peers live on loopback addresses: a node whose LAN that is may list them.
        state = std::make_shared<models::AppState>("Me", "10.1.1.1", 8443, own_fp,
                                                   std::make_shared<models::PeerTable>(),
                                                   /*trusted_only=*/false, /*loopback_lan=*/true);
        clients.probe = *client;
        // Same port on other loopback addresses: one that never answers, one that refuses.
        silent_listener.open(tcp::v4());
        silent_listener.bind({asio::ip::make_address(silent), peer.port()});
        silent_listener.listen();
        asio::co_spawn(context, hold_silent_connections(), asio::detached);
    }
    asio::awaitable<void> hold_silent_connections() {
        for (;;)
            held.push_back(co_await silent_listener.async_accept(asio::use_awaitable));
    }
    void TearDown() override { models::set_clock_for_tests({}); }
    // A new entry writes a log line; the test's output stays free of it.
    template <class Fn> void printed_by_state(Fn fn) {
        testing::internal::CaptureStdout();
        fn();
        (void)testing::internal::GetCapturedStdout();
    }

    void add_entry(const std::string& fingerprint, std::vector<std::string> ips, std::uint64_t last_seen,
                   bool online = true) {
        models::PeerDevice device;
        device.id = device.fingerprint = fingerprint;
        device.name = "Old name";
        device.ips = std::move(ips);
        device.port = peer.port();
        device.pin_code = models::pin_of(fingerprint);
        device.online = online;
        device.last_seen = last_seen;
        state->peers->restore(device);
    }
    models::PeerDevice entry(const std::string& fingerprint) {
        return state->peers->find(fingerprint).value();
    }
    void run_pass(tls::KeptConnections* kept = nullptr, p2p::KnownAnswers* known = nullptr) {
        bool done = false;
        asio::co_spawn(context, p2p::ping_all_peers(state, clients, kept, known),
                       [&](std::exception_ptr error) {
                           EXPECT_FALSE(error);
                           done = true;
                       });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < deadline)
            context.run_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(done);
    }

    asio::io_context context;
    FakePeer peer{answering};
    tcp::acceptor silent_listener{context};
    std::vector<tcp::socket> held; // connections to the silent address, kept open and unanswered
    std::shared_ptr<models::AppState> state;
    p2p::PeerClients clients;
};

TEST_F(PollingPass, EmptyTableSendsNoRequest) {
    run_pass();
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(state->peers->empty());
}

TEST_F(PollingPass, AnswerRefreshesThePeerAtTheAnsweringAddress) {
    // The entry starts offline, 100 seconds old and with the refusing address first, so the new
    // front, online flag and last_seen each show that the answer was recorded.
    add_entry(peer_fp, {refusing, answering}, now - 100, false);
    peer.answer(200, identity_body(peer_fp));
    run_pass();

    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, "GET");
    EXPECT_EQ(peer.requests()[0].target, "/p2p/info");
    EXPECT_EQ(peer.requests()[0].header("X-Node-Fp"), own_fp);
    EXPECT_EQ(peer.requests()[0].header("X-Node-Port"), "8443");
    const auto device = entry(peer_fp);
    ASSERT_FALSE(device.ips.empty());
    EXPECT_EQ(device.ips.front(), answering);
    EXPECT_EQ(device.name, "Кухня");
    EXPECT_EQ(device.port, peer.port()); // the port that was polled, not the one the answer states
    EXPECT_TRUE(device.online);
    EXPECT_EQ(device.last_seen, now);
}

TEST_F(PollingPass, SilentFirstAddressThenTheSecondAnswers) {
    add_entry(peer_fp, {silent, answering}, now - 100, false);
    peer.answer(200, identity_body(peer_fp));
    run_pass();

    // The held socket shows that the silent address was really tried, not skipped.
    EXPECT_EQ(held.size(), 1u);
    ASSERT_EQ(peer.requests().size(), 1u);
    const auto device = entry(peer_fp);
    EXPECT_EQ(device.ips.front(), answering);
    EXPECT_TRUE(device.online);
}

TEST_F(PollingPass, FirstAnsweringAddressEndsTheEntry) {
    add_entry(peer_fp, {answering, silent}, now - 100, false);
    peer.answer(200, identity_body(peer_fp));
    run_pass();
    EXPECT_EQ(peer.requests().size(), 1u);
    // Had the pass gone on to the second address, or tried both at once, its socket would be held
    // here.
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(entry(peer_fp).ips.front(), answering);
}

TEST_F(PollingPass, MissingNameIsRecordedAsNode) {
    add_entry(peer_fp, {answering}, now - 100);
    peer.answer(200, R"({"fingerprint":")" + peer_fp + R"("})");
    run_pass();
    // The default replaces the stored name instead of leaving it in place.
    EXPECT_EQ(entry(peer_fp).name, "Node");
    EXPECT_EQ(entry(peer_fp).last_seen, now);
}

TEST_F(PollingPass, UnusableAnswersCountAsSilence) {
    struct Case {
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, "{}"},
        {404, identity_body(peer_fp)},
        {500, identity_body(peer_fp)},
        {200, "not json"},
        {200, R"({"fingerprint":"","name":"X"})"},
        {200, R"({"fingerprint":5,"name":"X"})"},
        // refused by the strict reader: a repeated member, or an answer beyond the identity bound (a few
        // hundred bytes are real; 16 MiB of "[" once took the node over a gigabyte)
        {200, R"({"fingerprint":")" + peer_fp + R"(","fingerprint":")" + other_fp + R"("})"},
        {200, identity_body(peer_fp) + std::string(p2p::max_identity_answer_bytes, ' ')},
        {200, std::string(16 * 1024 * 1024, '[')},
    };
    for (const auto& c : cases) {
        state->peers->clear();
        peer.clear_requests();
        add_entry(peer_fp, {answering}, now - 16);
        peer.answer(c.status, c.body);
        run_pass();
        EXPECT_EQ(peer.requests().size(), 1u) << c.status << " " << c.body.substr(0, 80);
        const auto device = entry(peer_fp);
        EXPECT_FALSE(device.online) << c.status << " " << c.body.substr(0, 80);
        EXPECT_EQ(device.name, "Old name") << c.status << " " << c.body.substr(0, 80);
        EXPECT_EQ(device.last_seen, now - 16) << c.status << " " << c.body.substr(0, 80);
    }
}

// The limit is strict: 15 seconds stays online, 16 does not. The fourth entry has no address to
// try and still ages. For the fifth, an unsigned now - last_seen would wrap from -100 to a huge
// age, so a future time has to count as recent.
TEST_F(PollingPass, SilentPeersGoOfflineOnlyAfterFifteenSeconds) {
    add_entry(std::string(64, '1'), {refusing}, now - 10);
    add_entry(std::string(64, '2'), {refusing}, now - 15);
    add_entry(std::string(64, '3'), {refusing, silent}, now - 16);
    add_entry(std::string(64, '4'), {}, now - 16);
    add_entry(std::string(64, '5'), {refusing}, now + 100); // seen "in the future": a clock step back
    run_pass();
    EXPECT_TRUE(entry(std::string(64, '1')).online);
    EXPECT_TRUE(entry(std::string(64, '2')).online);
    EXPECT_FALSE(entry(std::string(64, '3')).online);
    EXPECT_FALSE(entry(std::string(64, '4')).online);
    EXPECT_TRUE(entry(std::string(64, '5')).online);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(PollingPass, AnotherNodeAnsweringCountsAsAnAnswer) {
    // The node now at the address is recorded under its own fingerprint; the polled entry is not aged.
    add_entry(peer_fp, {answering}, now - 100);
    peer.answer(200, identity_body(other_fp, "Новый"));
    run_pass();
    // At 100 seconds old, this entry would be offline if the pass had counted as silence.
    EXPECT_TRUE(entry(peer_fp).online);
    EXPECT_EQ(entry(peer_fp).last_seen, now - 100);
    const auto newcomer = entry(other_fp);
    EXPECT_EQ(newcomer.name, "Новый");
    EXPECT_EQ(newcomer.ips.front(), answering);
    EXPECT_EQ(newcomer.port, peer.port());
}

TEST_F(PollingPass, AnAddressOnlyAnotherDeviceNamedIsNotAskedUntilHeardFromItself) {
    // A beacon from elsewhere named the silent address first: it is skipped, the peer's own one is asked.
    add_entry(peer_fp, {silent, answering}, now - 100);
    state->peers->restore([&] {
        auto device = entry(peer_fp);
        device.relayed_ips = {silent};
        return device;
    }());
    peer.answer(200, identity_body(peer_fp));
    run_pass();
    EXPECT_EQ(peer.requests().size(), 1u);
    context.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(held.empty()) << "the relayed address was asked";

    // Named only from elsewhere: not asked at all, and so not answering.
    state->peers->clear();
    peer.clear_requests();
    printed_by_state([&] {
        state->upsert_peer("Named", answering, peer.port(), other_fp, models::Evidence::claimed, "127.0.0.9");
    });
    models::set_clock_for_tests([] { return now + 20; });
    run_pass();
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_FALSE(entry(other_fp).online);

    // Once a beacon comes from that address itself, the next pass asks it.
    printed_by_state([&] {
        state->upsert_peer("Named", answering, peer.port(), other_fp, models::Evidence::claimed, answering);
    });
    peer.answer(200, identity_body(other_fp));
    run_pass();
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_TRUE(entry(other_fp).online);
}

// Polling over kept connections: one connection carries pass after pass; one the peer closed is made
// again; a peer that stops answering loses its connection and goes offline by the same rule as before.
class KeptPolling : public PollingPass {
  protected:
    static constexpr const char* kept_address = "127.0.0.5";
    void SetUp() override {
        PollingPass::SetUp();
        models::set_clock_for_tests([this] { return clock.load(); });
        kept.emplace(clients.probe);
    }
    void start_peer(std::uint16_t port = 0) {
        kept_peer.emplace(
            [this](const test::Recorded&, std::size_t) {
                // silent past the client's wait while stalled, and answering again at once when not
                const auto until = std::chrono::steady_clock::now() + probe_wait + std::chrono::seconds(1);
                while (stalled && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return test::Reply{200, identity_body(peer_fp, peer_name.load())};
            },
            kept_address, port);
    }
    // the peer listed at the kept peer's address and port, last seen well before the passes
    void list_kept_peer(bool online = true) {
        add_entry(peer_fp, {kept_address}, now - 100, online);
        state->peers->restore([&] {
            auto device = entry(peer_fp);
            device.port = kept_peer->port();
            return device;
        }());
    }
    std::atomic<std::uint64_t> clock{now};
    std::atomic<bool> stalled{false};
    std::atomic<const char*> peer_name{"Кухня"};
    std::optional<FakePeer> kept_peer;
    std::optional<tls::KeptConnections> kept; // after the context: closed before it ends
};

TEST_F(KeptPolling, OneConnectionCarriesEveryPassAndIsMadeAgainOnceThePeerClosedIt) {
    start_peer();
    const auto port = kept_peer->port();
    list_kept_peer(false);
    for (int pass = 1; pass <= 3; ++pass) {
        clock = now + 5 * pass;
        run_pass(&*kept);
        EXPECT_EQ(entry(peer_fp).last_seen, now + 5 * pass);
        EXPECT_TRUE(entry(peer_fp).online);
    }
    const auto requests = kept_peer->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(kept_peer->connections(), 1u);
    EXPECT_EQ(kept->size(), 1u);
    for (const auto& request : requests) { // the request of a poll is unchanged
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/p2p/info");
        EXPECT_EQ(request.header("X-Node-Fp"), own_fp);
    }

    // The peer restarts: its end of the kept connection is gone, and the next pass makes a new one.
    kept_peer.reset();
    start_peer(port);
    clock = now + 20;
    run_pass(&*kept);
    EXPECT_EQ(entry(peer_fp).last_seen, now + 20);
    EXPECT_EQ(kept_peer->requests().size(), 1u);
    EXPECT_EQ(kept_peer->connections(), 1u);
    EXPECT_EQ(kept->size(), 1u);
    // The probe client resumed the TLS session of the first connection where it could.
    EXPECT_EQ(clients.probe->held_sessions(), 1u);
}

// The answers of the last pass are remembered so as not to parse the same bytes again: what a peer says
// differently is taken, and an answer that stopped being usable counts as silence as before.
TEST_F(KeptPolling, AnAnswerThatChangesIsReadAgain) {
    start_peer();
    list_kept_peer();
    p2p::KnownAnswers known;
    const char* names[] = {"Кухня", "Кухня", "Спальня", "Спальня", "Кухня"};
    for (int pass = 0; pass < 5; ++pass) {
        peer_name = names[pass];
        clock = now + pass;
        run_pass(&*kept, &known);
        EXPECT_EQ(entry(peer_fp).name, names[pass]) << pass;
        EXPECT_EQ(entry(peer_fp).last_seen, now + pass) << pass;
    }
    EXPECT_EQ(known.size(), 1u);
    EXPECT_EQ(kept_peer->requests().size(), 5u);
}

TEST_F(KeptPolling, APeerThatFallsSilentLosesItsConnectionAndGoesOfflineAsBefore) {
    start_peer();
    list_kept_peer();
    run_pass(&*kept);
    ASSERT_EQ(kept->size(), 1u);
    ASSERT_EQ(entry(peer_fp).last_seen, now);

    stalled = true;
    clock = now + 10; // silent for 10 s: stays online
    run_pass(&*kept);
    EXPECT_TRUE(entry(peer_fp).online);
    EXPECT_EQ(kept->size(), 0u); // the timed-out request closed it
    clock = now + 16;            // for more than 15 s: offline
    run_pass(&*kept);
    EXPECT_FALSE(entry(peer_fp).online);
    EXPECT_EQ(kept->size(), 0u);

    // A connection of a peer that left the table is closed at the end of the next pass.
    stalled = false;
    clock = now + 20;
    run_pass(&*kept);
    ASSERT_TRUE(entry(peer_fp).online);
    ASSERT_EQ(kept->size(), 1u);
    state->peers->clear();
    run_pass(&*kept);
    EXPECT_EQ(kept->size(), 0u);
}

} // namespace

} // namespace p2p_polling_test
