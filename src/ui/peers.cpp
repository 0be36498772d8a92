// Bringing a peer in by a typed address, and trusting or distrusting a known one.
#include <string>
#include <utility>

#include "http/json_body.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "p2p/peer_calls.hpp"
#include "tls/https_client.hpp"
#include "ui/handlers.hpp"

namespace tessaly::ui {
namespace {

constexpr const char* peer_error_status = "Удаленный узел вернул ошибку";
constexpr const char* peer_bad_json = "Некорректный JSON от узла";
constexpr const char* peer_bad_fingerprint = "Недействительный отпечаток сертификата";
constexpr const char* trust_unknown_device = "Устройство не найдено";

http::Response unreachable(const std::string& address, const std::string& error) {
    return http::text(400, "Узел " + address + " недоступен: " + error);
}

} // namespace

boost::asio::awaitable<http::Response> ui_add_manual_peer(models::AppState& state,
                                                          const http::Request& request) {
    auto body = http::read_json_body<models::UiManualPeerRequest>(request);
    if (!body) co_return std::move(body.error());

    const std::string address(models::trim_white_space(body->ip));
    const std::uint16_t port = body->port.value_or(state.p2p_port);
    auto url = p2p::peer_url(address, port, p2p::info_path);
    if (!url) co_return unreachable(address, url.error());

    tls::ClientRequest probe;
    probe.method = "GET";
    probe.url = std::move(*url);
    probe.headers = p2p::identity_headers(state);
    auto answer = co_await state.probe_client->request(std::move(probe));
    if (!answer) co_return unreachable(address, answer.error().description);

    auto identity = p2p::read_identity_answer(*answer, port, p2p::manual_rules);
    if (!identity) {
        switch (identity.error()) {
        case p2p::IdentityFailure::bad_status:
            co_return http::text(502, peer_error_status);
        case p2p::IdentityFailure::bad_json:
            co_return http::text(502, peer_bad_json);
        case p2p::IdentityFailure::bad_fingerprint:
            co_return http::text(502, peer_bad_fingerprint);
        }
        co_return http::text(502, peer_bad_json);
    }

    // Registered under the typed address, not the one the peer reports about itself.
    const auto evidence = p2p::answer_evidence(*answer, *identity);
    state.upsert_peer(std::move(identity->name), address, identity->port, std::move(identity->fingerprint),
                      evidence);
    co_return http::empty(200);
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
