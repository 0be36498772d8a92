// POST /p2p/media: one chunk of a file per request, written to a hidden partial file in the media folder as
// it arrives; the last one renames it to its final name and lists it as received.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/clock.hpp"
#include "models/detached.hpp"
#include "models/input.hpp"
#include "models/records.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partial_state.hpp"
#include "p2p/wire.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace tessaly::p2p {

namespace {

namespace asio = boost::asio;

constexpr const char* default_sender = "Unknown";
constexpr const char* default_filename = "file.bin";
constexpr const char* default_mime = "application/octet-stream";
constexpr const char* default_transfer_prefix = "rx_";
constexpr const char* record_prefix = "in_";
constexpr const char* partial_prefix = ".part_";
// A transfer whose last chunk is older than this no longer holds its partial file against others.
constexpr std::uint64_t owner_live_secs = 30;
constexpr const char* too_many_transfers_message =
    "Слишком много незавершённых передач с этого адреса: не больше {} одновременно";
constexpr const char* no_room_message =
    "Недостаточно места на диске: на нём должно оставаться не меньше {} байт";
// Free final names are searched up to " (max_name_suffix)".
constexpr int max_name_suffix = 10000;
constexpr const char* background_failure = "background task failed";
// A chunk is written in pieces of this size, each one while the next is read from the connection: the
// memory of one request is two of them, and what is left to write once the last byte has come is one piece.
constexpr std::size_t write_piece_size = 256 * 1024;
// Pieces kept for the next chunks once their chunk is done (2 MiB): enough for the chunks of a few deliveries
// at once; more at once allocate their own and free them.
constexpr std::size_t kept_pieces = 8;

constexpr const char* media_received_log = "Принят медиафайл '";
constexpr const char* not_continuing_message = "Чанк не продолжает файл: ожидалось смещение ";
constexpr const char* beyond_total_message = "Чанк выходит за объявленный размер файла: ";
constexpr const char* foreign_transfer_message = "Этот файл сейчас принимается в другой передаче";
constexpr const char* long_transfer_id_message = "Слишком длинный X-Transfer-Id: не больше {} байт";
constexpr auto idle_sweep_period = std::chrono::seconds(10);

struct ChunkHeaders {
    std::string sender;
    std::string filename; // cleaned
    std::string id;       // cleaned transfer id
    std::string
        transfer_key; // the id as the sender sent it: two ids that clean alike are still two transfers
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    bool total_known = true; // false: no X-Total-Size and a body of unknown length (the chunk is the file)
    std::string mime;
};

ChunkHeaders read_headers(const http::Request& request, std::optional<std::uint64_t> length,
                          std::uint64_t now) {
    ChunkHeaders h;
    h.sender = chunk_sender(request);
    h.filename = chunk_filename(request);
    const auto id = http::readable_header(request, transfer_id_header);
    h.transfer_key = id ? std::string(*id) : default_transfer_prefix + std::to_string(now);
    h.id = id ? models::sanitize_filename(*id) : h.transfer_key;
    h.offset = http::readable_header(request, offset_header)
                   .and_then(util::parse_decimal<std::uint64_t>)
                   .value_or(0);
    // without a total, the chunk is the whole file
    const auto total =
        http::readable_header(request, total_size_header).and_then(util::parse_decimal<std::uint64_t>);
    h.total = total ? *total : length.value_or(0);
    h.total_known = total || length;
    const auto mime = http::readable_header(request, "Content-Type");
    h.mime = mime ? std::string(*mime) : std::string(default_mime);
    return h;
}

// Who a partial file belongs to while its transfer runs, so that two transfers never mix data in one file.
struct Owner {
    std::string remote_address;
    std::string sender;
    std::string certificate; // the client certificate's fingerprint, "" without one
    std::string transfer;
    bool operator==(const Owner&) const = default;
};

enum class ClaimResult { refused, too_many, fresh, continued };

// What an idle transfer leaves behind once it expires.
struct Expired {
    std::string partial;
    std::string record_id;
    std::uint64_t last_chunk = 0;
    std::weak_ptr<models::AppState> state;
};

// The unfinished incoming transfers, by partial file: who owns each, how many each remote address holds,
// and which have gone idle. An entry lives from its first chunk to its last, or until it has been idle for
// incoming_transfer_idle_secs.
class PartialOwners {
  public:
    ClaimResult claim(const std::string& partial, const Owner& owner, std::uint64_t now,
                      const std::string& record_id, std::weak_ptr<models::AppState> state) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(partial);
        if (found != entries_.end() && orphan(found->second)) {
            forget(found->second.owner.remote_address);
            entries_.erase(found);
            found = entries_.end();
        }
        if (found != entries_.end()) {
            Entry& entry = found->second;
            // one chunk of a file at a time: the sender waits for each answer
            if (entry.expiring || entry.in_flight > 0) return ClaimResult::refused;
            if (entry.owner == owner) {
                ++entry.in_flight;
                entry.last_chunk = now;
                return ClaimResult::continued;
            }
            const bool live = now < entry.last_chunk || now - entry.last_chunk < owner_live_secs;
            if (live) return ClaimResult::refused;
            if (entry.owner.remote_address != owner.remote_address && at_limit(owner.remote_address))
                return ClaimResult::too_many;
            forget(entry.owner.remote_address);
            ++per_address_[owner.remote_address];
            entry = Entry{owner, now, 1, false, record_id, std::move(state)};
            return ClaimResult::fresh;
        }
        if (at_limit(owner.remote_address)) return ClaimResult::too_many;
        entries_.emplace(partial, Entry{owner, now, 1, false, record_id, std::move(state)});
        ++per_address_[owner.remote_address];
        return ClaimResult::fresh;
    }

