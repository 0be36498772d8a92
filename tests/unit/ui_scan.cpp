// Range scanning: the claim of the one scan record, the counters, and the limit of probes in flight.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/ui.hpp"
#include "support/wait.hpp"
#include "ui/handlers.hpp"
#include "ui/scan.hpp"

namespace tessaly::test {
namespace ui_scan_test {
namespace {

using namespace std::chrono_literals;

http::Request scan_request(const std::string& range, std::optional<std::uint16_t> port) {
    nlohmann::json body{{"range", range}};
    if (port) body["port"] = *port;
    return json_request(body.dump());
}

models::ScanProgress scan_of(const models::AppState& state) {
    return state.scan();
}

bool wait_until_idle(const models::AppState& state, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!scan_of(state).active) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Accepts connections and never answers, counting those on which the client started to talk (the TLS
// handshake of a probe; the bare connect test sends nothing).
class SilentListener {
  public:
    SilentListener(const char* address, std::uint16_t port)
        : acceptor_(context_, tcp::endpoint(asio::ip::make_address(address), port)) {
        asio::co_spawn(context_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    ~SilentListener() {
        context_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::size_t talking() const { return talking_.load(); }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(context_, hold(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> hold(tcp::socket socket) {
        char byte = 0;
        auto [ec, n] =
            co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++talking_;
        std::array<char, 4096> sink{};
        for (;;) {
            auto [error, read] =
                co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
        }
    }

    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<std::size_t> talking_{0};
};

TEST(UiScan, SilentRangeEndsWithEveryAddressCounted) {
    asio::io_context context;
    auto state = make_state();
    const auto port = closed_port();
    auto request = scan_request("127.0.0.2-40", port);
    auto answer = run_handler(context, ui::ui_scan_range(*state, test::clients_of(*state), request));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");
    auto running = scan_of(*state);
    EXPECT_TRUE(running.active);
    EXPECT_EQ(running.range, "127.0.0.2-40");
    EXPECT_EQ(running.total, 39u);
    EXPECT_EQ(running.scanned, 0u);

    context.restart();
    context.run(); // returns when the scan task and its probes are done
    auto finished = scan_of(*state);
    EXPECT_FALSE(finished.active);
    EXPECT_EQ(finished.scanned, 39u);
    EXPECT_EQ(finished.total, 39u);
    EXPECT_EQ(finished.found, 0u);
    EXPECT_EQ(finished.range, "127.0.0.2-40");
    EXPECT_EQ(log_messages(*state),
              (std::vector<std::string>{"Сканирование 127.0.0.2-40 завершено. Найдено устройств: 0",
                                        "Запущено сканирование диапазона 127.0.0.2-40 (39 адресов, порт " +
                                            std::to_string(port) + ")"}));
}

TEST(UiScan, SimultaneousRequestsStartOneScan) {
    // One probe kept waiting for its handshake holds the scan open until every request has been answered;
    // with refused addresses only, a scan could end between two requests and a second one start rightly.
    SilentListener busy("127.0.0.2", 0);
    auto state = make_state({.p2p_port = busy.port(), .probe_timeout = 3s});
    asio::thread_pool pool(4);
    std::vector<http::Request> requests(8, scan_request("127.0.0.2-60", std::nullopt));
    std::vector<std::future<http::Response>> answers;
    for (auto& request : requests)
        answers.push_back(asio::co_spawn(pool, ui::ui_scan_range(*state, test::clients_of(*state), request),
                                         asio::use_future));
    unsigned started = 0;
    for (auto& answer : answers) {
        auto response = answer.get();
        if (response.status == 200) {
            ++started;
        } else {
            EXPECT_EQ(response.status, 409u);
            EXPECT_EQ(response.body, "Сканирование уже выполняется");
        }
    }
    EXPECT_EQ(started, 1u);
    ASSERT_TRUE(wait_until_idle(*state));
    pool.join();
    auto finished = scan_of(*state);
    EXPECT_EQ(finished.scanned, 59u);
    EXPECT_EQ(finished.total, 59u);
}

TEST(UiScan, RunningScanAnswers409AndKeepsItsRecord) {
    SilentListener busy("127.0.0.2", 0); // keeps the one probe waiting for its handshake
    asio::io_context context;
    auto state = make_state({.p2p_port = busy.port(), .probe_timeout = 800ms});
    ASSERT_EQ(run_handler(context, ui::ui_scan_range(*state, test::clients_of(*state),
                                                     scan_request("127.0.0.2", std::nullopt)))
                  .status,
              200u);
    auto second = run_handler(
        context, ui::ui_scan_range(*state, test::clients_of(*state), scan_request("127.0.0.50", 1)));
    EXPECT_EQ(second.status, 409u);
    EXPECT_EQ(second.body, "Сканирование уже выполняется");
    // Even a range that would be refused: the running scan is reported first.
    EXPECT_EQ(run_handler(context,
                          ui::ui_scan_range(*state, test::clients_of(*state), scan_request("10.0.0.5-3", 1)))
                  .status,
              409u);
    auto record = scan_of(*state);
    EXPECT_TRUE(record.active);
    EXPECT_EQ(record.range, "127.0.0.2");
    EXPECT_EQ(record.total, 1u);
    context.restart();
    context.run();
    EXPECT_EQ(scan_of(*state).scanned, 1u);
    EXPECT_FALSE(scan_of(*state).active);
}

TEST(UiScan, RefusedRangeLeavesPreviousRecord) {
    asio::io_context context;
    auto state = make_state();
    // a finished scan of 3 addresses that found one device
    ASSERT_TRUE(state->start_scan("10.0.0.1-3", 3));
    for (bool found : {true, false, false})
        state->count_scanned(found);
    ASSERT_EQ(state->finish_scan(), 1u);
    struct Case {
        std::string range;
        std::string message;
    } cases[] = {
        {"10.0.0.5-3", "Конец диапазона (3) меньше начала (5)"},
        {"127.0.0.1", "Диапазон не содержит доступных для сканирования IP-адресов"},
        {"999.1.1.1", "Некорректный IP-адрес: 999.1.1.1"},
    };
    for (const auto& c : cases) {
        auto answer = run_handler(context, ui::ui_scan_range(*state, test::clients_of(*state),
                                                             scan_request(c.range, std::nullopt)));
        EXPECT_EQ(answer.status, 400u) << c.range;
        EXPECT_EQ(answer.body, c.message);
    }
    auto record = scan_of(*state);
    EXPECT_EQ(record.range, "10.0.0.1-3");
    EXPECT_EQ(record.found, 1u);
    EXPECT_EQ(record.scanned, 3u);
    EXPECT_TRUE(logs_of(*state).empty());
    EXPECT_EQ(
        run_handler(context, ui::ui_scan_range(*state, test::clients_of(*state), json_request("{}"))).status,
        422u);
}

TEST(UiScan, FindsNodesThatAnswerWithAFingerprint) {
    const std::string remote_fp = "77aa88bb" + std::string(56, 'c');
    // An error status does not matter to a scan, a fingerprint does.
    FakePeer good([&](const Recorded&, std::size_t) {
        return Reply{500, nlohmann::json{{"fingerprint", remote_fp}, {"name", "Found"}}.dump()};
    });
    const auto port = good.port();
    FakePeer short_fp(
        [](const Recorded&, std::size_t) {
            return Reply{200, R"({"fingerprint":"abcdef1"})"};
        },
        "127.0.0.3", port);
    // Another address of this very machine: counts as found, registers nothing.
    FakePeer itself(
        [](const Recorded&, std::size_t) {
            return Reply{200, nlohmann::json{{"fingerprint", own_fingerprint}}.dump()};
        },
        "127.0.0.4", port);
    asio::io_context context;
    auto state = make_state({.p2p_port = closed_port()});
    ASSERT_EQ(run_handler(context, ui::ui_scan_range(*state, test::clients_of(*state),
                                                     scan_request("127.0.0.2-6", port)))
                  .status,
              200u);
    context.restart();
    context.run();

    auto finished = scan_of(*state);
    EXPECT_FALSE(finished.active);
    EXPECT_EQ(finished.scanned, 5u);
    EXPECT_EQ(finished.found, 2u);
    ASSERT_EQ(state->peers->size(), 1u);
    const auto peer = state->peers->find(remote_fp).value();
    EXPECT_EQ(peer.name, "Found");
    EXPECT_EQ(peer.ips, std::vector<std::string>{"127.0.0.2"});
    EXPECT_EQ(peer.port, port) << "no port in the answer: the probed one";
    EXPECT_EQ(good.requests().at(0).target, "/p2p/info");
    EXPECT_EQ(good.requests().at(0).header("X-Node-Fp"), own_fingerprint);
    EXPECT_EQ(log_messages(*state).front(), "Сканирование 127.0.0.2-6 завершено. Найдено устройств: 2");
}

TEST(UiScan, AtMostFortyEightProbesInFlight) {
    SilentListener first("127.0.0.2", 0);
    SilentListener second("127.0.0.3", first.port());
    std::string range;
    for (int i = 0; i < 100; ++i)
        range += i % 2 ? ",127.0.0.3" : (i ? ",127.0.0.2" : "127.0.0.2");
    auto state = make_state({.p2p_port = first.port(), .probe_timeout = 2s});
    asio::io_context context;
    ASSERT_EQ(run_handler(context, ui::ui_scan_range(*state, test::clients_of(*state),
                                                     scan_request(range, std::nullopt)))
                  .status,
              200u);
    EXPECT_EQ(scan_of(*state).total, 100u);
    std::thread runner([&] {
        context.restart();
        context.run();
    });
    // Probes in flight: those that have started talking less those counted as scanned. A new probe starts
    // only after one is counted, so reading the talking ones first never overstates the number.
    const auto in_flight = [&] {
        const std::size_t talking = first.talking() + second.talking();
        return talking - std::min<std::size_t>(talking, scan_of(*state).scanned);
    };
    // The first wave fills the limit (each of its probes hangs in its handshake until the client's time
    // limit), and no later moment of the scan has more.
    EXPECT_TRUE(wait_until([&] { return in_flight() == 48; }));
    while (scan_of(*state).active) {
        EXPECT_LE(in_flight(), 48u);
        std::this_thread::sleep_for(5ms);
    }
    runner.join();
    EXPECT_EQ(first.talking() + second.talking(), 100u);
    auto finished = scan_of(*state);
    EXPECT_EQ(finished.scanned, 100u);
    EXPECT_EQ(finished.found, 0u);
    EXPECT_FALSE(finished.active);
}

} // namespace
} // namespace ui_scan_test
} // namespace tessaly::test
