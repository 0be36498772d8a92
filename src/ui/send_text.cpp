// Delivers one text to a trusted peer, pinned to that peer's certificate, at the first of its addresses that
// passes the pin.
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/json_body.hpp"
#include "models/requests.hpp"
#include "p2p/failure_text.hpp"
#include "p2p/peer_calls.hpp"
#include "tls/https_client.hpp"
#include "ui/handlers.hpp"
#include "ui/target.hpp"
#include "util/awaitable.hpp"

namespace tessaly::ui {
namespace {
constexpr const char* text_no_address = "У получателя нет известного IP";
constexpr const char* text_network_failure = "Ошибка TLS/Сети: ";
const std::string text_refused = "Удаленный узел отклонил запрос";
// A peer rations new handshakes per address: a connection it closes before the handshake is made again after
// a pause (the request was never sent, so the text cannot arrive twice), a few times at most.
constexpr int max_text_tries = 4;
constexpr std::chrono::milliseconds rationed_pause{250};

bool closed_before_handshake(const tls::ClientError& error) {
    return !error.after_handshake &&
           (error.kind == tls::ErrorKind::tls || error.kind == tls::ErrorKind::connection_lost);
}
} // namespace

boost::asio::awaitable<http::Response> ui_send_text(models::AppState& state, const p2p::PeerClients& clients,
                                                    const http::Request& request) {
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
    tls::Delivery delivery(clients.pinned, tls::Delivery::Reuse::pooled);
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    auto answer = co_await route.send(state, delivery, message);
    for (int tries = 1; !answer && closed_before_handshake(answer.error()) && tries < max_text_tries;
         ++tries) {
        pause.expires_after(rationed_pause);
        co_await pause.async_wait(util::use_tuple);
        answer = co_await route.send(state, delivery, message);
    }
    if (!answer) {
        if (p2p::is_no_answer(answer.error())) state.note_answer(target->id, false);
        co_return http::text(502, text_network_failure + p2p::failure_text(answer.error()));
    }
    state.note_answer(target->id, true);
    if (answer->status == untrusted_by_peer_status)
        co_return http::text(answer->status, text_refused + untrusted_by_peer_hint(state, target->name));
    // the receiver's reason (a text over its limit names the limit) follows the refusal
    if (answer->status < 200 || answer->status > 299)
        co_return http::text(answer->status, text_refused + p2p::with_peer_reason(answer->body));

    state.add_log("Текст доставлен в ОЗУ устройства '" + target->name + "'");
    co_return http::empty(200);
}

} // namespace tessaly::ui
