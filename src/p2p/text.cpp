// POST /p2p/text: a short text from a trusted peer, kept only in memory.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "http/json_body.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "models/text.hpp"
#include "p2p/handlers.hpp"

namespace tessaly::p2p {

namespace {

constexpr const char* text_received_log = "Получен текст в ОЗУ от '";
constexpr const char* text_too_large_message = "Текст слишком большой: принимается не больше {} байт";
// Six bytes per byte of text ("\u00XX") and room for the other members.
constexpr std::size_t max_text_body_bytes = 6 * models::max_text_bytes + 64 * 1024;

bool is_verified_peer(const models::AppState& state, const std::string& fingerprint) {
    std::shared_lock lock(state.peers->mutex);
    const auto found = state.peers->entries.find(fingerprint);
    return found != state.peers->entries.end() && found->second.verified;
}

} // namespace

boost::asio::awaitable<http::Response> p2p_receive_text(models::AppState& state,
                                                        const http::Request& request) {
    // Longer than any text within the budget can be, even with every character escaped: refused unread.
    if (request.body.size() > max_text_body_bytes)
        co_return http::text(413, models::fill(text_too_large_message, models::max_text_bytes));
    auto payload = http::read_json_body<models::IncomingTextPayload>(request);
    if (!payload) co_return std::move(payload.error());

    if (!is_verified_peer(state, payload->sender_fp)) {
        state.note_refused(payload->sender_fp, models::refused_text, request.remote_address);
        co_return http::empty(403);
    }

    std::string sender = models::cut_name(payload->sender);
    if (sender.size() + payload->text.size() > models::max_text_bytes)
        co_return http::text(413, models::fill(text_too_large_message, models::max_text_bytes));

    state.add_log(text_received_log + sender + "'");
    state.add_text(models::TextItem{std::move(sender), std::move(payload->text), models::unix_now()});
    co_return http::empty(200);
}

} // namespace tessaly::p2p