    // The end of one chunk request of the owner, whatever its outcome.
    void finish(const std::string& partial, const Owner& owner, std::uint64_t now) {
        std::lock_guard lock(mutex_);
        const auto entry = entries_.find(partial);
        if (entry == entries_.end() || !(entry->second.owner == owner)) return;
        if (entry->second.in_flight > 0) --entry->second.in_flight;
        entry->second.last_chunk = std::max(entry->second.last_chunk, now);
    }

    void release(const std::string& partial, const Owner& owner) {
        std::lock_guard lock(mutex_);
        const auto entry = entries_.find(partial);
        if (entry != entries_.end() && entry->second.owner == owner) {
            forget(entry->second.owner.remote_address);
            entries_.erase(entry);
        }
    }

    // Marks the entries idle since before now - incoming_transfer_idle_secs as expiring (no chunk can claim
    // their file until forget_expired) and hands them out.
    std::vector<Expired> take_expired(std::uint64_t now) {
        std::vector<Expired> expired;
        std::lock_guard lock(mutex_);
        for (auto& [partial, entry] : entries_) {
            if (entry.expiring || entry.in_flight > 0 || now < entry.last_chunk ||
                now - entry.last_chunk < incoming_transfer_idle_secs)
                continue;
            entry.expiring = true;
            expired.push_back(Expired{partial, entry.record_id, entry.last_chunk, entry.state});
        }
        return expired;
    }

    void forget_expired(const std::vector<Expired>& expired) {
        std::lock_guard lock(mutex_);
        for (const auto& gone : expired) {
            const auto entry = entries_.find(gone.partial);
            if (entry == entries_.end() || !entry->second.expiring) continue;
            forget(entry->second.owner.remote_address);
            entries_.erase(entry);
        }
    }

