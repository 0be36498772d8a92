// The control API served on 127.0.0.1 and the UI port, for the node's own page. The handlers that talk to
// peers take the node's clients beside the state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "models/app_state.hpp"
#include "p2p/peer_clients.hpp"

namespace tessaly::ui {

boost::asio::awaitable<http::Response> ui_index(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> ui_get_state(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> ui_send_text(models::AppState& state, const p2p::PeerClients& clients,
                                                    const http::Request& request);
boost::asio::awaitable<http::Response> ui_send_media(models::AppState& state, const p2p::PeerClients& clients,
                                                     const http::Request& request);
boost::asio::awaitable<http::Response>
ui_add_manual_peer(models::AppState& state, const p2p::PeerClients& clients, const http::Request& request);
boost::asio::awaitable<http::Response> ui_cancel_media(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> ui_trust_peer(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> ui_scan_range(models::AppState& state, const p2p::PeerClients& clients,
                                                     const http::Request& request);
boost::asio::awaitable<http::Response> ui_clear_ram(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> ui_forget_peer(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> ui_delete_media(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> ui_serve_saved_file(models::AppState& state,
                                                           const http::Request& request);

// Pairing by a code: POST /ui/pair-code shows a new code of this node, GET /ui/pair-code tells whether a
// device has paired with it, POST /ui/pair pairs with the device of a scanned or typed code.
boost::asio::awaitable<http::Response> ui_show_pair_code(models::AppState& state,
                                                         const http::Request& request);
boost::asio::awaitable<http::Response> ui_pair_code_status(models::AppState& state,
                                                           const http::Request& request);
boost::asio::awaitable<http::Response>
ui_pair_by_code(models::AppState& state, const p2p::PeerClients& clients, const http::Request& request);

// POST /ui/pair-decode: the QR code in one camera frame of a browser that cannot read codes itself. The body
// is the frame's 8-bit luminance, row by row, its size in X-Frame-Width and X-Frame-Height; the answer is
// {"text": "..."} or {"text": null}, 501 when the node is built without a decoder.
inline constexpr std::uint64_t max_pair_frame_bytes = 1280 * 1280;
boost::asio::awaitable<http::Response> ui_decode_pair_frame(models::AppState& state,
                                                            const http::Request& request);

// Starts a polling pass and answers at once.
boost::asio::awaitable<http::Response> ui_ping_peers(models::AppState& state, const p2p::PeerClients& clients,
                                                     const http::Request& request);

// The control listener's guard against other web sites: 403 for a foreign Host, or a POST with a foreign
// Origin. Local tools that send neither, and the node's own page, pass.
std::optional<http::Response> check_local_origin(const http::Request& request, std::uint16_t ui_port);

} // namespace tessaly::ui
