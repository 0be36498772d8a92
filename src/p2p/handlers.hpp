// The peer API served on the P2P port: identity exchange, text reception, media reception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "models/app_state.hpp"

namespace tessaly::p2p {

inline constexpr const char* media_folder = "received_media";

// An incoming transfer without a chunk for this long is given up: its progress record, its claim on the
// partial file and the partial file itself go. Twice the sender's 30 s time limit for one chunk request, so
// a sender still at work always comes back in time.
inline constexpr std::uint64_t incoming_transfer_idle_secs = 60;
// Unfinished incoming transfers one remote address may hold; a chunk that would start one more gets 429.
inline constexpr std::size_t max_unfinished_transfers_per_address = 16;
// A chunk is refused (507) when it would leave the media folder's file system with less free space than
// the smaller of 1 GiB and a tenth of its size: room for the system and other programs, even on a phone.
inline constexpr std::uint64_t max_disk_reserve_bytes = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t disk_reserve_fraction = 10;
std::uint64_t disk_reserve_bytes(std::uint64_t file_system_bytes);

// Gives up the incoming transfers idle at now (as the periodic sweep does); the number given up. For tests.
std::size_t expire_idle_incoming_transfers(std::uint64_t now);
std::size_t unfinished_incoming_transfers_from(const std::string& remote_address);

boost::asio::awaitable<http::Response> p2p_info(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> p2p_receive_text(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> p2p_receive_media(models::AppState& state, const http::Request& request);

} // namespace tessaly::p2p