    // True when the caller is to start the sweeper: one runs while any entry exists.
    bool sweeper_wanted() {
        std::lock_guard lock(mutex_);
        if (sweeper_running_) return false;
        sweeper_running_ = true;
        return true;
    }
    // False, and the sweeper ends, once nothing is left to watch.
    bool keep_sweeping() {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) sweeper_running_ = false;
        return sweeper_running_;
    }
    void sweeper_gone() {
        std::lock_guard lock(mutex_);
        sweeper_running_ = false;
    }

    std::size_t unfinished_from(const std::string& remote_address) {
        std::lock_guard lock(mutex_);
        const auto held = per_address_.find(remote_address);
        return held == per_address_.end() ? 0 : held->second;
    }

    PartialUse use(const std::string& partial, const Owner& asker, std::uint64_t now) {
        std::lock_guard lock(mutex_);
        const auto entry = entries_.find(partial);
        if (entry == entries_.end() || entry->second.expiring) return PartialUse::free;
        if (entry->second.in_flight > 0) return PartialUse::writing;
        const bool live = now < entry->second.last_chunk || now - entry->second.last_chunk < owner_live_secs;
        return live && !(entry->second.owner == asker) ? PartialUse::held_by_other : PartialUse::free;
    }

  private:
    struct Entry {
        Owner owner;
        std::uint64_t last_chunk = 0;
        unsigned in_flight = 0; // chunk requests under way
        bool expiring = false;
        std::string record_id;
        std::weak_ptr<models::AppState> state;
    };

    static bool orphan(const Entry& entry) { return entry.in_flight == 0 && entry.state.expired(); }

    bool at_limit(const std::string& remote_address) {
        auto held = per_address_.find(remote_address);
        if (held == per_address_.end() || held->second < max_unfinished_transfers_per_address) return false;
        // entries of a node state that is gone (in tests, one state after another) hold nothing
        std::erase_if(entries_, [&](const auto& item) {
            const bool gone = item.second.owner.remote_address == remote_address && orphan(item.second);
            if (gone) --held->second;
            return gone;
        });
        const bool full = held->second >= max_unfinished_transfers_per_address;
        if (held->second == 0) per_address_.erase(held);
        return full;
    }
    void forget(const std::string& remote_address) {
        const auto held = per_address_.find(remote_address);
        if (held != per_address_.end() && --held->second == 0) per_address_.erase(held);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, std::size_t> per_address_;
    bool sweeper_running_ = false;
};

PartialOwners& partial_owners() {
    static PartialOwners owners;
    return owners;
}

// Holds one chunk request's claim: whatever way the request ends, the transfer is no longer in flight.
struct ChunkInFlight {
    const std::string& partial;
    const Owner& owner;
    ~ChunkInFlight() { partial_owners().finish(partial, owner, models::unix_now()); }
};

// Bytes that chunk requests are about to write: the free-space check counts them as taken already, so
// that requests at the same time cannot all pass it and together dig into the reserve.
class PendingWrites {
  public:
    bool reserve(std::uint64_t bytes, std::uint64_t available, std::uint64_t keep_free) {
        std::lock_guard lock(mutex_);
        if (available < keep_free || available - keep_free < pending_ ||
            available - keep_free - pending_ < bytes)
            return false;
        pending_ += bytes;
        return true;
    }
    void release(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        pending_ -= std::min(pending_, bytes);
    }

  private:
    std::mutex mutex_;
    std::uint64_t pending_ = 0;
};

PendingWrites& pending_writes() {
    static PendingWrites pending;
    return pending;
}

struct PendingRelease {
    std::uint64_t bytes = 0;
    ~PendingRelease() {
        if (bytes != 0) pending_writes().release(bytes);
    }
};

struct Conflict {
    std::uint64_t expected_offset;
};
struct OsError {
    std::string description;
    std::uint64_t bytes_held; // what the partial file holds after the failure
};
struct NoRoom {
    std::uint64_t reserve;
};
using ChunkFailure = std::variant<Conflict, OsError>;
using PreWriteFailure = std::variant<Conflict, NoRoom, OsError>;

std::string os_description(int code) {
    return std::system_category().message(code);
}

// Writes data at the offset, whole; 0 or the error number.
int write_at(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const auto written = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return 0;
}

// Opens the partial file for a chunk at offset: 0 starts it afresh; any other offset must be exactly where
// the file ends now.
std::expected<int, ChunkFailure> open_partial(const std::string& partial, std::uint64_t offset) {
    std::error_code folder_error;
    std::filesystem::create_directories(media_folder, folder_error);
    if (folder_error) return std::unexpected(OsError{folder_error.message(), offset});

    if (offset == 0) {
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(OsError{os_description(errno), offset});
        return fd;
    }
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::unexpected(Conflict{0});
        return std::unexpected(OsError{os_description(errno), offset});
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(OsError{os_description(code), offset});
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (length != offset) {
        ::close(fd);
        return std::unexpected(Conflict{length});
    }
    return fd;
}

