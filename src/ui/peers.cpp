// Bringing a peer in by a typed address, and trusting or distrusting a known one.
#include <string>
#include <utility>
#include <variant>

#include "http/json_body.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "p2p/failure_text.hpp"
#include "p2p/peer_calls.hpp"
#include "tls/https_client.hpp"
#include "ui/handlers.hpp"
#include "util/blocking.hpp"

namespace tessaly::ui {
namespace {

constexpr const char* peer_error_status = "Удаленный узел вернул ошибку";
constexpr const char* peer_bad_json = "Некорректный JSON от узла";
constexpr const char* peer_bad_fingerprint = "Недействительный отпечаток сертификата";
constexpr const char* trust_unknown_device = "Устройство не найдено";

http::Response unreachable(const std::string& address, const std::string& error) {
    return http::text(400, "Узел " + address + " недоступен: " + error);
}

http::Response refusal(p2p::IdentityFailure failure) {
    switch (failure) {
    case p2p::IdentityFailure::bad_status:
        return http::text(502, peer_error_status);
    case p2p::IdentityFailure::bad_json:
        return http::text(502, peer_bad_json);
    case p2p::IdentityFailure::bad_fingerprint:
        return http::text(502, peer_bad_fingerprint);
    }
    return http::text(502, peer_bad_json);
}

} // namespace

boost::asio::awaitable<http::Response> ui_add_manual_peer(models::AppState& state,
                                                          const http::Request& request) {
    auto body = http::read_json_body<models::UiManualPeerRequest>(request);
    if (!body) co_return std::move(body.error());

    const std::string address(models::trim_white_space(body->ip));
    const std::uint16_t port = body->port.value_or(state.p2p_port);
    // Registered under the typed address, not the one the peer reports about itself.
    const auto identity = co_await p2p::ask_identity(state, address, port, p2p::manual_rules);
    if (identity) co_return http::empty(200);
    if (const auto* failed = std::get_if<tls::ClientError>(&identity.error()))
        co_return unreachable(address, p2p::failure_text(*failed));
    co_return refusal(std::get<p2p::IdentityFailure>(identity.error()));
}

boost::asio::awaitable<http::Response> ui_trust_peer(models::AppState& state, const http::Request& request) {
    auto body = http::read_json_body<models::UiTrustRequest>(request);
    if (!body) co_return std::move(body.error());

    // The trust file is written before the answer.
    const auto peer = co_await state.trust(body->peer_id, body->trust);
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
