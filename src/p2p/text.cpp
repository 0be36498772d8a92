// POST /p2p/text: a short text from a trusted peer, kept only in memory.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "http/json_body.hpp"
#include "models/clock.hpp"
#include "models/requests.hpp"
#include "p2p/handlers.hpp"

namespace tessaly::p2p {

namespace {

constexpr const char* text_received_log = "Получен текст в ОЗУ от '";

bool is_verified_peer(const models::AppState& state, const std::string& fingerprint) {
    std::shared_lock lock(state.peers->mutex);
    const auto found = state.peers->entries.find(fingerprint);
    return found != state.peers->entries.end() && found->second.verified;
}

} // namespace

boost::asio::awaitable<http::Response> p2p_receive_text(models::AppState& state,
                                                        const http::Request& request) {
    auto payload = http::read_json_body<models::IncomingTextPayload>(request);
    if (!payload) co_return std::move(payload.error());

    if (!is_verified_peer(state, payload->sender_fp)) {
        state.note_refused(payload->sender_fp, models::refused_text, request.remote_address);
        co_return http::empty(403);
    }

    state.add_log(text_received_log + payload->sender + "'");

    models::TextItem item{std::move(payload->sender), std::move(payload->text), models::unix_now()};
    {
        std::unique_lock lock(state.texts_mutex);
        while (state.texts.size() >= models::max_texts)
            state.texts.pop_back();
        state.texts.push_front(std::move(item));
        ++state.texts_version;
    }
    co_return http::empty(200);
}

} // namespace tessaly::p2p
