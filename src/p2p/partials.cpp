// The owner of partial files: names, claims, room, offers, settling and the sweeps.
#include "p2p/partials.hpp"
#include "p2p/wire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "models/clock.hpp"
#include "models/detached.hpp"
#include "models/input.hpp"
#include "p2p/partial_index.hpp"
#include "p2p/partial_names.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace tessaly::p2p {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* default_sender = "Unknown";
constexpr const char* default_filename = "file.bin";
constexpr const char* long_transfer_id_message = "Слишком длинный X-Transfer-Id: не больше {} байт";
// Filled with the file's name and its age in whole days.
constexpr const char* stale_partial_log = "Удалён незавершённый файл '{}': ни один чанк не приходил {} дн.";
constexpr const char* expired_stranger_log =
    "Удалён незавершённый файл '{}' незаверенного устройства: прошли сутки с его первого чанка";
constexpr auto partial_sweep_period = std::chrono::hours(1);
// This is the wait between two passes, so an idle transfer may outstay its limit by about this
// long before it is noticed.
constexpr auto idle_sweep_period = std::chrono::seconds(10);
// Settling reads acknowledged bytes back in pieces of this size.
constexpr std::size_t read_back_piece = 1024 * 1024;

// The first comparison covers a clock set back: with last_chunk 1000 and now 990 the unsigned
// difference would wrap to a huge number and a live owner would look long gone. At exactly
// owner_live_secs the owner is no longer live.
bool live_at(std::uint64_t last_chunk, std::uint64_t now) {
    return now < last_chunk || now - last_chunk < owner_live_secs;
}

} // namespace

// ---- Names ------------------------------------------------------------------------------------------------

std::string chunk_sender(const http::Request& request) {
    // Only a name that came in the header is decoded and cut; the default is returned as it
    // stands.
    const auto sender = http::readable_header(request, sender_header);
    return sender ? models::cut_name(models::url_decode(*sender)) : std::string(default_sender);
}

std::string chunk_filename(const http::Request& request) {
    const auto filename = http::readable_header(request, filename_header);
    // Cleaning comes first and fitting last, so the byte limit is applied to the name as it will
    // be stored. The default name takes the same path.
    return models::fit_filename(
        models::sanitize_filename(filename ? *filename : std::string_view(default_filename)),
        max_stored_filename_bytes);
}

std::string chunk_folder(const http::Request& request) {
    const auto folder = http::readable_header(request, folder_path_header);
    return folder ? models::clean_folder_path(*folder) : std::string();
}

// nullopt means that the id may be used. The limit is inclusive and counts bytes, not characters,
// of the id after cleaning.
std::optional<http::Response> long_transfer_id_refusal(std::string_view cleaned_id) {
    if (cleaned_id.size() <= max_transfer_id_bytes) return std::nullopt;
    return http::text(400, util::fill(long_transfer_id_message, max_transfer_id_bytes));
}

std::uint64_t disk_reserve_bytes(std::uint64_t file_system_bytes) {
    // The reserve grows with the file system until it meets the fixed maximum, so a small disk is
    // not asked for more than its fraction.
    return std::min(max_disk_reserve_bytes, file_system_bytes / disk_reserve_fraction);
}

namespace {
// A plain count that orders no other data, hence the relaxed accesses.
std::atomic<std::uint64_t> settle_pauses{0};
} // namespace

std::uint64_t settle_pauses_taken() {
    return settle_pauses.load(std::memory_order_relaxed);
}

// One step of waiting for a file that is being settled. The caller starts `waited` at zero and
// passes the same variable each time; true means ask again, false means that the allowance was
// used up before this call and nothing was waited. The nominal step is added rather than measured
// time, so the number of pauses is bounded even if a wait ends early.
asio::awaitable<bool> pause_for_settling(std::chrono::milliseconds& waited) {
    if (waited >= max_settle_wait) co_return false;
    settle_pauses.fetch_add(1, std::memory_order_relaxed);
    asio::steady_timer pause(co_await asio::this_coro::executor, settle_wait_step);
    co_await pause.async_wait(util::use_tuple);
    waited += settle_wait_step;
    co_return true;
}

// ---- Owners -----------------------------------------------------------------------------------------------