// The partial file of one chunk while it is written; whatever way the chunk ends short, the file is cut
// back to where the chunk began, so that nothing half-written is counted and the sender can send the chunk
// again at the same offset.
class ChunkFile {
  public:
    ChunkFile(int fd, std::uint64_t offset) : fd_(fd), offset_(offset) {}
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;
    ~ChunkFile() {
        if (fd_ < 0) return;
        [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(offset_));
        ::close(fd_);
    }
    int fd() const { return fd_; }
    std::uint64_t offset() const { return offset_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
    std::uint64_t offset_;
};

// The checks before a chunk is written, so that a refused chunk changes nothing on disk: the file system
// must keep its reserve after the chunk, and a chunk at offset 0 may start the partial file afresh only
// when no live transfer has put bytes into it (restart_allowed false).
std::expected<void, PreWriteFailure> check_before_write(const std::string& partial, std::uint64_t offset,
                                                        std::uint64_t incoming, bool restart_allowed,
                                                        PendingRelease& pending) {
    std::error_code folder_error;
    std::filesystem::create_directories(media_folder, folder_error);
    if (folder_error) return std::unexpected(OsError{folder_error.message(), offset});

    if (offset == 0 && !restart_allowed) {
        struct stat info {};
        if (::stat(partial.c_str(), &info) == 0 && info.st_size > 0)
            return std::unexpected(Conflict{static_cast<std::uint64_t>(info.st_size)});
    }
    // A chunk that does not continue the file is refused as such before the room is looked at: a refusal
    // for room shows the chunk's offset as the bytes held.
    if (offset > 0) {
        struct stat info {};
        const std::uint64_t held =
            ::stat(partial.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
        if (held != offset) return std::unexpected(Conflict{held});
    }

    struct statvfs space {};
    if (::statvfs(media_folder, &space) != 0) return std::unexpected(OsError{os_description(errno), offset});
    const std::uint64_t unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
    const std::uint64_t size = static_cast<std::uint64_t>(space.f_blocks) * unit;
    const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * unit;
    const std::uint64_t keep_free = disk_reserve_bytes(size);
    if (!pending_writes().reserve(incoming, available, keep_free)) return std::unexpected(NoRoom{keep_free});
    pending.bytes = incoming;
    return {};
}

// Removes what expired transfers left: their progress records (unless updated since). The partial files
// stay for resuming; they have a life of their own (partial_file_lifetime_secs).
void clear_expired(const std::vector<Expired>& expired) {
    for (const auto& gone : expired) {
        if (auto state = gone.state.lock())
            state->remove_transfer_if_older(gone.record_id, gone.last_chunk + 1);
    }
}

asio::awaitable<void> sweep_idle_transfers() {
    struct Running {
        bool done = false;
        ~Running() {
            if (!done) partial_owners().sweeper_gone();
        }
    } running;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(idle_sweep_period);
        const auto [error] = co_await timer.async_wait(util::use_tuple);
        if (error) co_return;
        auto expired = partial_owners().take_expired(models::unix_now());
        if (!expired.empty()) {
            auto job = [&expired] { clear_expired(expired); };
            co_await util::run_blocking(std::move(job));
            partial_owners().forget_expired(expired);
        }
        if (!partial_owners().keep_sweeping()) {
            running.done = true; // keep_sweeping has marked it stopped
            co_return;
        }
    }
}

struct FinalFile {
    std::string name;
    std::string saved_path;
};

// "{secs}_{stem} (n){ext}" for the n-th try, n from 2.
std::string numbered_name(const std::string& base, int n) {
    if (n == 1) return base;
    const auto dot = base.rfind('.');
    const auto underscore = base.find('_');
    // The extension is that of the file name, never a dot in the time prefix.
    if (dot == std::string::npos || dot <= underscore + 1) return base + " (" + std::to_string(n) + ")";
    return base.substr(0, dot) + " (" + std::to_string(n) + ")" + base.substr(dot);
}

enum class Move { moved, taken, failed };

// A file system without no-replace renames and without hard links: the check and the rename happen under one
// lock, so no two completions of this node can meet in one name.
Move move_checked(const std::string& partial, const std::string& path, int& code) {
    static std::mutex completions;
    std::lock_guard lock(completions);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return Move::taken;
    if (errno != ENOENT) return code = errno, Move::failed;
    if (::rename(partial.c_str(), path.c_str()) != 0) return code = errno, Move::failed;
    return Move::moved;
}

// Android's C library has renameat2 from Android 11 on only, and an older Android's system call filter may
// end a process that calls it: there the hard link below takes its place.
int rename_no_replace(const char* from, const char* to) {
#if defined(__ANDROID__) && __ANDROID_API__ < 30
    (void)from, (void)to;
    errno = ENOSYS;
    return -1;
#else
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#endif
}

// Moves the partial file to a final name that no other file holds; taking the name and moving are one step,
// so two completions can never end up in one file.
Move move_no_replace(const std::string& partial, const std::string& path, int& code) {
    if (rename_no_replace(partial.c_str(), path.c_str()) == 0) return Move::moved;
    code = errno;
    if (code == EEXIST) return Move::taken;
    if (code != EINVAL && code != ENOSYS) return Move::failed;
    // No no-replace renames here: a hard link fails just as atomically on a taken name.
    if (::link(partial.c_str(), path.c_str()) == 0) {
        ::unlink(partial.c_str());
        return Move::moved;
    }
    code = errno;
    if (code == EEXIST) return Move::taken;
    // EACCES: Android's SELinux policy refuses apps hard links in some folders
    if (code != EPERM && code != EACCES && code != ENOSYS && code != EOPNOTSUPP) return Move::failed;
    return move_checked(partial, path, code);
}

std::expected<FinalFile, std::string> finish_file(const std::string& partial, const std::string& base) {
    const std::filesystem::path folder(media_folder);
    for (int n = 1; n <= max_name_suffix; ++n) {
        const std::string name = numbered_name(base, n);
        const std::string path = (folder / name).string();
        int code = 0;
        const Move move = move_no_replace(partial, path, code);
        if (move == Move::taken) continue;
        if (move == Move::failed) return std::unexpected(os_description(code));
        std::error_code resolve_error;
        const auto resolved = std::filesystem::canonical(path, resolve_error);
        return FinalFile{name, resolve_error ? path : resolved.string()};
    }
    return std::unexpected(os_description(EEXIST));
}

models::TransferProgress progress_record(const std::string& record_id, const ChunkHeaders& h,
                                         std::uint64_t transferred, std::uint64_t now) {
    models::TransferProgress record;
    record.id = record_id;
    record.filename = h.filename;
    record.peer_name = h.sender;
    record.direction = models::direction_in;
    record.transferred_bytes = transferred;
    record.total_bytes = h.total;
    record.percent = models::transfer_percent(transferred, h.total);
    record.done = false;
    record.updated_at = now;
    return record;
}

// A failed file operation: the record shows it, and the sender gets the system's description.
http::Response fail(models::AppState& state, const std::string& record_id, const ChunkHeaders& h,
                    std::uint64_t bytes_held, const std::string& description) {
    auto record = progress_record(record_id, h, bytes_held, models::unix_now());
    record.error = description;
    state.upsert_transfer(std::move(record));
    return http::text(500, description);
}

} // namespace

