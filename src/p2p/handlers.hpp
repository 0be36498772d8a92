// The peer API served on the P2P port: identity exchange, text reception, media reception.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "models/app_state.hpp"

namespace tessaly::p2p {

inline constexpr const char* media_folder = "received_media";

boost::asio::awaitable<http::Response> p2p_info(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> p2p_receive_text(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> p2p_receive_media(models::AppState& state, const http::Request& request);

} // namespace tessaly::p2p
