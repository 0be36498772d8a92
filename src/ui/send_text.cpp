// Delivers one text to a trusted peer, pinned to that peer's certificate, at the first of its addresses that
// passes the pin.
#include <string>
#include <utility>

#include "http/json_body.hpp"
#include "models/requests.hpp"
#include "p2p/failure_text.hpp"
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

    const std::string payload =
        models::IncomingTextPayload{state.device_name, state.my_fingerprint, body->text}.to_body();
    tls::ClientRequest message;
    message.method = "POST";
    message.headers = {{"Content-Type", http::content_type_json}};
    message.body = payload;

    p2p::DeliveryRoute route(target->id, target->ips, target->port, p2p::text_path);
    // Texts in a row to one peer go on the connections kept for it, each new one pinned in a handshake.
    tls::Delivery delivery(state.pinned_client, tls::Delivery::Reuse::pooled);
    auto answer = co_await route.send(state, delivery, std::move(message));
    if (!answer) {
        if (p2p::is_no_answer(answer.error())) state.note_answer(target->id, false);
        co_return http::text(502, text_network_failure + p2p::failure_text(answer.error()));
    }
    state.note_answer(target->id, true);
    if (answer->status == forbidden)
        co_return http::text(answer->status, text_refused + untrusted_by_peer_hint(state, target->name));
    // the receiver's reason (a text over its limit names the limit) follows the refusal
    if (answer->status < 200 || answer->status > 299)
        co_return http::text(answer->status, text_refused + p2p::with_peer_reason(answer->body));

    state.add_log("Текст доставлен в ОЗУ устройства '" + target->name + "'");
    co_return http::empty(200);
}

} // namespace tessaly::ui