std::uint64_t disk_reserve_bytes(std::uint64_t file_system_bytes) {
    return std::min(max_disk_reserve_bytes, file_system_bytes / disk_reserve_fraction);
}

std::size_t expire_idle_incoming_transfers(std::uint64_t now) {
    auto expired = partial_owners().take_expired(now);
    clear_expired(expired);
    partial_owners().forget_expired(expired);
    return expired.size();
}

std::size_t unfinished_incoming_transfers_from(const std::string& remote_address) {
    return partial_owners().unfinished_from(remote_address);
}

namespace {

// Every check that can be answered from the headers alone, before a byte of the chunk is written.
std::optional<http::Response> check_headers(const ChunkHeaders& h, std::optional<std::uint64_t> length) {
    if (auto refusal = long_transfer_id_refusal(h.id)) return refusal;
    if (h.offset > h.total || (length && *length > h.total - h.offset))
        return http::text(409, beyond_total_message + std::to_string(h.offset) + " + " +
                                   std::to_string(length.value_or(0)) + " > " + std::to_string(h.total));
    return std::nullopt;
}

// Piece buffers outlive their chunk. A freed 256 KiB block went back to the kernel at once (mapped apart, or
// trimmed from the top of its thread's heap), so every chunk faulted its pieces in again, zeroed page by
// page: a tenth of the receiving node's time, more than the copy into them.
class PiecePool {
  public:
    std::unique_ptr<char[]> take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto data = std::move(free_.back());
                free_.pop_back();
                return data;
            }
        }
        return std::unique_ptr<char[]>(new char[write_piece_size]);
    }

    // A piece beyond the kept ones is freed when the parameter goes, after the lock.
    void give(std::unique_ptr<char[]> data) {
        std::lock_guard lock(mutex_);
        if (free_.size() < kept_pieces) free_.push_back(std::move(data));
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> free_;
};

