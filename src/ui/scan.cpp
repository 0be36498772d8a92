// Range scanning: the handler claims the one scan record and starts a background task that probes every
// address with a short TCP test and, where something listens, the identity exchange.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/json_body.hpp"
#include "models/detached.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "p2p/peer_calls.hpp"
#include "ui/handlers.hpp"
#include "ui/scan.hpp"
#include "util/awaitable.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace tessaly::ui {
namespace {

constexpr const char* scan_already_running = "Сканирование уже выполняется";
constexpr std::chrono::milliseconds connect_test_timeout{350};

// Whether the address answered with a usable identity (and was registered, if it is not this node).
asio::awaitable<bool> probe_address(std::shared_ptr<models::AppState> state, p2p::PeerClients clients,
                                    std::string address, std::uint16_t port) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) co_return false;

    // A plain connect first: the TLS handshake and request are spent only where something listens.
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    asio::steady_timer timer(executor, connect_test_timeout);
    auto raced = co_await (socket.async_connect(tcp::endpoint(ip, port), util::use_tuple) ||
                           timer.async_wait(util::use_tuple));
    if (raced.index() != 0 || std::get<0>(std::get<0>(raced))) co_return false;
    socket.close(ec);

    const auto identity = co_await p2p::ask_identity(*state, clients, address, port, p2p::scan_rules);
    co_return identity.has_value();
}

// Runs on a strand: the counters below and the wake-up timer are touched only there.
asio::awaitable<void> run_scan(std::shared_ptr<models::AppState> state, p2p::PeerClients clients,
                               std::vector<std::string> addresses, std::string label, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
    std::size_t next = 0;
    std::size_t running = 0;
    std::size_t finished = 0;
    while (finished < addresses.size()) {
        // New probes start only as running ones end, so a large range never has more than the limit alive.
        while (running < max_probes_in_flight && next < addresses.size()) {
            ++running;
            asio::co_spawn(executor, probe_address(state, clients, addresses[next++], port),
                           asio::bind_executor(executor, [&](std::exception_ptr failure, bool found) {
                               // A probe that failed unexpectedly still counts as handled, and is logged.
                               if (failure) models::log_escaped("проверка адреса", state).log(failure);
                               state->count_scanned(!failure && found);
                               --running;
                               ++finished;
                               wake.cancel();
                           }));
        }
        if (finished < addresses.size()) co_await wake.async_wait(util::use_tuple);
    }

    const std::uint64_t found = state->finish_scan();
    state->add_log("Сканирование " + label + " завершено. Найдено устройств: " + std::to_string(found));
}

} // namespace

boost::asio::awaitable<http::Response> ui_scan_range(models::AppState& state, const p2p::PeerClients& clients,
                                                     const http::Request& request) {
    auto body = http::read_json_body<models::UiScanRangeRequest>(request);
    if (!body) co_return std::move(body.error());

    const std::uint16_t port = body->port.value_or(state.p2p_port);
    // Parsing is pure work, done before the scan is claimed; a running scan still wins over a bad range.
    auto range = models::parse_ip_range(body->range, state.my_ip);
    if (!range) {
        if (state.scan_active()) co_return http::text(409, scan_already_running);
        co_return http::text(400, range.error());
    }
    if (!state.start_scan(range->label, range->addresses.size()))
        co_return http::text(409, scan_already_running);

    state.add_log("Запущено сканирование диапазона " + range->label + " (" +
                  std::to_string(range->addresses.size()) + " адресов, порт " + std::to_string(port) + ")");
    asio::co_spawn(
        asio::make_strand(co_await asio::this_coro::executor),
        run_scan(state.shared_from_this(), clients, std::move(range->addresses), range->label, port),
        models::log_escaped("сканирование диапазона", state.weak_from_this()));
    co_return http::empty(200);
}

} // namespace tessaly::ui
