// The page's record of what this node sends: each text and file delivery, from the moment the page asks
// until its answer, kept in the state so that the page's queue and its results outlast a reload.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "models/app_state.hpp"
#include "p2p/peer_clients.hpp"

namespace tessaly::ui {

// The page names each delivery with this header (as the file upload's cancel does); others get an id here.
inline constexpr const char* delivery_id_header = "X-Upload-Id";
inline constexpr std::size_t max_delivery_id_bytes = 64;
// A text is kept as its start: whole characters up to this many bytes.
inline constexpr std::size_t delivery_text_preview_bytes = 80;

// What the record of a delivery starts with, read from the request before its handler runs; nothing for a
// request the handler refuses unread (a body that is no JSON object).
std::optional<models::OutgoingDelivery> text_delivery_of(const models::AppState& state,
                                                         const http::Request& request);
std::optional<models::OutgoingDelivery> file_delivery_of(const models::AppState& state,
                                                         const http::Request& request);
// Done for a 2xx answer, else failed with the answer's text.
void finish_delivery(models::AppState& state, const std::string& id, const http::Response& response);

// Runs a sending handler, keeping the page's record of its delivery around it.
template <auto handler, auto describe>
boost::asio::awaitable<http::Response> recorded(models::AppState& state, const p2p::PeerClients& clients,
                                                const http::Request& request) {
    auto delivery = describe(state, request);
    if (!delivery) co_return co_await handler(state, clients, request);
    const std::string id = delivery->id;
    state.begin_delivery(std::move(*delivery));
    http::Response response = co_await handler(state, clients, request);
    finish_delivery(state, id, response);
    co_return response;
}

} // namespace tessaly::ui
