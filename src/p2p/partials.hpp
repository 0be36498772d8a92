// The one owner of this node's partial files: their names, who holds each while its chunks arrive, the room
// their transfers still need, the offers made to resuming senders, and the sweeps that settle and remove
// them. The chunk handler (media.cpp) and the resume question (resume.cpp) meet only here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "models/app_state.hpp"
#include "models/records.hpp"
#include "models/timings.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partial_names.hpp"
#include "p2p/partial_state.hpp"

namespace tessaly::p2p {

// ---- Names ------------------------------------------------------------------------------------------------

// The partial and record files' names: p2p/partial_names.hpp.

// The decoded X-Sender of a chunk or question, as ownership compares it.
std::string chunk_sender(const http::Request& request);
// The cleaned X-Filename of a chunk or question, cut to max_stored_filename_bytes: the name its partial and
// final files are made from.
std::string chunk_filename(const http::Request& request);
// The folder below the media folder that a chunk's file goes to, from its X-Folder-Path
// (models::clean_folder_path); "" without one.
std::string chunk_folder(const http::Request& request);
// 400 for a cleaned transfer id longer than max_transfer_id_bytes, whose names would not fit; nothing for one
// that fits. Chunks and questions refuse alike.
std::optional<http::Response> long_transfer_id_refusal(std::string_view cleaned_id);

// ---- Limits -----------------------------------------------------------------------------------------------

// An incoming transfer without a chunk for this long is given up: its progress record and its claim on the
// partial file go (the partial file stays, for resuming, until partial_file_lifetime_secs). Held at least
// twice the sender's time limit for one chunk request (models/timings.hpp).
inline constexpr std::uint64_t incoming_transfer_idle_secs = models::incoming_transfer_idle_limit.count();
// A transfer whose last chunk is older than this no longer holds its partial file against others.
inline constexpr std::uint64_t owner_live_secs = 30;
// Unfinished incoming transfers one remote address may hold; a chunk that would start one more gets 429.
inline constexpr std::size_t max_unfinished_transfers_per_address = 16;
// A file is refused (507) when it would leave the media folder's file system with less free space than the
// smaller of 1 GiB and a tenth of its size: room for the system and other programs, even on a phone.
inline constexpr std::uint64_t max_disk_reserve_bytes = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t disk_reserve_fraction = 10;
std::uint64_t disk_reserve_bytes(std::uint64_t file_system_bytes);
// A partial file that no chunk has touched for this long is removed (at start and every
// partial_sweep_period). A week: long enough for someone to come back within range after a weekend, short
// enough that abandoned halves of large videos do not fill a phone.
inline constexpr std::uint64_t partial_file_lifetime_secs = 7 * 24 * 3600;
// Settling a file is short local work (a read-back, a cut, a flush of what was acknowledged); a chunk or a
// question that finds its file being settled waits for it in steps of settle_wait_step, max_settle_wait at
// most (well inside the sender's limit for one request), instead of being refused as if another transfer
// were writing: an abort that a dropped link delayed may arrive just as the same sender resumes.
inline constexpr std::chrono::milliseconds settle_wait_step{20};
inline constexpr std::chrono::milliseconds max_settle_wait{10'000};
static_assert(max_settle_wait < models::peer_request_limit);

// One step of such a wait; false, without waiting, once max_settle_wait is spent. g++ 12 evaluates a
// co_await that stands in the right operand of && or || even when the left one decides: call it only as
// a statement of its own, or every chunk pays a step.
boost::asio::awaitable<bool> pause_for_settling(std::chrono::milliseconds& waited);
// How many steps all such waits have taken since the start: a chunk or a question that finds nothing
// being settled takes none.
std::uint64_t settle_pauses_taken();

// ---- Owners -----------------------------------------------------------------------------------------------

// Who a partial file belongs to while its transfer runs, so that two transfers never mix data in one file.
// A certified sender is known by its certificate alone: a rename during the transfer does not make it
// another.
struct Owner {
    std::string remote_address;
    std::string sender;      // the decoded X-Sender, "" for a certified sender
    std::string certificate; // the client certificate's fingerprint, "" without one
    std::string transfer;    // the transfer id as sent
    bool operator==(const Owner&) const = default;
    static Owner of(const http::Request& request, const std::string& sender, std::string transfer);
};

// settling: the file is being checked against its record or flushed (short local work), not written by
// another transfer; the chunk may wait for it (pause_for_settling).
enum class ClaimResult { refused, settling, too_many, fresh, continued };
// What holds a partial file now, as an asker sees it: a chunk being written into it (or the file being
// settled), a live transfer of someone else, or the asker's own transfer still delivering it between two
// chunks (another upload of the same file must not take it over, nor hold up its next chunk), or the file
// being settled (checked against its record, or flushed after an abort) for a moment.
enum class PartialUse { free, writing, held_by_other, delivering, settling };

// What an idle or ended transfer leaves behind.
struct Expired {
    std::string partial;
    std::string record_id;
    std::uint64_t last_chunk = 0;
    std::weak_ptr<models::AppState> state;
};

// Room asked for by a chunk: what its file still needs and what the disk can give it beside the reserve
// and the bytes still to come of the other transfers being received now.
struct RoomCheck {
    bool fits = false;
    std::uint64_t needed = 0;
    std::uint64_t room = 0;
    std::uint64_t reserve = 0;
};

// The unfinished incoming transfers of this node, by partial file. An entry lives from its first chunk to
// its last, to an abort, or until it has been idle for incoming_transfer_idle_secs. It holds a weak_ptr to
// its node's state only because in-process tests make one state after another in one process: an entry of
// a state that is gone holds nothing.
class Partials {
  public:
    ClaimResult claim(const std::string& partial, const Owner& owner, std::uint64_t now,
                      const std::string& record_id, std::weak_ptr<models::AppState> state);
    // The end of one chunk request of the owner, whatever its outcome.
    void finish(const std::string& partial, const Owner& owner, std::uint64_t now);
    // The owner's transfer is over (completed, or stopped for good): its file is no longer held and its
    // bytes to come no longer count against the room of others.
    void release(const std::string& partial, const Owner& owner);
    // The partial file was removed to make room for a trusted peer's file: whoever held it holds nothing any
    // more. The progress record id of the transfer that held it, if one did (and no chunk of it is under
    // way).
    std::optional<std::string> drop(const std::string& partial);

    // The room check of a chunk bringing `incoming` bytes into a file that still needs `still_to_come`
    // (this chunk included), with `available` bytes free beyond nothing and `keep_free` to be left: a first
    // chunk of its claim (fresh) must find room for the whole rest of its file, a later one for itself. The
    // entry remembers what its file still needs.
    RoomCheck check_room(const std::string& partial, bool fresh, std::uint64_t incoming,
                         std::uint64_t still_to_come, std::uint64_t available, std::uint64_t keep_free);
    // After a chunk has been written: what its file still needs now.
    void set_still_to_come(const std::string& partial, std::uint64_t bytes);
    // True the first time a transfer (by its key) is refused for room: it is logged once.
    bool first_room_refusal(const std::string& transfer_key);

    // Ends the transfer of this sender named by its id: the entry goes (once no chunk of it is in flight) and
    // what it leaves is handed out; nothing when this sender has no such transfer.
    std::optional<Expired> end_transfer(const Owner& owner);

    // Marks the entries idle since before now - incoming_transfer_idle_secs as expiring (no chunk can claim
    // their file until forget_expired) and hands them out.
    std::vector<Expired> take_expired(std::uint64_t now);
    void forget_expired(const std::vector<Expired>& expired);

    // True when the caller is to start the idle sweeper: one runs while any entry exists.
    bool sweeper_wanted();
    // False, and the sweeper ends, once nothing is left to watch.
    bool keep_sweeping();
    void sweeper_gone();

    std::size_t unfinished_from(const std::string& remote_address);
    PartialUse use(const std::string& partial, const Owner& asker, std::uint64_t now);

    // Holds a partial file that no chunk is writing, so that it can be settled (cut back to its record):
    // chunks meanwhile are answered ClaimResult::settling. False when a chunk is under way or the file is
    // being settled already.
    bool hold_for_settling(const std::string& partial);
    void end_settling(const std::string& partial);

    // The background flush of a running transfer's file: begin_flush hands out a token (nothing when one
    // runs already or the transfer is gone); end_flush with it publishes the point that reached the disk, for
    // the transfer's next record. A chunk at offset 0 starts the file afresh and forgets every point.
    std::optional<std::uint64_t> begin_flush(const std::string& partial);
    void end_flush(const std::string& partial, std::uint64_t token, std::optional<FlushedPoint> point);
    std::optional<FlushedPoint> flushed_point(const std::string& partial);
    void forget_flushes(const std::string& partial);

    // A partial file offered to its sender at these bytes: the first chunk at that offset takes the offer
    // (nullopt when there is none), so that its transfer shows as resumed.
    void offer(const std::string& partial, std::uint64_t bytes);
    std::optional<std::uint64_t> take_offer(const std::string& partial, std::uint64_t offset);

  private:
    struct Entry {
        Owner owner;
        std::uint64_t last_chunk = 0;
        unsigned in_flight = 0; // chunk requests under way
        bool expiring = false;
        bool ended = false; // ended by its sender while a chunk was still under way
        std::string record_id;
        std::weak_ptr<models::AppState> state;
        std::uint64_t still_to_come = 0;
        std::uint64_t generation = 0; // of its file's contents, for the flushes
        bool flushing = false;
        std::optional<FlushedPoint> flushed;
    };

    static bool orphan(const Entry& entry) { return entry.in_flight == 0 && entry.state.expired(); }
    bool at_limit(const std::string& remote_address);
    void forget(const std::string& remote_address);
    std::uint64_t still_to_come_of_others(const std::string& partial) const;

    // A few hundred are ever waiting: offers for their first chunk, transfers refused for room.
    static constexpr std::size_t max_remembered = 256;

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::unordered_set<std::string> settling_;
    std::unordered_map<std::string, std::uint64_t> offers_;
    std::unordered_set<std::string> room_refused_;
    bool sweeper_running_ = false;
    std::uint64_t generations_ = 0;
};

// This node's partial files. One node per process; the process-wide instance is that node's.
Partials& partials();

// Starts the sweep that gives up idle transfers every few seconds, unless one runs; it ends once no
// transfer is left to watch.
void watch_idle_transfers(const boost::asio::any_io_executor& executor,
                          std::weak_ptr<models::AppState> state);

// Ends an incoming transfer's progress record with its error text (a broken-off chunk, the sender's abort):
// it shows at once and goes after the lifetime of a finished record, as a finished one does, unless a later
// chunk of the transfer has taken it up again by then.
void end_incoming_record(models::AppState& state, const boost::asio::any_io_executor& executor,
                         models::TransferProgress record);

// Gives up the incoming transfers idle at now (as the periodic sweep does); the number given up. For tests.
std::size_t expire_idle_incoming_transfers(std::uint64_t now);
std::size_t unfinished_incoming_transfers_from(const std::string& remote_address);

// ---- Settling and sweeping ------------------------------------------------------------------------------

// Makes a partial file agree with its resume record, which is the authority: bytes beyond what the record
// claims are cut off; bytes it claims as acknowledged but not yet flushed are taken when they are there (in
// the boot the record was written in; a hashed record's only when they read back to its acknowledged hash
// state); a file shorter than its record loses the record; an empty file goes with its record. The record
// the file now matches, or nothing to offer. The caller holds the file (hold_for_settling or a chunk's
// claim). Blocking.
std::optional<PartialRecord> settle_partial(const std::string& partial);

// The SHA-256 (hex) of the partial file's first `upto` bytes, which a resume offer names: from a hashed
// record's states, else from the record's digest state, read on from the file as far as needed (the record
// in memory then holds the state over `upto`). Nothing when the file ends first. Blocking; may read the
// whole file.
std::optional<std::string> offer_digest(const std::string& partial, PartialRecord& record,
                                        std::uint64_t upto);
// offer_digest over the record's flushed bytes, and the record rewritten with the state when it had to be
// read. The caller holds the file. Blocking.
std::optional<std::string> keep_offer_digest(const std::string& partial, PartialRecord& record);

// At the end of a transfer that stops short (its sender ended it, or it went idle): flushes the partial
// file's data and lets its record claim every acknowledged byte as flushed; with_digest, also works out the
// digest its resume offer will name (keep_offer_digest). The caller holds the file. Blocking.
void make_durable(const std::string& partial, bool with_digest);

// Settles every partial file that nobody holds, and removes (with their resume records) the ones untouched
// since now - partial_file_lifetime_secs, logging each; the number removed. Blocking.
std::size_t remove_stale_partial_files(models::AppState& state, std::uint64_t now);
// Runs remove_stale_partial_files at once and then periodically, for the life of the state.
void start_partial_file_sweep(const boost::asio::any_io_executor& executor,
                              std::shared_ptr<models::AppState> state);

} // namespace tessaly::p2p
