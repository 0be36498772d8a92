// POST /p2p/media: one chunk of a file per request, written to a hidden partial file in the media folder as
// it arrives; the last one renames it to its final name and lists it as received.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/clock.hpp"
#include "models/detached.hpp"
#include "models/input.hpp"
#include "models/records.hpp"
#include "models/state_tasks.hpp"
#include "p2p/disk_share.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partial_index.hpp"
#include "p2p/partial_state.hpp"
#include "p2p/partials.hpp"
#include "p2p/wire.hpp"
#include "util/blocking.hpp"
#include "util/decimal.hpp"
#include "util/rate_limit.hpp"
#include "util/text.hpp"

namespace tessaly::p2p {

namespace {

namespace asio = boost::asio;

constexpr const char* default_mime = "application/octet-stream";
constexpr const char* default_transfer_prefix = "rx_";
constexpr const char* record_prefix = "in_";
constexpr const char* too_many_transfers_message =
    "Слишком много незавершённых передач с этого адреса: не больше {} одновременно";
// A running transfer that meets a full disk (something else filled it).
constexpr const char* no_room_message =
    "Недостаточно места на диске: на нём должно оставаться не меньше {} байт";
// A file that cannot fit, refused before its first byte.
constexpr const char* file_does_not_fit_message =
    "Недостаточно места на диске получателя: файлу нужно {} байт, а свободно только {} байт (ещё {} байт "
    "на диске должны оставаться свободными). Освободите место на том устройстве и отправьте файл снова";
constexpr const char* no_room_log =
    "Файл '{}' от '{}' не принят: недостаточно места на диске (нужно {} байт, свободно {} байт)";
constexpr const char* broken_off_message = "Связь с отправителем прервалась посреди чанка; принятая часть "
                                           "сохранена, повторная отправка продолжит её";
// Free final names are searched up to " (max_name_suffix)".
constexpr int max_name_suffix = 10000;
constexpr const char* background_failure = "background task failed";
// A chunk is written in pieces of this size, each one while the next is read from the connection: the
// memory of one request is two of them, and what is left to write once the last byte has come is one piece.
// A sender's chunk as one piece (one trip to the pool fewer) cost less at 200 MiB but more at 1 GiB, where
// the page cache's writeback makes the write that the overlap hides a wait.
constexpr std::size_t write_piece_size = 256 * 1024;
// Pieces kept for the next chunks once their chunk is done (2 MiB): enough for the chunks of a few deliveries
// at once; more at once allocate their own and free them.
constexpr std::size_t kept_pieces = 8;

constexpr const char* media_received_log = "Принят медиафайл '";
constexpr const char* not_continuing_message = "Чанк не продолжает файл: ожидалось смещение ";
constexpr const char* beyond_total_message = "Чанк выходит за объявленный размер файла: ";
constexpr const char* foreign_transfer_message = "Этот файл сейчас принимается в другой передаче";
constexpr const char* no_share_message =
    "Недостаточно места для файлов незаверенных устройств: их доля диска занята";
constexpr const char* too_many_files_message = "Слишком много незавершённых файлов: не больше {} от одного "
                                               "отправителя и {} от всех незаверенных устройств";
constexpr const char* too_many_completed_message =
    "Слишком много файлов с этого адреса: не больше {} в минуту";
constexpr const char* made_way_log =
    "Удалён незавершённый файл '{}' незаверенного устройства: место нужно файлу заверенного устройства";
// Files a stranger may complete per minute from one address, and all strangers together: each costs an
// inode and an entry of the received index, whatever its size.
// Chunks a sender may have written on one connection before the first is answered (told with each answer):
// the listener's HTTP/1.1 loop reads a request only after the one before it has been answered, so the rest
// wait in the connection's buffers, and the continuity rule judges each in turn.
constexpr unsigned chunks_in_flight_taken = 2;
constexpr std::size_t max_completed_files_per_address = 100;
constexpr std::size_t max_completed_stranger_files = 1000;
constexpr std::uint64_t completed_files_window_secs = 60;
constexpr std::size_t completed_files_followed_addresses = 4096;

struct ChunkHeaders {
    std::string sender;
    std::string filename; // cleaned
    std::string folder;   // cleaned, below the media folder; "" for none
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
    h.folder = chunk_folder(request);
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
    const auto mime = http::readable_header(request, content_type_header);
    h.mime = mime ? std::string(*mime) : std::string(default_mime);
    return h;
}

struct Conflict {
    std::uint64_t expected_offset;
};
struct OsError {
    std::string description;
    std::uint64_t bytes_held; // what the partial file holds after the failure
};
struct NoRoom {
    RoomCheck check;
};
struct NoShare {}; // a stranger beyond its share of the disk
struct TooManyFiles {};
using ChunkFailure = std::variant<Conflict, OsError>;
using PreWriteFailure = std::variant<Conflict, NoRoom, OsError, NoShare, TooManyFiles>;

// A chunk admitted to the disk share (armed): whatever way its request ends, its bytes stop counting as
// under way, and its file counts with what it then holds (held), or as before when nothing was written.
struct ShareSettle {
    const std::string& partial;
    bool armed = false;
    std::optional<std::uint64_t> held;
    ~ShareSettle() {
        if (armed) partial_index().settle(partial, held);
    }
};

// Who a chunk's bytes are counted for in the disk share.
struct ShareSender {
    std::string key; // sender_key()
    bool stranger = true;
    models::AppState& state; // for the log of what made way
};

util::RateLimiter& completed_per_address() {
    static util::RateLimiter limiter(max_completed_files_per_address, completed_files_window_secs,
                                     completed_files_followed_addresses);
    return limiter;
}
util::RateLimiter& completed_by_all_strangers() {
    static util::RateLimiter limiter(max_completed_stranger_files, completed_files_window_secs, 1);
    return limiter;
}

bool allow_completed_stranger_file(const std::string& remote_address, std::uint64_t now) {
    return completed_per_address().allow(remote_address, now) && completed_by_all_strangers().allow({}, now);
}

std::string os_description(int code) {
    return std::system_category().message(code);
}

// Opens the partial file for a chunk at offset: 0 starts it afresh; any other offset must be exactly where
// the file ends now (the checks before have settled it against its record).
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

// Whatever way a chunk ends short, its file is cut back to where the chunk began, so that nothing
// half-written is counted and the sender can send the chunk again at the same offset; a first chunk leaves
// no file at all (nor its record). Blocking.
void cut_back(int fd, const std::string& partial, std::uint64_t offset) {
    if (offset == 0) {
        ::unlink(partial.c_str());
        ::unlink(record_path_for(partial).c_str());
    } else {
        [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(offset));
    }
    ::close(fd);
}

// The partial file of one chunk while it is written; cut back (cut_back) unless released.
class ChunkFile {
  public:
    ChunkFile(int fd, std::string partial, std::uint64_t offset)
        : fd_(fd), partial_(std::move(partial)), offset_(offset) {}
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;
    ~ChunkFile() {
        if (fd_ >= 0) cut_back(fd_, partial_, offset_);
    }
    int fd() const { return fd_; }
    const std::string& partial() const { return partial_; }
    std::uint64_t offset() const { return offset_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
    std::string partial_;
    std::uint64_t offset_;
};

// The checks before a chunk is written, so that a refused chunk changes nothing on disk: a chunk at offset 0
// may start the partial file afresh only when no live transfer has put bytes into it (restart_allowed false);
// a later one must continue the file as its record has it (a file longer than its record, left by a kill
// while a chunk was written, is cut back to it first); and the file system must keep its reserve.
// Removes strangers' partial files, oldest first, until they have given back the bytes and inodes asked for
// (or none is left); each removal logged. Whether any went.
bool make_way(const std::vector<Evictable>& evictable, std::uint64_t bytes, std::uint64_t inodes,
              models::AppState& state) {
    std::uint64_t freed_bytes = 0;
    std::uint64_t freed_inodes = 0;
    bool removed = false;
    for (const auto& idle : evictable) {
        if (freed_bytes >= bytes && freed_inodes >= inodes) break;
        // Only a chunk being written keeps it: a stranger's transfer that merely sent a chunk lately (a
        // refused one counts) would otherwise keep its files for ever. Its next chunk then finds none.
        if (!partials().hold_for_settling(idle.partial)) continue;
        if (::unlink(idle.partial.c_str()) == 0) {
            ::unlink(record_path_for(idle.partial).c_str());
            partial_index().remove(idle.partial);
            // what its transfer still needed no longer counts against the room either
            if (const auto record_id = partials().drop(idle.partial)) state.remove_transfer(*record_id);
            freed_bytes += idle.held;
            freed_inodes += inodes_per_partial;
            removed = true;
            state.add_log(util::fill(made_way_log, std::filesystem::path(idle.partial).filename().string()));
        }
        partials().end_settling(idle.partial);
    }
    return removed;
}

// Admits the chunk to the disk share, with the bytes it may bring. A trusted sender short of room has
// strangers' partial files removed for it and is judged once more. The room it was judged against.
std::expected<Room, PreWriteFailure> admit_to_share(const std::string& partial, const ShareSender& sender,
                                                    std::uint64_t bytes, ShareSettle& settle) {
    for (int round = 0;; ++round) {
        const std::uint64_t admitted_at_measure = partial_index().new_files_admitted();
        const auto room = room_of(media_folder);
        if (!room) return std::unexpected(OsError{os_description(room.error()), 0});
        const std::uint64_t keep_free = disk_reserve_bytes(room->size_bytes);
        const auto admission = partial_index().admit(partial, sender.key, sender.stranger, bytes, *room,
                                                     keep_free, models::unix_now(), admitted_at_measure);
        const auto verdict = admission.answer.verdict;
        if (verdict == ShareVerdict::fits) {
            settle.armed = true;
            return *room;
        }
        if (verdict == ShareVerdict::too_many_files) return std::unexpected(TooManyFiles{});
        if (verdict == ShareVerdict::no_share) return std::unexpected(NoShare{});
        // what the room check after this says for the reserve
        if (sender.stranger || round > 0 ||
            !make_way(admission.evictable, admission.answer.bytes_short, admission.answer.inodes_short,
                      sender.state))
            return *room;
    }
}

std::expected<void, PreWriteFailure> check_before_write(const std::string& partial, std::uint64_t offset,
                                                        std::uint64_t incoming, std::uint64_t still_to_come,
                                                        bool fresh, bool restart_allowed,
                                                        const ShareSender& sender, ShareSettle& settle) {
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
        std::uint64_t held =
            ::stat(partial.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
        if (held > offset) {
            settle_partial(partial); // the chunk's claim holds the file
            held = ::stat(partial.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
        }
        if (held != offset) return std::unexpected(Conflict{held});
    }

    // Strangers' files first meet their share (a first chunk with what its whole file still needs, as the
    // room check below), and a trusted peer's file takes the room of strangers' partial files if it must.
    partial_index().ensure_loaded(media_folder, models::unix_now(),
                                  [&](const std::string& key) { return stranger_key(sender.state, key); });
    for (int round = 0;; ++round) {
        auto space = admit_to_share(partial, sender, fresh ? still_to_come : incoming, settle);
        if (!space) {
            if (auto* failure = std::get_if<OsError>(&space.error())) failure->bytes_held = offset;
            return std::unexpected(space.error());
        }
        const auto room =
            partials().check_room(partial, fresh, incoming, still_to_come, space->available_bytes,
                                  disk_reserve_bytes(space->size_bytes));
        if (room.fits) return {};
        // The room check also counts what the transfers being received still need: for a trusted peer,
        // strangers' partial files (and with them their transfers' needs) make way for that too.
        if (sender.stranger || round > 0 ||
            !make_way(partial_index().evictable(partial), room.needed - std::min(room.needed, room.room), 0,
                      sender.state))
            return std::unexpected(NoRoom{room});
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

// Makes the folders of a cleaned folder path below the media folder, part by part. False where a part is
// taken by anything but a folder (a file, a link): the file is not put through it.
bool make_folders(const std::string& folder) {
    std::string path = media_folder;
    for (std::size_t at = 0; at < folder.size();) {
        const auto slash = std::min(folder.find('/', at), folder.size());
        path += '/';
        path.append(folder, at, slash - at);
        at = slash + 1;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    return true;
}

// The final name is the base in the folder (a relative folder path, "" for the media folder itself); a
// folder that cannot be made or gone through leaves the file in the media folder, under its name alone.
std::expected<FinalFile, std::string> finish_file(const std::string& partial, std::string folder,
                                                  const std::string& base) {
    if (!folder.empty() && !make_folders(folder)) folder.clear();
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    for (int n = 1; n <= max_name_suffix; ++n) {
        const std::string name = prefix + numbered_name(base, n);
        const std::string path = std::string(media_folder) + "/" + name;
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
    bool flush_due = false;
};

// One chunk request on its way through the steps of p2p_receive_media.
struct Incoming {
    models::AppState& state;
    const http::Request& request;
    std::optional<std::uint64_t> length; // the body's declared length
    ChunkHeaders h;
    std::string record_id;
    std::string partial;
    std::string record_path;
    Owner owner;
    ClaimResult claim = ClaimResult::refused;
    bool stranger = true; // no certificate, or one this node does not trust: a bounded share of the disk
    ShareSettle* share = nullptr;
};

// Holds one chunk request's claim: whatever way the request ends, the transfer is no longer in flight.
struct ChunkInFlight {
    const Incoming& chunk;
    ~ChunkInFlight() { partials().finish(chunk.partial, chunk.owner, models::unix_now()); }
};

// A presented certificate is the sender, shown by the name we know it by; in the strict mode nothing else
// is taken, but for a file the owner has accepted on the page (a guest's).
std::optional<http::Response> authorize(Incoming& chunk, bool accepted_by_owner) {
    const auto& request = chunk.request;
    if (!request.client_fingerprint.empty()) {
        const auto known = chunk.state.note_client_certificate(request.client_fingerprint);
        chunk.stranger = !known.verified;
        if (chunk.state.trusted_only && !known.verified) {
            chunk.state.note_refused(request.client_fingerprint, models::refused_file,
                                     request.remote_address);
            return http::empty(403);
        }
        if (known.listed) chunk.h.sender = known.name;
    } else if (chunk.state.trusted_only && !accepted_by_owner) {
        return http::empty(403);
    }
    return std::nullopt;
}

// A file being settled is waited for: its settling ends in moments, and it is no other transfer's.
asio::awaitable<std::optional<http::Response>> claim(Incoming& chunk) {
    std::chrono::milliseconds waited{0};
    while (true) {
        chunk.claim = partials().claim(chunk.partial, chunk.owner, models::unix_now(), chunk.record_id,
                                       chunk.state.weak_from_this());
        if (chunk.claim != ClaimResult::settling) break;
        // a statement of its own: g++ 12 evaluates a co_await on the right of && even when the left is false
        const bool paused = co_await pause_for_settling(waited);
        if (!paused) break;
    }
    if (chunk.claim == ClaimResult::refused || chunk.claim == ClaimResult::settling)
        co_return http::text(409, foreign_transfer_message);
    if (chunk.claim == ClaimResult::too_many)
        co_return http::text(429,
                             util::fill(too_many_transfers_message, max_unfinished_transfers_per_address));
    co_return std::nullopt;
}

// A refusal for room: the sender learns the figures, the receiver's log says it once per transfer, and the
// transfer stops holding room (its partial file stays for a resume).
http::Response refuse_for_room(Incoming& chunk, const RoomCheck& room) {
    const auto& h = chunk.h;
    if (partials().first_room_refusal(sender_key(chunk.request, h.sender) + "\n" + h.transfer_key))
        chunk.state.add_log(util::fill(no_room_log, h.filename, h.sender, room.needed, room.room));
    partials().release(chunk.partial, chunk.owner);
    if (chunk.claim == ClaimResult::fresh)
        return http::text(507, util::fill(file_does_not_fit_message, room.needed, room.room, room.reserve));
    // a running transfer shows why it stopped
    std::string message = util::fill(no_room_message, room.reserve);
    auto record = progress_record(chunk.record_id, h, h.offset, models::unix_now());
    record.error = message;
    chunk.state.upsert_transfer(std::move(record));
    return http::text(507, std::move(message));
}

struct Prepared {
    int fd = -1;
    ChunkRecord resume;
};

// The checks, the opening of the partial file and the loading of its record, in one trip to the blocking
// pool: an answer when the chunk is refused, else the open file.
asio::awaitable<std::expected<Prepared, http::Response>> prepare(Incoming& chunk) {
    const auto& h = chunk.h;
    // the bytes to come: the declared length, else at most what the total leaves
    const std::uint64_t incoming = chunk.length.value_or(h.total_known ? h.total - h.offset : 0);
    const std::uint64_t still_to_come = h.total_known ? h.total - h.offset : incoming;
    struct Opened {
        std::expected<void, PreWriteFailure> checked;
        std::expected<int, ChunkFailure> opened = std::unexpected(ChunkFailure{});
        ChunkRecord resume;
    };
    // Jobs are named locals: g++ 12 mishandles temporaries that live across a co_await.
    auto check_job = [&chunk, &h, key = sender_key(chunk.request, h.sender), incoming, still_to_come] {
        const ShareSender sender{key, chunk.stranger, chunk.state};
        Opened result{check_before_write(chunk.partial, h.offset, incoming, still_to_come,
                                         chunk.claim == ClaimResult::fresh, chunk.claim == ClaimResult::fresh,
                                         sender, *chunk.share)};
        if (result.checked) result.opened = open_partial(chunk.partial, h.offset);
        if (result.opened)
            result.resume = ChunkRecord::begin(partial_index(), chunk.record_path, h.offset, key,
                                               h.transfer_key, h.filename, h.total);
        return result;
    };
    Opened prepared;
    try {
        prepared = co_await util::run_blocking(std::move(check_job));
    } catch (const std::exception&) {
        prepared.checked = std::unexpected(OsError{background_failure, h.offset});
    }
    const auto refuse_conflict = [&chunk](const Conflict& conflict) {
        if (chunk.claim == ClaimResult::fresh) partials().release(chunk.partial, chunk.owner);
        return http::text(409, not_continuing_message + std::to_string(conflict.expected_offset));
    };
    if (!prepared.checked) {
        const auto& failure = prepared.checked.error();
        if (const auto* conflict = std::get_if<Conflict>(&failure))
            co_return std::unexpected(refuse_conflict(*conflict));
        if (const auto* no_room = std::get_if<NoRoom>(&failure))
            co_return std::unexpected(refuse_for_room(chunk, no_room->check));
        if (std::holds_alternative<NoShare>(failure) || std::holds_alternative<TooManyFiles>(failure)) {
            if (chunk.claim == ClaimResult::fresh) partials().release(chunk.partial, chunk.owner);
            if (std::holds_alternative<NoShare>(failure))
                co_return std::unexpected(http::text(507, no_share_message));
            co_return std::unexpected(
                http::text(429, util::fill(too_many_files_message, max_unfinished_files_per_sender,
                                           max_stranger_unfinished_files)));
        }
        const auto& error = std::get<OsError>(failure);
        co_return std::unexpected(fail(chunk.state, chunk.record_id, h, error.bytes_held, error.description));
    }
    if (!prepared.opened) {
        const auto& failure = prepared.opened.error();
        if (const auto* conflict = std::get_if<Conflict>(&failure))
            co_return std::unexpected(refuse_conflict(*conflict));
        const auto& error = std::get<OsError>(failure);
        co_return std::unexpected(fail(chunk.state, chunk.record_id, h, error.bytes_held, error.description));
    }
    co_return Prepared{*prepared.opened, std::move(prepared.resume)};
}

// Cuts a chunk that ended short back to its offset, on the blocking pool.
asio::awaitable<void> abandon(std::optional<ChunkFile>& file) {
    const int fd = file->release();
    auto cut_job = [fd, partial = file->partial(), offset = file->offset()] {
        cut_back(fd, partial, offset);
    };
    file.reset();
    co_await util::run_blocking(std::move(cut_job));
}

// The chunk's body broke off: its transfer ends on the page at once (a later chunk of the same transfer
// takes the record up again), instead of showing its last progress until the idle limit.
void end_broken_transfer(Incoming& chunk, const asio::any_io_executor& executor) {
    if (!chunk.state.transfer(chunk.record_id)) return; // a first chunk: nothing was shown yet
    auto record = progress_record(chunk.record_id, chunk.h, chunk.h.offset, models::unix_now());
    record.error = broken_off_message;
    end_incoming_record(chunk.state, executor, std::move(record));
}

// Flushes the partial file's data up to `point` on the blocking pool while the next chunks arrive; the
// transfer's next record then claims the point as flushed.
void flush_beside(const Incoming& chunk, FlushedPoint point, const asio::any_io_executor& executor) {
    const auto token = partials().begin_flush(chunk.partial);
    if (!token) return; // one is under way
    auto flush = [](std::string partial, std::uint64_t token, FlushedPoint point) -> asio::awaitable<void> {
        auto job = [&partial] {
            const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return false;
            const bool synced = chunk_file_layer().data_sync(fd) == 0;
            ::close(fd);
            return synced;
        };
        bool synced = false;
        try {
            synced = co_await util::run_blocking(std::move(job));
        } catch (const std::exception&) {
        }
        partials().end_flush(partial, token, synced ? std::optional(std::move(point)) : std::nullopt);
    };
    asio::co_spawn(executor, flush(chunk.partial, *token, std::move(point)),
                   models::log_escaped("сброс незавершённого файла на диск", chunk.state.weak_from_this()));
}

// Streams the body into the partial file: while one piece is written on the blocking pool, the next one is
// read from the connection and counted (hashed too for a record of the hashed form) as it comes; the record
// takes the count only after every write of the chunk went through, so a failed write never reaches it. The
// bytes the file holds after the chunk, or the answer when the chunk failed (the file is then cut back to the
// chunk's offset).
asio::awaitable<std::expected<std::uint64_t, http::Response>> stream(Incoming& chunk, Prepared& prepared) {
    auto& h = chunk.h;
    const auto body = http::body_source_of(chunk.request);
    std::optional<ChunkFile> file;
    file.emplace(prepared.fd, chunk.partial, h.offset);
    ChunkRecord& resume = prepared.resume;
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
            // a hashed record hashes while the bytes are still in this core's cache, right after decryption
            resume.append(std::string_view(piece.data.get() + piece.size, *got));
            piece.size += *got;
            if (*got == 0 || body->complete()) {
                filled.ended = true;
                co_return filled;
            }
        }
        co_return filled;
    };
    // Writes a piece at its place; the record is left alone while the next piece is counted beside it. The
    // last one also settles the file in the same trip to the pool: a chunk that completes the file has its
    // data flushed before the file can take its final name; any other advances the record. Then the file is
    // closed.
    auto write = [&](const Piece& piece, bool last) -> asio::awaitable<Written> {
        const bool completes = h.offset + received + piece.size >= h.total;
        auto write_job = [fd = file->fd(), bytes = piece.view(), at = h.offset + received, last, completes,
                          &resume, &chunk] {
            auto& layer = chunk_file_layer();
            Written result{layer.write_at(fd, bytes, at), false};
            if (result.code != 0 || !last) return result;
            if (completes)
                result.code = layer.data_sync(fd);
            else
                result.flush_due = resume.commit(chunk.record_path, partials().flushed_point(chunk.partial));
            if (result.code != 0) return result;
            result.closed = true;
            result.code = ::close(fd) == 0 ? 0 : errno;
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
                co_return std::unexpected(
                    fail(chunk.state, chunk.record_id, h, h.offset, os_description(written.code)));
            }
            received += writing.size;
            filled = std::move(next);
        }
    } catch (const std::exception&) {
        threw = true;
    }
    if (threw) {
        co_await abandon(file);
        co_return std::unexpected(fail(chunk.state, chunk.record_id, h, h.offset, os_description(EIO)));
    }
    if (filled.broken) {
        co_await abandon(file); // the chunk did not arrive whole
        end_broken_transfer(chunk, co_await asio::this_coro::executor);
        co_return std::unexpected(http::text(400, *filled.broken));
    }
    if (filled.beyond) {
        co_await abandon(file);
        co_return std::unexpected(http::text(409, beyond_total_message + std::to_string(h.offset) + " + " +
                                                      std::to_string(arrived) + " > " +
                                                      std::to_string(h.total)));
    }
    Written written;
    try {
        written = co_await write(filling, true);
    } catch (const std::exception&) {
        written.code = EIO;
    }
    if (!written.closed) {
        co_await abandon(file);
        co_return std::unexpected(
            fail(chunk.state, chunk.record_id, h, h.offset, os_description(written.code)));
    }
    file->release();
    file.reset();
    received += filling.size;
    if (written.code != 0)
        co_return std::unexpected(
            fail(chunk.state, chunk.record_id, h, h.offset + received, os_description(written.code)));
    if (written.flush_due) flush_beside(chunk, resume.acknowledged(), co_await asio::this_coro::executor);
    co_return h.offset + received;
}

// The last chunk has arrived: the file takes its final name and is listed as received.
asio::awaitable<http::Response> complete(Incoming& chunk, std::uint64_t transferred) {
    auto& state = chunk.state;
    const auto& h = chunk.h;
    const std::uint64_t secs = models::unix_now();
    const std::string final_base = std::to_string(secs) + "_" + h.filename;
    auto finish_job = [&chunk, &final_base] {
        return finish_file(chunk.partial, chunk.h.folder, final_base);
    };
    std::expected<FinalFile, std::string> finished;
    try {
        finished = co_await util::run_blocking(std::move(finish_job));
    } catch (const std::exception&) {
        finished = std::unexpected(std::string(background_failure));
    }
    if (!finished) co_return fail(state, chunk.record_id, h, transferred, finished.error());
    auto forget_job = [&chunk] { ::unlink(chunk.record_path.c_str()); };
    co_await util::run_blocking(std::move(forget_job));
    partials().release(chunk.partial, chunk.owner);
    chunk.share->armed = false;
    partial_index().remove(chunk.partial);

    auto record = progress_record(chunk.record_id, h, transferred, secs);
    record.done = true;
    state.upsert_transfer(std::move(record));

    state.add_log(media_received_log + finished->name + "' (" + std::to_string(h.total) + " байт) от '" +
                  h.sender + "'");
    // Shown inline only when a trusted peer's certificate sent it.
    const std::string& fingerprint = chunk.request.client_fingerprint;
    const bool trusted = !fingerprint.empty() && state.note_client_certificate(fingerprint).verified;
    models::MediaItem item{h.sender, finished->name, finished->saved_path, h.mime, h.total,
                           secs,     trusted,        fingerprint};
    if (state.saved) {
        // the index keeps the sender and type of the file for the list after a restart
        auto index_job = [saved = state.saved, item] { return saved->record_received(item); };
        if (auto indexed = co_await util::run_blocking(std::move(index_job)); !indexed)
            state.add_log("Не удалось записать индекс принятых файлов: " + indexed.error());
    }
    state.add_media(std::move(item));

    // The progress bar stays a moment after completion, then the record goes.
    models::remove_transfer_later(state, co_await asio::this_coro::executor, chunk.record_id);
    co_return http::empty(200);
}

asio::awaitable<http::Response> receive(models::AppState& state, const http::Request& request,
                                        bool accepted_by_owner) {
    const auto length = http::declared_length(request);
    Incoming chunk{state, request, length, read_headers(request, length, models::unix_now())};
    if (auto refusal = authorize(chunk, accepted_by_owner)) co_return std::move(*refusal);
    if (auto refusal = check_headers(chunk.h, length)) co_return std::move(*refusal);
    // a body of unknown length may complete the file
    const bool completes = chunk.h.offset + length.value_or(chunk.h.total - chunk.h.offset) >= chunk.h.total;
    if (chunk.stranger && completes &&
        !allow_completed_stranger_file(request.remote_address, models::unix_now()))
        co_return http::text(429, util::fill(too_many_completed_message, max_completed_files_per_address));
    chunk.record_id = record_prefix + chunk.h.id;
    chunk.partial = partial_path_for(chunk.h.id, chunk.h.filename);
    chunk.record_path = record_path_for(chunk.partial);
    chunk.owner = Owner::of(request, chunk.h.sender, chunk.h.transfer_key);

    if (auto refusal = co_await claim(chunk)) co_return std::move(*refusal);
    const ChunkInFlight in_flight{chunk};
    ShareSettle share{chunk.partial};
    chunk.share = &share;
    watch_idle_transfers(co_await asio::this_coro::executor, state.weak_from_this());

    auto prepared = co_await prepare(chunk);
    if (!prepared) co_return std::move(prepared.error());
    if (chunk.h.offset == 0) partials().forget_flushes(chunk.partial); // the file starts afresh
    // a transfer taken up again shows from the bytes it already holds
    if (const auto resumed = partials().take_offer(chunk.partial, chunk.h.offset)) {
        auto record = progress_record(chunk.record_id, chunk.h, chunk.h.offset, models::unix_now());
        record.resumed_from = *resumed;
        state.upsert_transfer(std::move(record));
    }

    // from here on the file holds what the chunk leaves (a broken-off chunk is cut back to its offset)
    share.held = chunk.h.offset;
    const auto transferred = co_await stream(chunk, *prepared);
    if (!transferred) co_return std::move(transferred.error());
    share.held = *transferred;
    partials().set_still_to_come(chunk.partial, chunk.h.total - *transferred);
    if (*transferred < chunk.h.total) {
        state.upsert_transfer(progress_record(chunk.record_id, chunk.h, *transferred, models::unix_now()));
        auto answer = http::empty(200);
        answer.headers.emplace_back(chunks_in_flight_header, std::to_string(chunks_in_flight_taken));
        co_return answer;
    }
    co_return co_await complete(chunk, *transferred);
}

} // namespace

asio::awaitable<http::Response> p2p_receive_media(models::AppState& state, const http::Request& request) {
    co_return co_await receive(state, request, false);
}

asio::awaitable<http::Response> receive_accepted_file(models::AppState& state, const http::Request& request) {
    co_return co_await receive(state, request, true);
}

void forget_completed_rates() {
    completed_per_address().clear();
    completed_by_all_strangers().clear();
}

} // namespace tessaly::p2p
