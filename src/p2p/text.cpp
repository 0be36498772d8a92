// POST /p2p/text: a short text from a trusted peer, kept only in memory. The sender is the client certificate
// when one was presented, else the fingerprint the body claims.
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

struct Claimed {
    bool verified = false;
    bool presents_certificate = false;
};

Claimed claimed_peer(const models::AppState& state, const std::string& fingerprint) {
    std::shared_lock lock(state.peers->mutex);
    const auto found = state.peers->entries.find(fingerprint);
    if (found == state.peers->entries.end()) return {};
    return Claimed{found->second.verified, found->second.presents_certificate};
}

} // namespace

boost::asio::awaitable<http::Response> p2p_receive_text(models::AppState& state,
                                                        const http::Request& request) {
    auto payload = http::read_json_body<models::IncomingTextPayload>(request);
    if (!payload) co_return std::move(payload.error());

    // With a client certificate, the certificate is the sender, and the name shown the one we know it by.
    // Without one, the claimed fingerprint is believed only of a peer that has never presented one.
    std::string sender = std::move(payload->sender);
    if (!request.client_fingerprint.empty()) {
        const auto known = state.note_client_certificate(request.client_fingerprint);
        if (payload->sender_fp != request.client_fingerprint || !known.verified) co_return http::empty(403);
        sender = known.name;
    } else {
        if (state.trusted_only) co_return http::empty(403);
        const Claimed claimed = claimed_peer(state, payload->sender_fp);
        if (!claimed.verified || claimed.presents_certificate) co_return http::empty(403);
    }

    state.add_log(text_received_log + sender + "'");

    models::TextItem item{std::move(sender), std::move(payload->text), models::unix_now()};
    {
        std::unique_lock lock(state.texts_mutex);
        while (state.texts.size() >= models::max_texts)
            state.texts.pop_back();
        state.texts.push_front(std::move(item));
    }
    co_return http::empty(200);
}

} // namespace tessaly::p2p