PiecePool& piece_pool() {
    static auto* pool = new PiecePool; // never destroyed: a handler may give a piece back during exit
    return *pool;
}

// One piece of a chunk on its way to the file.
struct Piece {
    std::unique_ptr<char[]> data = piece_pool().take();
    std::size_t size = 0;

    Piece() = default;
    Piece(Piece&&) = default;
    Piece& operator=(Piece&& other) noexcept {
        if (this != &other) {
            if (data) piece_pool().give(std::move(data));
            data = std::move(other.data);
            size = other.size;
        }
        return *this;
    }
    ~Piece() {
        if (data) piece_pool().give(std::move(data));
    }
    std::string_view view() const { return {data.get(), size}; }
};

// How reading a piece ended.
struct Filled {
    std::optional<std::string> broken; // the body broke off: why
    bool beyond = false;               // more bytes than the declared total leaves
    bool ended = false;                // the body is complete
};

struct Written {
    int code = 0;        // of the write, or of the close after it
    bool closed = false; // the file is closed (the write went through)
};

// Cuts a chunk that ended short back to its offset, on the blocking pool.
asio::awaitable<void> abandon(std::optional<ChunkFile>& file) {
    const int fd = file->release();
    const std::uint64_t offset = file->offset();
    file.reset();
    auto cut_job = [fd, offset] {
        [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(offset));
        ::close(fd);
    };
    co_await util::run_blocking(std::move(cut_job));
}

} // namespace