Owner Owner::of(const http::Request& request, const std::string& sender, std::string transfer) {
    // With a certificate the sender's name is left empty, so it plays no part in comparing owners:
    // a certified device may change its name between chunks and still own its transfer.
    return Owner{request.remote_address, request.client_fingerprint.empty() ? sender : std::string(),
                 request.client_fingerprint, std::move(transfer)};
}

// Decides under one lock whether a chunk may write to the file. `continued` and `fresh` leave
// in_flight at 1, and the caller must answer them with finish() or release(), or later chunks of
// the file are refused. `settling` is temporary, so the caller can wait and ask again; the other
// results change no claim of a live transfer.
ClaimResult Partials::claim(const std::string& partial, const Owner& owner, std::uint64_t now,
                            const std::string& record_id, std::weak_ptr<models::AppState> state) {
    std::lock_guard lock(mutex_);
    if (settling_.contains(partial)) return ClaimResult::settling;
    auto found = entries_.find(partial);
    // The entry belongs to a node state that no longer exists, so it is dropped and the file is
    // treated as unclaimed.
    if (found != entries_.end() && orphan(found->second)) {
        forget(found->second.owner.remote_address);
        entries_.erase(found);
        found = entries_.end();
    }
    if (found != entries_.end()) {
        Entry& entry = found->second;
        // one chunk of a file at a time: the sender waits for each answer
        if (entry.expiring || entry.ended || entry.in_flight > 0) return ClaimResult::refused;
        if (entry.owner == owner) {
            ++entry.in_flight;
            entry.last_chunk = now;
            return ClaimResult::continued;
        }
        // Another owner may take the file over only once the present one has been silent for
        // owner_live_secs.
        if (live_at(entry.last_chunk, now)) return ClaimResult::refused;
        // A takeover within one address leaves that address's count as it was, so the limit is
        // asked only when the address changes. at_limit() may erase entries of the new address,
        // but `entry` has a different one, so the reference stays valid.
        if (entry.owner.remote_address != owner.remote_address && at_limit(owner.remote_address))
            return ClaimResult::too_many;
        // When both owners share an address with a count of 1, this erases the counter and the
        // next line makes it again at 1.
        forget(entry.owner.remote_address);
        ++per_address_[owner.remote_address];
        // The new generation shuts out a flush begun for the former owner: it still holds the old
        // token, and end_flush() ignores it.
        entry = Entry{owner, now, 1, false, false, record_id, std::move(state), 0, ++generations_};
        return ClaimResult::fresh;
    }
    if (at_limit(owner.remote_address)) return ClaimResult::too_many;
    entries_.emplace(partial,
                     Entry{owner, now, 1, false, false, record_id, std::move(state), 0, ++generations_});
    ++per_address_[owner.remote_address];
    return ClaimResult::fresh;
}

// Ends the chunk that claim() let in but keeps the entry, so that the owner can go on with the
// next one. An entry that is gone or has another owner is left alone.
void Partials::finish(const std::string& partial, const Owner& owner, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(partial);
    if (entry == entries_.end() || !(entry->second.owner == owner)) return;
    if (entry->second.in_flight > 0) --entry->second.in_flight;
    // The later time is kept, so a clock set back, or an earlier `now`, does not make the transfer
    // look more idle than it is.
    entry->second.last_chunk = std::max(entry->second.last_chunk, now);
    // ended by its sender while this chunk was under way: it goes now
    if (entry->second.ended && entry->second.in_flight == 0) {
        forget(entry->second.owner.remote_address);
        entries_.erase(entry);
    }
}

// Unlike finish(), this gives the whole claim up, even with a chunk counted as in flight, and
// frees the address's place. A second call finds nothing and does nothing.
void Partials::release(const std::string& partial, const Owner& owner) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(partial);
    if (entry != entries_.end() && entry->second.owner == owner) {
        forget(entry->second.owner.remote_address);
        entries_.erase(entry);
    }
}

// Removes the claim whoever owns it and hands back the id of its progress record, so that the
// caller can remove that too. nullopt means that there was no claim or that a chunk is being
// written, in which case the claim stays.
std::optional<std::string> Partials::drop(const std::string& partial) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(partial);
    if (entry == entries_.end() || entry->second.in_flight > 0) return std::nullopt;
    std::string record_id = std::move(entry->second.record_id);
    forget(entry->second.owner.remote_address);
    entries_.erase(entry);
    return record_id;
}

