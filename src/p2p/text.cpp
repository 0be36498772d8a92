// POST /p2p/text: a short text from a trusted peer, kept only in memory. The sender is the client certificate
// when one was presented, else the fingerprint the body claims.
#include <string>

#include "http/json_body.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "p2p/handlers.hpp"
#include "util/text.hpp"

namespace tessaly::p2p {

namespace {

constexpr const char* text_received_log = "Получен текст в ОЗУ от '";
constexpr const char* text_too_large_message = "Текст слишком большой: принимается не больше {} байт";

} // namespace

boost::asio::awaitable<http::Response> p2p_receive_text(models::AppState& state,
                                                        const http::Request& request) {
    // Longer than any text within the budget can be, even with every character escaped: refused unread.
    if (request.body.size() > max_text_body_bytes)
        co_return http::text(413, util::fill(text_too_large_message, models::max_text_bytes));
    auto payload = http::read_json_body<models::IncomingTextPayload>(request);
    if (!payload) co_return std::move(payload.error());

    // With a client certificate, the certificate is the sender, and the name shown the one we know it by.
    // Without one, the claimed fingerprint is believed only of a peer that has never presented one.
    std::string sender = std::move(payload->sender);
    if (!request.client_fingerprint.empty()) {
        const auto known = state.note_client_certificate(request.client_fingerprint);
        if (payload->sender_fp != request.client_fingerprint || !known.verified) {
            // a known device that proved who it is, but is not trusted here: the user is told
            if (payload->sender_fp == request.client_fingerprint)
                state.note_refused(request.client_fingerprint, models::refused_text, request.remote_address);
            co_return http::empty(403);
        }
        sender = known.name;
    } else {
        if (state.trusted_only) co_return http::empty(403);
        const auto claimed = state.peer(payload->sender_fp);
        const bool presents_certificate = claimed && claimed->presents_certificate;
        if (!claimed || !claimed->verified || presents_certificate) {
            // an old-protocol peer's claim is believed as far as the listing goes: known, untrusted
            if (!presents_certificate)
                state.note_refused(payload->sender_fp, models::refused_text, request.remote_address);
            co_return http::empty(403);
        }
    }

    sender = models::cut_name(sender);
    std::string log = text_received_log + sender + "'";
    if (!state.add_text(models::TextItem{std::move(sender), std::move(payload->text), models::unix_now()}))
        co_return http::text(413, util::fill(text_too_large_message, models::max_text_bytes));
    state.add_log(std::move(log));
    co_return http::empty(200);
}

} // namespace tessaly::p2p
