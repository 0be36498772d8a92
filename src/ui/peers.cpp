// Bringing a peer in by a typed address, and trusting or distrusting a known one.
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/json_body.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "models/state_tasks.hpp"
#include "p2p/failure_text.hpp"
#include "p2p/peer_calls.hpp"
#include "tls/https_client.hpp"
#include "ui/handlers.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"

namespace tessaly::ui {
namespace {

constexpr const char* peer_error_status = "Удаленный узел вернул ошибку";
constexpr const char* peer_bad_json = "Некорректный JSON от узла";
constexpr const char* peer_bad_fingerprint = "Недействительный отпечаток сертификата";
constexpr const char* trust_unknown_device = "Устройство не найдено";

// For a call that failed in the client, with no usable reply to judge: answered as 400 with the
// client's own description, unlike the 502 that refusal gives.
http::Response unreachable(const std::string& address, const std::string& error) {
    return http::text(400, "Узел " + address + " недоступен: " + error);
}

// The address to contact for what the user typed: an IP literal as it is; a host name resolved here, since
// the user asked for that host (an IPv4 address preferred), and the peer is registered under the address
// it resolved to. The client itself never resolves a name, so no name a peer announces ever is.
boost::asio::awaitable<std::expected<std::string, tls::ClientError>>
typed_address(const std::string& typed, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code error;
    asio::ip::make_address(typed, error);
    if (!error) co_return typed;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, limit);
    auto raced =
        co_await (resolver.async_resolve(typed, "", util::use_tuple) || timer.async_wait(util::use_tuple));
    if (raced.index() == 1)
        co_return std::unexpected(
            tls::ClientError{tls::ErrorKind::timed_out,
                             "name resolution timed out (limit " + std::to_string(limit.count()) + " ms)"});
    auto [resolve_error, results] = std::get<0>(std::move(raced));
    if (resolve_error)
        co_return std::unexpected(tls::ClientError{
            tls::ErrorKind::unreachable, "cannot resolve '" + typed + "': " + resolve_error.message()});
    std::string found;
    for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (address.is_v4()) co_return address.to_string();
        if (found.empty()) found = address.to_string();
    }
    if (found.empty())
        co_return std::unexpected(
            tls::ClientError{tls::ErrorKind::unreachable, "cannot resolve '" + typed + "'"});
    co_return found;
}

// The peer was reached but its identity answer could not be used, so each case becomes a 502 that
// differs only in its text.
http::Response refusal(p2p::IdentityFailure failure) {
    switch (failure) {
    case p2p::IdentityFailure::bad_status:
        return http::text(502, peer_error_status);
    case p2p::IdentityFailure::bad_json:
        return http::text(502, peer_bad_json);
    case p2p::IdentityFailure::bad_fingerprint:
        return http::text(502, peer_bad_fingerprint);
    }
    // Reached only by a value outside the cases above; it keeps every path returning a response.
    return http::text(502, peer_bad_json);
}

} // namespace

boost::asio::awaitable<http::Response>
ui_add_manual_peer(models::AppState& state, const p2p::PeerClients& clients, const http::Request& request) {
    auto body = http::read_json_body<models::UiManualPeerRequest>(request);
    if (!body) co_return std::move(body.error());

    const std::string address(models::trim_white_space(body->ip));
    const std::uint16_t port = body->port.value_or(state.p2p_port);
    // Registered under the typed address (or the one a typed name resolved to), not the one the peer
    // reports about itself.
    const auto limit = clients.probe ? clients.probe->timeout() : tls::probe_timeout;
    const auto contacted = co_await typed_address(address, limit);
    if (!contacted) co_return unreachable(address, p2p::failure_text(contacted.error()));
    const auto identity = co_await p2p::ask_identity(state, clients, *contacted, port, p2p::manual_rules);
    if (identity) co_return http::empty(200);
    if (const auto* failed = std::get_if<tls::ClientError>(&identity.error())) {
        // The node did answer, with more than an identity can be: its body is unreadable, not the node.
        if (failed->kind == tls::ErrorKind::answer_too_large)
            co_return refusal(p2p::IdentityFailure::bad_json);
        co_return unreachable(address, p2p::failure_text(*failed));
    }
    co_return refusal(std::get<p2p::IdentityFailure>(identity.error()));
}

boost::asio::awaitable<http::Response> ui_trust_peer(models::AppState& state, const http::Request& request) {
    auto body = http::read_json_body<models::UiTrustRequest>(request);
    if (!body) co_return std::move(body.error());

    // The trust file is written before the answer.
    const auto peer = co_await models::trust(state, body->peer_id, body->trust);
    if (!peer) co_return http::text(404, trust_unknown_device);
    const std::string& name = peer->name;
    const std::string& pin = peer->pin_code;
    if (body->trust)
        state.add_log("Сертификат '" + name + "' [" + pin + "] ЗАВЕРЕН");
    else
        state.add_log("Доверие устройству '" + name + "' [" + pin + "] ОТОЗВАНО");
    co_return http::empty(200);
}

} // namespace tessaly::ui