// The caller holds mutex_. Expiring and ended transfers are left out because the space they had
// promised to fill is no longer expected to be used.
std::uint64_t Partials::still_to_come_of_others(const std::string& partial) const {
    std::uint64_t sum = 0;
    for (const auto& [other, entry] : entries_)
        if (other != partial && !entry.expiring && !entry.ended) sum += entry.still_to_come;
    return sum;
}

// Space promised to other transfers counts as taken. With 100 available, 20 to keep free and 50
// promised to others, the room is 30: a fresh transfer with 40 still to come is refused, while a
// running one with a chunk of 10 goes on, whatever remains after it. Check and promise happen
// under one lock, so two transfers cannot both be granted the same space.
RoomCheck Partials::check_room(const std::string& partial, bool fresh, std::uint64_t incoming,
                               std::uint64_t still_to_come, std::uint64_t available,
                               std::uint64_t keep_free) {
    std::lock_guard lock(mutex_);
    const std::uint64_t others = still_to_come_of_others(partial);
    RoomCheck check;
    check.reserve = keep_free;
    check.needed = fresh ? still_to_come : incoming;
    // Both subtractions stop at zero; unsigned values would otherwise wrap and a full disk would
    // seem to have endless room.
    const std::uint64_t beyond_reserve = available > keep_free ? available - keep_free : 0;
    check.room = beyond_reserve > others ? beyond_reserve - others : 0;
    check.fits = check.needed <= check.room;
    if (check.fits) {
        // The promise is stored in the entry that claim() made, so the claim must come first. A
        // refused check leaves the earlier promise as it was.
        if (const auto entry = entries_.find(partial); entry != entries_.end())
            entry->second.still_to_come = still_to_come;
    }
    return check;
}

void Partials::set_still_to_come(const std::string& partial, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (const auto entry = entries_.find(partial); entry != entries_.end())
        entry->second.still_to_come = bytes;
}

// True the first time a transfer is refused for lack of room, false on repeats. The memory is
// bounded by emptying it when full, after which a transfer already seen counts as new once more.
bool Partials::first_room_refusal(const std::string& transfer_key) {
    std::lock_guard lock(mutex_);
    if (room_refused_.size() >= max_remembered) room_refused_.clear();
    return room_refused_.insert(transfer_key).second;
}

// Ends the first transfer found for this owner and returns what is needed to tidy up after it;
// nullopt when there is none. With a chunk in flight the entry is only marked, and finish() erases
// it.
std::optional<Expired> Partials::end_transfer(const Owner& owner) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        Entry& entry = it->second;
        if (!(entry.owner == owner) || entry.expiring || entry.ended) continue;
        // Copied before the erase below, which destroys the entry and its key. The loop also
        // returns straight after it, because the iterator is no longer valid.
        Expired ended{it->first, entry.record_id, entry.last_chunk, entry.state};
        if (entry.in_flight > 0) {
            entry.ended = true; // the chunk under way lets it go when it ends
        } else {
            forget(entry.owner.remote_address);
            entries_.erase(it);
        }
        return ended;
    }
    return std::nullopt;
}

// Marks idle transfers instead of erasing them, so that the slow clean-up can run without the
// mutex while claim() refuses their files. The caller must pass the list to forget_expired()
// afterwards, or those files stay refused and go on counting against their addresses.
std::vector<Expired> Partials::take_expired(std::uint64_t now) {
    std::vector<Expired> expired;
    std::lock_guard lock(mutex_);
    for (auto& [partial, entry] : entries_) {
        // A last chunk later than `now` counts as recent, which also keeps the subtraction on the
        // next line from wrapping.
        if (entry.expiring || entry.ended || entry.in_flight > 0 || now < entry.last_chunk ||
            now - entry.last_chunk < incoming_transfer_idle_secs)
            continue;
        entry.expiring = true;
        expired.push_back(Expired{partial, entry.record_id, entry.last_chunk, entry.state});
    }
    return expired;
}

void Partials::forget_expired(const std::vector<Expired>& expired) {
    std::lock_guard lock(mutex_);
    for (const auto& gone : expired) {
        const auto entry = entries_.find(gone.partial);
        // The entry may have been dropped during the clean-up and the file claimed afresh; a new
        // claim is not marked as expiring and must survive.
        if (entry == entries_.end() || !entry->second.expiring) continue;
        forget(entry->second.owner.remote_address);
        entries_.erase(entry);
    }
}