asio::awaitable<http::Response> p2p_receive_media(models::AppState& state, const http::Request& request) {
    const auto length = http::declared_length(request);
    ChunkHeaders h = read_headers(request, length, models::unix_now());
    // A presented certificate is the sender, shown by the name we know it by; in the strict mode nothing
    // else is taken.
    if (!request.client_fingerprint.empty()) {
        const auto known = state.note_client_certificate(request.client_fingerprint);
        if (state.trusted_only && !known.verified) {
            state.note_refused(request.client_fingerprint, models::refused_file, request.remote_address);
            co_return http::empty(403);
        }
        if (known.listed) h.sender = known.name;
    } else if (state.trusted_only) {
        co_return http::empty(403);
    }
    const std::string record_id = record_prefix + h.id;
    const std::string partial =
        (std::filesystem::path(media_folder) / (partial_prefix + h.id + "_" + h.filename)).string();

    if (auto refusal = check_headers(h, length)) co_return std::move(*refusal);

    // A certified sender is known by its certificate: a rename during the transfer does not make it another.
    const Owner owner{request.remote_address, request.client_fingerprint.empty() ? h.sender : std::string(),
                      request.client_fingerprint, h.transfer_key};
    const auto claim =
        partial_owners().claim(partial, owner, models::unix_now(), record_id, state.weak_from_this());
    if (claim == ClaimResult::refused) co_return http::text(409, foreign_transfer_message);
    if (claim == ClaimResult::too_many)
        co_return http::text(429,
                             util::fill(too_many_transfers_message, max_unfinished_transfers_per_address));
    const ChunkInFlight in_flight{partial, owner};
    if (partial_owners().sweeper_wanted()) {
        const auto executor = co_await asio::this_coro::executor;
        auto sweeper = sweep_idle_transfers();
        asio::co_spawn(executor, std::move(sweeper),
                       models::log_escaped("снятие простаивающих передач", state.weak_from_this()));
    }

    // Jobs are named locals: g++ 12 mishandles temporaries that live across a co_await.
    PendingRelease pending;
    // the bytes to come: the declared length, else at most what the total leaves
    const std::uint64_t incoming = length.value_or(h.total_known ? h.total - h.offset : 0);
    // The checks and the opening of the partial file are one trip to the blocking pool.
    // The hash state for resuming, which follows every appended byte, is loaded in the same trip.
    struct Opened {
        std::expected<void, PreWriteFailure> checked;
        std::expected<int, ChunkFailure> opened = std::unexpected(ChunkFailure{});
        ChunkHash hash;
    };
    auto check_job = [&partial, &pending, &h, key = sender_key(request, h.sender), incoming,
                      restart_allowed = claim == ClaimResult::fresh] {
        Opened result{check_before_write(partial, h.offset, incoming, restart_allowed, pending)};
        if (result.checked) result.opened = open_partial(partial, h.offset);
        if (result.opened)
            result.hash = ChunkHash::begin(partial, h.offset, key, h.transfer_key, h.filename, h.total);
        return result;
    };
    Opened prepared;
    try {
        prepared = co_await util::run_blocking(std::move(check_job));
    } catch (const std::exception&) {
        prepared.checked = std::unexpected(OsError{background_failure, h.offset});
    }
    const auto& checked = prepared.checked;
    if (!checked) {
        if (claim == ClaimResult::fresh) partial_owners().release(partial, owner);
        if (const auto* conflict = std::get_if<Conflict>(&checked.error()))
            co_return http::text(409, not_continuing_message + std::to_string(conflict->expected_offset));
        if (const auto* no_room = std::get_if<NoRoom>(&checked.error())) {
            std::string message = util::fill(no_room_message, no_room->reserve);
            // a running transfer shows why it stopped (a refused first one leaves nothing to show)
            if (claim == ClaimResult::continued) {
                auto record = progress_record(record_id, h, h.offset, models::unix_now());
                record.error = message;
                state.upsert_transfer(std::move(record));
            }
            co_return http::text(507, std::move(message));
        }
        const auto& failure = std::get<OsError>(checked.error());
        co_return fail(state, record_id, h, failure.bytes_held, failure.description);
    }
    const auto& opened = prepared.opened;
    if (!opened) {
        if (const auto* conflict = std::get_if<Conflict>(&opened.error())) {
            if (claim == ClaimResult::fresh) partial_owners().release(partial, owner);
            co_return http::text(409, not_continuing_message + std::to_string(conflict->expected_offset));
        }
        const auto& failure = std::get<OsError>(opened.error());
        co_return fail(state, record_id, h, failure.bytes_held, failure.description);
    }

    ChunkHash& hash = prepared.hash;
    // a transfer taken up again shows from the bytes it already holds
    if (const auto resumed = take_resume_offer(partial, h.offset)) {
        auto record = progress_record(record_id, h, h.offset, models::unix_now());
        record.resumed_from = *resumed;
        state.upsert_transfer(std::move(record));
    }

    // The chunk goes to the file piece by piece as it arrives: while one piece is written and hashed on the
    // blocking pool, the next one is read from the connection.
    const auto body = http::body_source_of(request);
    std::optional<ChunkFile> file;
    file.emplace(*opened, h.offset);
    std::uint64_t received = 0; // bytes of the chunk written to the file
    std::uint64_t arrived = 0;  // bytes of the chunk taken from the connection
    Piece filling, writing;

    // Reads into the piece until it is full or the body is complete.
    auto fill = [&](Piece& piece) -> asio::awaitable<Filled> {
        Filled filled;
        while (piece.size < write_piece_size) {
            auto got = co_await body->read_into(piece.data.get() + piece.size, write_piece_size - piece.size);
            if (!got) {
                filled.broken = std::move(got.error().description);
                co_return filled;
            }
            arrived += *got;
            if (!h.total_known) h.total = h.offset + arrived;
            if (arrived > h.total - h.offset) {
                filled.beyond = true;
                co_return filled;
            }
            piece.size += *got;
            if (*got == 0 || body->complete()) {
                filled.ended = true;
                co_return filled;
            }
        }
        co_return filled;
    };
    // Writes a piece at its place; the last one also closes the file and, unless the chunk completes the
    // file, saves the hash state, in the same trip to the pool.
    auto write = [&](const Piece& piece, bool last) -> asio::awaitable<Written> {
        const bool commit = last && h.offset + received + piece.size < h.total;
        auto write_job = [fd = file->fd(), bytes = piece.view(), at = h.offset + received, last, commit,
                          &hash, &partial] {
            Written result{write_at(fd, bytes, at), false};
            if (result.code == 0) hash.append(bytes);
            if (result.code != 0 || !last) return result;
            result.closed = true;
            result.code = ::close(fd) == 0 ? 0 : errno;
            if (result.code == 0 && commit) hash.commit(partial);
            return result;
        };
        co_return co_await util::run_blocking(std::move(write_job));
    };

    using namespace asio::experimental::awaitable_operators;
    Filled filled;
    bool threw = false;
    try {
        filled = co_await fill(filling);
        while (!filled.broken && !filled.beyond && !filled.ended) {
            std::swap(filling, writing);
            filling.size = 0;
            // named first: g++ 12 and temporaries inside co_await
            auto storing = write(writing, false);
            auto reading = fill(filling);
            auto [written, next] = co_await (std::move(storing) && std::move(reading));
            if (written.code != 0) {
                co_await abandon(file);
                co_return fail(state, record_id, h, h.offset, os_description(written.code));
            }
            received += writing.size;
            filled = std::move(next);
        }
    } catch (const std::exception&) {
        threw = true;
    }
    if (threw) {
        co_await abandon(file);
        co_return fail(state, record_id, h, h.offset, os_description(EIO));
    }
    if (filled.broken) {
        co_await abandon(file); // the chunk did not arrive whole
        co_return http::text(400, *filled.broken);
    }
    if (filled.beyond) {
        co_await abandon(file);
        co_return http::text(409, beyond_total_message + std::to_string(h.offset) + " + " +
                                      std::to_string(arrived) + " > " + std::to_string(h.total));
    }
    Written written;
    try {
        written = co_await write(filling, true);
    } catch (const std::exception&) {
        written.code = EIO;
    }
    if (written.closed) {
        file->release();
        file.reset();
        received += filling.size;
        if (written.code != 0)
            co_return fail(state, record_id, h, h.offset + received, os_description(written.code));
    } else {
        co_await abandon(file);
        co_return fail(state, record_id, h, h.offset, os_description(written.code));
    }

    const std::uint64_t transferred = h.offset + received;
    if (transferred < h.total) {
        state.upsert_transfer(progress_record(record_id, h, transferred, models::unix_now()));
        co_return http::empty(200);
    }

    const std::uint64_t secs = models::unix_now();
    const std::string final_base = std::to_string(secs) + "_" + h.filename;
    auto finish_job = [&partial, &final_base] { return finish_file(partial, final_base); };
    std::expected<FinalFile, std::string> finished;
    try {
        finished = co_await util::run_blocking(std::move(finish_job));
    } catch (const std::exception&) {
        finished = std::unexpected(std::string(background_failure));
    }
    if (!finished) co_return fail(state, record_id, h, transferred, finished.error());
    auto forget_job = [&partial] { ::unlink(record_path_for(partial).c_str()); };
    co_await util::run_blocking(std::move(forget_job));
    partial_owners().release(partial, owner);

    auto record = progress_record(record_id, h, transferred, secs);
    record.done = true;
    state.upsert_transfer(std::move(record));

    state.add_log(media_received_log + finished->name + "' (" + std::to_string(h.total) + " байт) от '" +
                  h.sender + "'");
    models::MediaItem item{h.sender, finished->name, finished->saved_path, h.mime, h.total, secs};
    if (state.saved) {
        // the index keeps the sender and type of the file for the list after a restart
        auto index_job = [saved = state.saved, item] { return saved->record_received(item); };
        if (auto indexed = co_await util::run_blocking(std::move(index_job)); !indexed)
            state.add_log("Не удалось записать индекс принятых файлов: " + indexed.error());
    }
    state.add_media(std::move(item));

    // The progress bar stays a moment after completion, then the record goes.
    state.remove_transfer_later(co_await asio::this_coro::executor, record_id);
    co_return http::empty(200);
}

PartialUse partial_use(const std::string& partial, const http::Request& asker, const std::string& sender,
                       const std::string& transfer_key, std::uint64_t now) {
    // built as the chunks' owner is: a certified sender is known by its certificate
    const Owner owner{asker.remote_address, asker.client_fingerprint.empty() ? sender : std::string(),
                      asker.client_fingerprint, transfer_key};
    return partial_owners().use(partial, owner, now);
}

std::string chunk_sender(const http::Request& request) {
    const auto sender = http::readable_header(request, sender_header);
    return sender ? models::cut_name(models::url_decode(*sender)) : std::string(default_sender);
}

std::optional<http::Response> long_transfer_id_refusal(std::string_view cleaned_id) {
    if (cleaned_id.size() <= max_transfer_id_bytes) return std::nullopt;
    return http::text(400, util::fill(long_transfer_id_message, max_transfer_id_bytes));
}

std::string chunk_filename(const http::Request& request) {
    const auto filename = http::readable_header(request, filename_header);
    return models::fit_filename(
        models::sanitize_filename(filename ? *filename : std::string_view(default_filename)),
        max_stored_filename_bytes);
}

} // namespace tessaly::p2p
