// The peer API served on the P2P port: identity exchange, text reception, media reception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "models/app_state.hpp"

namespace tessaly::p2p {

inline constexpr const char* media_folder = "received_media";
// A text body longer than any text within the text budget can be, even with every character escaped (six
// bytes per byte of text, "\u00XX") and room for the other members.
inline constexpr std::size_t max_text_body_bytes = 6 * models::max_text_bytes + 64 * 1024;

// An incoming transfer without a chunk for this long is given up: its progress record and its claim on the
// partial file go (the partial file stays, for resuming, until partial_file_lifetime_secs). Twice the
// sender's 30 s time limit for one chunk request, so a sender still at work always comes back in time.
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
// Forget the counts of completed files (and with them the resume questions) per address. For tests.
void forget_completed_rates();
void forget_receiver_rates();

boost::asio::awaitable<http::Response> p2p_info(models::AppState& state, const http::Request& request);
boost::asio::awaitable<http::Response> p2p_receive_text(models::AppState& state,
                                                        const http::Request& request);
boost::asio::awaitable<http::Response> p2p_receive_media(models::AppState& state,
                                                         const http::Request& request);
boost::asio::awaitable<http::Response> p2p_media_resume(models::AppState& state,
                                                        const http::Request& request);

// What holds a partial file now, as an asker sees it (its request, decoded sender and a transfer id: the
// owner its chunks would be): a chunk being written into it, or a live transfer of someone else.
enum class PartialUse { free, writing, held_by_other };
PartialUse partial_use(const std::string& partial, const http::Request& asker, const std::string& sender,
                       const std::string& transfer_key, std::uint64_t now);
// A partial file offered to its sender at these bytes: the first chunk at that offset takes the offer
// (nullopt when there is none), so that its transfer shows as resumed.
std::optional<std::uint64_t> take_resume_offer(const std::string& partial, std::uint64_t offset);
// Whether the sender of this key (sender_key()) is a stranger: no certificate, or one not trusted.
bool stranger_key(const models::AppState& state, const std::string& key);
// The decoded X-Sender of a chunk, as ownership compares it.
std::string chunk_sender(const http::Request& request);
// The cleaned X-Filename of a chunk, cut to max_stored_filename_bytes (partial_state.hpp): the name its
// partial and final files are made from.
std::string chunk_filename(const http::Request& request);

// 400 for a cleaned transfer id longer than max_transfer_id_bytes (partial_state.hpp), whose names would not
// fit; nothing for one that fits. Chunks and questions refuse alike.
std::optional<http::Response> long_transfer_id_refusal(std::string_view cleaned_id);

// A partial file that no chunk has touched for this long is removed (at start and every
// partial_sweep_period). A week: long enough for someone to come back within range after a weekend, short
// enough that abandoned halves of large videos do not fill a phone.
inline constexpr std::uint64_t partial_file_lifetime_secs = 7 * 24 * 3600;
// Removes the partial files (and their resume records) untouched since now - partial_file_lifetime_secs
// that no transfer holds, logging each; the number removed. Blocking.
std::size_t remove_stale_partial_files(models::AppState& state, std::uint64_t now);
// Runs remove_stale_partial_files at once and then periodically, for the life of the state.
void start_partial_file_sweep(const boost::asio::any_io_executor& executor,
                              std::shared_ptr<models::AppState> state);

} // namespace tessaly::p2p