// Tests and sets the flag in one step, so of several callers at once just one gets true and starts
// the sweeper.
bool Partials::sweeper_wanted() {
    std::lock_guard lock(mutex_);
    if (sweeper_running_) return false;
    sweeper_running_ = true;
    return true;
}

// Emptiness is checked and the flag cleared under the same lock that claim() takes. A transfer
// claimed just before is seen here and keeps the sweeper going; one claimed just after finds the
// flag down when it calls watch_idle_transfers(), and a new sweeper starts.
bool Partials::keep_sweeping() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) sweeper_running_ = false;
    return sweeper_running_;
}

void Partials::sweeper_gone() {
    std::lock_guard lock(mutex_);
    sweeper_running_ = false;
}

// Ended and expiring transfers still count here until their entries are erased.
std::size_t Partials::unfinished_from(const std::string& remote_address) {
    std::lock_guard lock(mutex_);
    const auto held = per_address_.find(remote_address);
    return held == per_address_.end() ? 0 : held->second;
}

// The order of the tests matters: settling and writing are reported even to the owner, and a chunk
// in flight counts however old the last one is. Only then is the asker compared, so a default
// Owner that matches nobody learns of a live transfer as held_by_other.
PartialUse Partials::use(const std::string& partial, const Owner& asker, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (settling_.contains(partial)) return PartialUse::settling;
    const auto entry = entries_.find(partial);
    if (entry == entries_.end() || entry->second.expiring) return PartialUse::free;
    if (entry->second.in_flight > 0) return PartialUse::writing;
    if (!live_at(entry->second.last_chunk, now)) return PartialUse::free;
    if (!(entry->second.owner == asker)) return PartialUse::held_by_other;
    return entry->second.ended ? PartialUse::free : PartialUse::delivering;
}

// Keeps chunks and settling apart from both sides: this fails while a chunk is in flight, and
// claim() answers `settling` while the hold lasts. A transfer that is merely between chunks does
// not prevent it. Each success needs an end_settling().
bool Partials::hold_for_settling(const std::string& partial) {
    std::lock_guard lock(mutex_);
    if (settling_.contains(partial)) return false;
    if (const auto entry = entries_.find(partial); entry != entries_.end() && entry->second.in_flight > 0)
        return false;
    settling_.insert(partial);
    return true;
}

void Partials::end_settling(const std::string& partial) {
    std::lock_guard lock(mutex_);
    settling_.erase(partial);
}

// Allows one flush per file at a time. The returned generation is the token for end_flush(), by
// which a late result is matched to the claim it was begun for.
std::optional<std::uint64_t> Partials::begin_flush(const std::string& partial) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(partial);
    if (entry == entries_.end() || entry->second.flushing) return std::nullopt;
    entry->second.flushing = true;
    return entry->second.generation;
}

// Without a point the flush brought nothing: the file may be flushed again, but the known point
// stays. The point moves forward only; after 64 MiB is known, a result for 32 MiB is ignored.
void Partials::end_flush(const std::string& partial, std::uint64_t token, std::optional<FlushedPoint> point) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(partial);
    if (entry == entries_.end() || entry->second.generation != token) return;
    entry->second.flushing = false;
    if (point && (!entry->second.flushed || point->bytes > entry->second.flushed->bytes))
        entry->second.flushed = std::move(point);
}

std::optional<FlushedPoint> Partials::flushed_point(const std::string& partial) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(partial);
    if (entry == entries_.end()) return std::nullopt;
    return entry->second.flushed;
}

// The new generation makes the result of a flush still running worthless, and clearing `flushing`
// lets another begin at once without waiting for it.
void Partials::forget_flushes(const std::string& partial) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(partial);
    if (entry == entries_.end()) return;
    entry->second.generation = ++generations_;
    entry->second.flushing = false;
    entry->second.flushed.reset();
}

// Remembers the size last offered for resuming this file. When the table is full all offers are
// forgotten, so a missing offer does not prove that none was made.
void Partials::offer(const std::string& partial, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (offers_.size() >= max_remembered) offers_.clear();
    offers_[partial] = bytes;
}

