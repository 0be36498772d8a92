// The peer API served on the P2P port: identity exchange, text reception, media reception, and the resume
// protocol's question and abort.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "models/app_state.hpp"

namespace tessaly::p2p {

// Received files, and the partial files of those still arriving, live in this folder of the working folder.
inline constexpr const char* media_folder = "received_media";
// A text body longer than any text within the text budget can be, even with every character escaped (six
// bytes per byte of text, "\u00XX") and room for the other members.
inline constexpr std::size_t max_text_body_bytes = 6 * models::max_text_bytes + 64 * 1024;

boost::asio::awaitable<http::Response> p2p_info(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> p2p_receive_text(models::AppState& state,
                                                        const http::Request& request);
boost::asio::awaitable<http::Response> p2p_receive_media(models::AppState& state,
                                                         const http::Request& request);
// A file the owner accepted on the page from someone without a certificate (a guest), as one chunk that is
// the whole file: received as a stranger's chunk is, also in the strict mode.
boost::asio::awaitable<http::Response> receive_accepted_file(models::AppState& state,
                                                             const http::Request& request);
boost::asio::awaitable<http::Response> p2p_media_resume(models::AppState& state,
                                                        const http::Request& request);
boost::asio::awaitable<http::Response> p2p_media_abort(models::AppState& state, const http::Request& request);
// A pair request's body is one short member; anything longer is refused before it is read.
inline constexpr std::size_t max_pair_body_bytes = 1024;
// POST /p2p/pair: a node that scanned this node's pairing code presents its secret with its certificate.
boost::asio::awaitable<http::Response> p2p_pair(models::AppState& state, const http::Request& request);

// Forget the counts of completed files (and with them the resume questions) per address. For tests.
void forget_completed_rates();
void forget_receiver_rates();

} // namespace tessaly::p2p
