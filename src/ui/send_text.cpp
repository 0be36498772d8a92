// Delivers one text to a trusted peer, pinned to that peer's certificate; a single attempt.
#include <string>
#include <utility>

#include "http/json_body.hpp"
#include "models/requests.hpp"
#include "p2p/peer_calls.hpp"
#include "tls/https_client.hpp"
#include "ui/handlers.hpp"
#include "ui/target.hpp"

namespace tessaly::ui {
namespace {
constexpr const char* text_no_address = "У получателя нет известного IP";
constexpr const char* text_network_failure = "Ошибка TLS/Сети: ";
const std::string text_refused = "Удаленный узел отклонил запрос";
constexpr unsigned forbidden = 403;
} // namespace

boost::asio::awaitable<http::Response> ui_send_text(models::AppState& state, const http::Request& request) {
    auto body = http::read_json_body<models::UiSendTextRequest>(request);
    if (!body) co_return std::move(body.error());

    auto target = find_send_target(state, body->peer_id, text_no_address);
    if (!target) co_return std::move(target.error());

    auto url = p2p::peer_url(target->ip, target->port, p2p::text_path);
    if (!url) co_return http::text(502, text_network_failure + url.error());

    const std::string payload =
        models::IncomingTextPayload{state.device_name, state.my_fingerprint, body->text}.to_body();
    tls::ClientRequest delivery;
    delivery.method = "POST";
    delivery.url = std::move(*url);
    delivery.headers = {{"Content-Type", http::content_type_json}};
    delivery.body = payload;
    delivery.target_fingerprint = target->id;

    auto answer = co_await state.pinned_client->request(std::move(delivery));
    if (!answer) co_return http::text(502, text_network_failure + answer.error().description);
    if (answer->status == forbidden)
        co_return http::text(answer->status, text_refused + untrusted_by_peer_hint(state, target->name));
    if (answer->status < 200 || answer->status > 299) co_return http::text(answer->status, text_refused);

    state.add_log("Текст доставлен в ОЗУ устройства '" + target->name + "'");
    co_return http::empty(200);
}

} // namespace tessaly::ui