// An offer is used up by the chunk that starts exactly at the offered size. Any other offset gets
// nullopt and leaves the offer in place.
std::optional<std::uint64_t> Partials::take_offer(const std::string& partial, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    const auto found = offers_.find(partial);
    if (found == offers_.end() || found->second != offset) return std::nullopt;
    offers_.erase(found);
    return offset;
}

// The caller holds mutex_. Orphans are searched for only when the address seems full: at the limit
// with two orphans among its entries, the count falls by two and the answer is false.
bool Partials::at_limit(const std::string& remote_address) {
    auto held = per_address_.find(remote_address);
    if (held == per_address_.end() || held->second < max_unfinished_transfers_per_address) return false;
    // entries of a node state that is gone (in tests, one state after another) hold nothing
    std::erase_if(entries_, [&](const auto& item) {
        const bool gone = item.second.owner.remote_address == remote_address && orphan(item.second);
        if (gone) --held->second;
        return gone;
    });
    const bool full = held->second >= max_unfinished_transfers_per_address;
    // This comes after `full` is worked out, because erasing invalidates `held`.
    if (held->second == 0) per_address_.erase(held);
    return full;
}

// The caller holds mutex_ and calls this before erasing the entry, since the address passed by
// reference is usually the entry's own. Counters that reach zero are erased, so the map does not
// grow with every address ever seen.
void Partials::forget(const std::string& remote_address) {
    const auto held = per_address_.find(remote_address);
    if (held != per_address_.end() && --held->second == 0) per_address_.erase(held);
}

Partials& partials() {
    static auto* owner = new Partials; // never destroyed: a handler may finish a chunk during exit
    return *owner;
}

namespace {

// Removes what expired transfers left: their progress records (unless updated since). The partial files
// stay for resuming; they have a life of their own (partial_file_lifetime_secs).
void clear_expired(const std::vector<Expired>& expired) {
    for (const auto& gone : expired) {
        make_durable(gone.partial, true); // no chunk can claim an expiring file
        // A node state that is gone has no record left to remove. The added second lets a record
        // stamped with the last chunk's own time count as older.
        if (auto state = gone.state.lock())
            state->remove_transfer_if_older(gone.record_id, gone.last_chunk + 1);
    }
}

asio::awaitable<void> sweep_idle_transfers() {
    // Lowers the running flag however the coroutine ends, by a timer error or an exception too.
    // Otherwise sweeper_wanted() would go on answering false and idle transfers would no longer
    // expire.
    struct Running {
        bool done = false;
        ~Running() {
            if (!done) partials().sweeper_gone();
        }
    } running;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(idle_sweep_period);
        const auto [error] = co_await timer.async_wait(util::use_tuple);
        if (error) co_return;
        auto expired = partials().take_expired(models::unix_now());
        if (!expired.empty()) {
            // Capturing by reference works because the coroutine, and `expired` in its frame, wait
            // until the job is done. The claims are forgotten only after that, so no chunk can
            // write while the files are made durable.
            auto job = [&expired] { clear_expired(expired); };
            co_await util::run_blocking(std::move(job));
            partials().forget_expired(expired);
        }
        if (!partials().keep_sweeping()) {
            running.done = true; // keep_sweeping has marked it stopped
            co_return;
        }
    }
}

} // namespace

namespace {

// The id is taken by value and the state as a shared pointer because both must outlast the caller
// during the wait.
asio::awaitable<void> remove_record_unless_taken_up(std::shared_ptr<models::AppState> state, std::string id,
                                                    std::uint64_t updated_at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, models::finished_transfer_lifetime);
    const auto [error] = co_await timer.async_wait(util::use_tuple);
    // A record updated since the transfer ended has been taken up again and stays.
    if (!error) state->remove_transfer_if_older(id, updated_at + 1);
}

} // namespace

void end_incoming_record(models::AppState& state, const asio::any_io_executor& executor,
                         models::TransferProgress record) {
    // Both values are read before the record is moved away on the way into the state.
    const std::string id = record.id;
    const std::uint64_t updated_at = record.updated_at;
    state.upsert_transfer(std::move(record));
    // a state that nobody shares (some in-process tests) has nothing to wait for
    auto self = state.weak_from_this().lock();
    if (!self) return;
    auto task = remove_record_unless_taken_up(self, id, updated_at);
    asio::co_spawn(executor, std::move(task), models::log_escaped("удаление записи передачи", self));
}

// May be called for every transfer: while a sweeper runs, the call does nothing.
void watch_idle_transfers(const asio::any_io_executor& executor, std::weak_ptr<models::AppState> state) {
    if (!partials().sweeper_wanted()) return;
    auto sweeper = sweep_idle_transfers();
    asio::co_spawn(executor, std::move(sweeper),
                   models::log_escaped("снятие простаивающих передач", std::move(state)));
}

// The sweeper's three steps done at once on the calling thread, blocking on file work; returns how
// many transfers expired.
std::size_t expire_idle_incoming_transfers(std::uint64_t now) {
    auto expired = partials().take_expired(now);
    clear_expired(expired);
    partials().forget_expired(expired);
    return expired.size();
}

std::size_t unfinished_incoming_transfers_from(const std::string& remote_address) {
    return partials().unfinished_from(remote_address);
}

// ---- Settling and sweeping ------------------------------------------------------------------------------

namespace {

// Carries the hash state over the file's bytes [state.bytes_hashed(), to); false when the file ends first.
bool hash_file_range(int fd, ResumableSha256& state, std::uint64_t to) {
    std::string piece(read_back_piece, '\0');
    for (std::uint64_t at = state.bytes_hashed(); at < to;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), to - at));
        // pread takes its own offset, so the descriptor's position does not matter. A short read
        // is normal: the loop goes on from where it ended.
        const auto got = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        // The state may already be part of the way along here, so callers work on a copy and
        // discard it on failure.
        if (got <= 0) return false;
        state.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The hash state of `from` carried over the file's bytes [from.bytes_hashed(), to): equal to `expected`
// when the file really holds the bytes that state was computed over.
bool reads_back_to(int fd, ResumableSha256 from, std::uint64_t to, const ResumableSha256& expected) {
    return hash_file_range(fd, from, to) && from.serialise() == expected.serialise();
}

// The record's digest state carried to `upto` from the open file; false when the file ends first.
bool digest_from(int fd, PartialRecord& record, std::uint64_t upto) {
    // A hash can only go forward. With a digest state at 64 MiB, a digest of 96 MiB reads just the
    // last 32; one of 48 MiB has to start from the first byte.
    ResumableSha256 state =
        record.digest && record.digest->bytes_hashed() <= upto ? *record.digest : ResumableSha256();
    if (!hash_file_range(fd, state, upto)) return false;
    record.digest = state;
    return true;
}

void remove_partial(const std::string& partial) {
    ::unlink(partial.c_str());
    ::unlink(record_path_for(partial).c_str());
}

} // namespace

// Brings file and record into agreement: on success the flushed bytes, the acknowledged bytes and
// the file's length are equal, and that is where the sender can go on. With 32 MiB flushed, 40
// acknowledged and 41 in the file, it keeps 40; if the file holds only 36, it goes back to 32. The
// caller must hold the file by hold_for_settling(), as a chunk written meanwhile could be cut off.
// nullopt means that nothing can be resumed. Blocking.
std::optional<PartialRecord> settle_partial(const std::string& partial) {
    const std::string record_path = record_path_for(partial);
    struct stat info {};
    // lstat does not follow a symbolic link, so a link under a partial file's name is left alone.
    if (::lstat(partial.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto held = static_cast<std::uint64_t>(info.st_size);
    // a first chunk that never got a byte in leaves nothing worth keeping
    if (held == 0) {
        remove_partial(partial);
        return std::nullopt;
    }
    // a record of another boot comes with its acknowledged bytes dropped already
    auto record = load_partial_record(record_path);
    if (!record) return std::nullopt;
    const int fd = ::open(partial.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    bool rewrite = record->moved_to_this_boot;
    // Acknowledged bytes not yet flushed are kept when they are really there (a killed node's page cache
    // still wrote them: in this boot they are; a hashed record's must read back to its state), and made
    // durable before the record claims them.
    if (record->acked > record->bytes && held >= record->acked &&
        (!record->hashed() || reads_back_to(fd, record->hash, record->acked, record->acked_hash)) &&
        chunk_file_layer().data_sync(fd) == 0) {
        record->bytes = record->acked;
        record->hash = record->acked_hash;
        rewrite = true;
    }
    // The acknowledged bytes could not be confirmed or flushed, so the record falls back to its
    // flushed point.
    if (record->acked != record->bytes) {
        record->acked = record->bytes;
        record->acked_hash = record->hash;
        rewrite = true;
    }
    if (held < record->bytes) {
        // shorter than what its record claims: the record is of other bytes
        ::close(fd);
        ::unlink(record_path.c_str());
        return std::nullopt;
    }
    // Bytes past the record's point, such as those of a chunk broken off while being written, are
    // cut so that the next chunk appends at the file's end.
    const bool cut = held > record->bytes && ::ftruncate(fd, static_cast<off_t>(record->bytes)) == 0;
    ::close(fd);
    if (held > record->bytes && !cut) return std::nullopt;
    // This can happen to a file with data in it: when nothing was flushed and the acknowledged
    // bytes could not be kept, no byte is left to resume from.
    if (record->bytes == 0) {
        remove_partial(partial);
        return std::nullopt;
    }
    // Must follow the steps above, because a hashed record takes the boot only when all its
    // acknowledged bytes are flushed.
    if (adopt_boot(*record)) rewrite = true;
    if (rewrite && !chunk_file_layer().write_record(record_path, *record)) {
        ::unlink(record_path.c_str());
        // Without a record that matches the file now, a later resume would rest on outdated
        // numbers.
        return std::nullopt;
    }
    return record;
}

// Tries the states already at hand before it reads the file. Reading may advance the digest in
// `record`, but only in memory; keep_offer_digest() writes it down.
std::optional<std::string> offer_digest(const std::string& partial, PartialRecord& record,
                                        std::uint64_t upto) {
    if (record.hashed()) {
        if (record.hash.bytes_hashed() == upto) return record.hash.hex_digest();
        if (record.acked_hash.bytes_hashed() == upto) return record.acked_hash.hex_digest();
    }
    if (record.digest && record.digest->bytes_hashed() == upto) return record.digest->hex_digest();
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const bool read = digest_from(fd, record, upto);
    ::close(fd);
    if (!read) return std::nullopt;
    return record.digest->hex_digest();
}

std::optional<std::string> keep_offer_digest(const std::string& partial, PartialRecord& record) {
    // Asked before offer_digest(), which may itself set the digest; the record is rewritten only
    // when the file had to be read for it.
    const bool known = record.digest && record.digest->bytes_hashed() == record.bytes;
    auto digest = offer_digest(partial, record, record.bytes);
    if (digest && !known && !record.hashed() &&
        !chunk_file_layer().write_record(record_path_for(partial), record)) {
        ::unlink(record_path_for(partial).c_str());
        return std::nullopt;
    }
    return digest;
}

// Turns acknowledged bytes into flushed ones, so that a later power loss does not cost them. No
// chunk may be written to the file meanwhile, because the record loaded here is written back
// whole. On failure before that write, the old record stays as it was.
void make_durable(const std::string& partial, bool with_digest) {
    const std::string record_path = record_path_for(partial);
    auto record = load_partial_record(record_path);
    if (!record) return;
    if (record->acked != record->bytes) {
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info {};
        // A file shorter than its acknowledged bytes cannot bear the claim; the record is left for
        // settle_partial() to judge.
        if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < record->acked) {
            ::close(fd);
            return;
        }
        const int synced = chunk_file_layer().data_sync(fd);
        ::close(fd);
        if (synced != 0) return;
        // Only after the sync: a record that claimed these bytes sooner would be wrong after a
        // power loss.
        record->bytes = record->acked;
        record->hash = record->acked_hash;
        if (!chunk_file_layer().write_record(record_path, *record)) {
            ::unlink(record_path.c_str());
            return;
        }
    }
    // the digest its resume offer will name, read while nobody waits for it
    if (with_digest && record->bytes > 0 && record->bytes < record->total)
        keep_offer_digest(partial, *record);
}

// Removes strangers' files past their day, then files untouched for too long, and last the records
// without a file. Returns how many partial files went, records not counted. Blocking.
std::size_t remove_stale_partial_files(models::AppState& state, std::uint64_t now) {
    std::size_t removed = 0;
    partial_index().ensure_loaded(media_folder, now,
                                  [&](const std::string& key) { return stranger_key(state, key); });
    // A stranger's partial file lives a day from its first chunk, however often it is added to: a live
    // transfer does not keep it past its day (a refused chunk a minute would), a chunk being written does.
    for (const auto& partial : partial_index().expired_strangers(now)) {
        // A file being written or settled is passed over and met again in the next sweep.
        if (!partials().hold_for_settling(partial)) continue;
        // A file that is already gone counts as removed, so that its index entry and claim are
        // cleared as well.
        if (::unlink(partial.c_str()) == 0 || errno == ENOENT) {
            ::unlink(record_path_for(partial).c_str());
            partial_index().remove(partial);
            // The hold has kept new chunks out since before the unlink, so the claim dropped here
            // is still that of the removed file.
            if (const auto record_id = partials().drop(partial)) state.remove_transfer(*record_id);
            ++removed;
            state.add_log(util::fill(expired_stranger_log, fs::path(partial).filename().string()));
        }
        partials().end_settling(partial);
    }
    std::error_code error;
    std::vector<fs::path> found_partials;
    std::vector<fs::path> records;
    // Names are collected first and files removed afterwards, because changing a directory while
    // iterating over it may or may not show in the iteration. An error ends the listing, and what
    // was found so far is still handled.
    for (fs::directory_iterator it(media_folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(partial_file_prefix)) found_partials.push_back(it->path());
        if (name.starts_with(partial_record_prefix)) records.push_back(it->path());
    }
    const Owner nobody;
    for (const auto& path : found_partials) {
        const std::string partial = path.string();
        struct stat info {};
        if (::lstat(partial.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // a transfer that holds it (asked as nobody) keeps it, whatever its age on disk
        if (partials().use(partial, nobody, now) != PartialUse::free) continue;
        if (!partials().hold_for_settling(partial)) continue;
        settle_partial(partial);
        // The time comes from before settling, since cutting the file would renew its modification
        // time and a stale file would seem fresh.
        const auto touched = static_cast<std::uint64_t>(std::max<time_t>(info.st_mtime, 0));
        // A modification time in the future is not stale, and the check keeps the subtraction from
        // wrapping.
        const bool stale = touched <= now && now - touched >= partial_file_lifetime_secs;
        // Settling may have removed an empty file already; the second lstat keeps it from being
        // counted here.
        if (stale && ::lstat(partial.c_str(), &info) == 0 && ::unlink(partial.c_str()) == 0) {
            ::unlink(record_path_for(partial).c_str());
            partial_index().remove(partial);
            ++removed;
            // Whole days, rounded down: 200000 seconds give 2.
            state.add_log(util::fill(stale_partial_log, path.filename().string(), (now - touched) / 86400));
        }
        partials().end_settling(partial);
    }
    // records whose partial file is gone (finished elsewhere, removed by hand) are only bookkeeping
    for (const auto& path : records) {
        // Both forms of a record's name lead to the same partial file: the suffix goes, then the
        // record prefix is exchanged for that of the file.
        std::string name = path.filename().string();
        if (name.ends_with(record_suffix_new))
            name.resize(name.size() - std::string_view(record_suffix_new).size());
        const auto partial =
            path.parent_path() /
            (partial_file_prefix + name.substr(std::string_view(partial_record_prefix).size()));
        std::error_code exists_error;
        // When existence cannot be determined the record stays, as removing it would make a file
        // that is there impossible to resume.
        if (!fs::exists(partial, exists_error) && !exists_error) ::unlink(path.c_str());
    }
    return removed;
}

namespace {

// The first pass runs at once, the next ones an hour after the last has finished.
asio::awaitable<void> sweep_partial_files(std::weak_ptr<models::AppState> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            // The shared pointer lives only in this block, through the blocking job that refers to
            // it. It is released before the long wait, so the sweep does not keep the node's state
            // alive, and it ends once that state is gone.
            auto state = weak.lock();
            if (!state) co_return;
            auto job = [&state] { return remove_stale_partial_files(*state, models::unix_now()); };
            co_await util::run_blocking(std::move(job));
        }
        timer.expires_after(partial_sweep_period);
        const auto [error] = co_await timer.async_wait(util::use_tuple);
        if (error) co_return;
    }
}

} // namespace

void start_partial_file_sweep(const asio::any_io_executor& executor,
                              std::shared_ptr<models::AppState> state) {
    auto sweep = sweep_partial_files(state);
    asio::co_spawn(executor, std::move(sweep), models::log_escaped("очистка незавершённых файлов", state));
}

} // namespace tessaly::p2p
