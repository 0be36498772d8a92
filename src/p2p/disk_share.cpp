/*
 * Measures a file system and decides whether one chunk of a partial file may be written to it.
 * Figures come from statvfs or from a substitute source, the only shared state here, guarded by a
 * mutex. The judgement itself is plain arithmetic on those figures and the caller's counts, so it
 * reserves nothing: the caller has to report chunks under way in each ask.
 */
#include "p2p/disk_share.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace tessaly::p2p {

namespace {

std::mutex room_source_mutex;
std::function<std::expected<Room, int>(const char*)> room_source;

} // namespace

void set_room_for_tests(std::function<std::expected<Room, int>(const char* folder)> source) {
    std::lock_guard lock(room_source_mutex);
    room_source = std::move(source);
}

std::expected<Room, int> room_of(const char* folder) {
    {
        // The lock stays held while the source runs, so a source that calls back into this
        // function or replaces itself would deadlock.
        std::lock_guard lock(room_source_mutex);
        if (room_source) return room_source(folder);
    }
    struct statvfs space {};
    if (::statvfs(folder, &space) != 0) return std::unexpected(errno);
    // Block counts are in units of f_frsize; f_bsize stands in when that is reported as zero.
    const std::uint64_t unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
    return Room{static_cast<std::uint64_t>(space.f_blocks) * unit,
                static_cast<std::uint64_t>(space.f_bavail) * unit, static_cast<std::uint64_t>(space.f_files),
                static_cast<std::uint64_t>(space.f_favail)};
}

std::uint64_t inode_reserve(std::uint64_t inodes) {
    // 10000 inodes give a reserve of 500; from 20480 inodes upward it stays at 1024.
    return std::min(max_inode_reserve, inodes / inode_reserve_fraction);
}

std::uint64_t stranger_share_bytes(const Room& room, std::uint64_t byte_reserve, std::uint64_t held) {
    const std::uint64_t free_above_reserve =
        room.available_bytes > byte_reserve ? room.available_bytes - byte_reserve : 0;
    // Adding back what is held keeps the share steady as strangers write: 10 GiB free with none
    // held gives 1 GiB, and so does 9.5 GiB free with 0.5 GiB held.
    return std::min(max_stranger_share_bytes, (free_above_reserve + held) / stranger_share_fraction);
}

namespace {

// Bytes free for this chunk once the reserve and the chunks under way are set aside.
std::uint64_t usable_bytes(const Room& room, std::uint64_t byte_reserve, std::uint64_t pending) {
    const std::uint64_t kept = byte_reserve + pending;
    return room.available_bytes > kept ? room.available_bytes - kept : 0;
}

} // namespace

ShareAnswer judge_share(const Room& room, std::uint64_t byte_reserve, const ShareAsk& ask) {
    const std::uint64_t inodes_needed = ask.new_file ? inodes_per_partial : 0;
    const std::uint64_t usable = usable_bytes(room, byte_reserve, ask.pending);
    if (ask.stranger) {
        if (ask.new_file && (ask.sender.files >= max_unfinished_files_per_sender ||
                             ask.strangers.files >= max_stranger_unfinished_files))
            return {ShareVerdict::too_many_files};
        // strangers' bytes are counted whole, what is on disk and under way, against their share of the room
        const std::uint64_t share =
            stranger_share_bytes(room, byte_reserve + ask.pending, ask.strangers.bytes);
        // The share can drop below what strangers already hold when others fill the disk; checking
        // that first keeps the unsigned subtraction from wrapping.
        const bool bytes_fit = ask.incoming <= usable && ask.strangers.bytes <= share &&
                               ask.incoming <= share - ask.strangers.bytes;
        const std::uint64_t floor =
            std::max(inode_reserve(room.inodes), room.inodes / stranger_inode_floor_fraction);
        // With 1000 inodes the floor is 250, so a new file needs 252 available after the
        // unmeasured ones are taken off.
        const std::uint64_t available_inodes =
            room.available_inodes > ask.inodes_unmeasured ? room.available_inodes - ask.inodes_unmeasured : 0;
        // a chunk that continues a file takes no inode
        const bool inodes_fit = !ask.new_file || available_inodes >= floor + inodes_needed;
        // Tested first, because a chunk beyond the usable bytes also fails bytes_fit and would
        // otherwise be reported as no_share.
        if (ask.incoming > usable) return {ShareVerdict::no_room};
        if (!bytes_fit || !inodes_fit) return {ShareVerdict::no_share};
        return {ShareVerdict::fits};
    }
    if (ask.new_file && ask.sender.files >= max_unfinished_files_per_sender)
        return {ShareVerdict::too_many_files};
    // The reserve is required even of a chunk that continues a file. With 1000000 inodes a new
    // file wants 1026, so 1000 available leaves it 26 short.
    const std::uint64_t inodes_wanted = inode_reserve(room.inodes) + inodes_needed;
    ShareAnswer answer;
    if (ask.incoming > usable) answer.bytes_short = ask.incoming - usable;
    if (room.available_inodes < inodes_wanted) answer.inodes_short = inodes_wanted - room.available_inodes;
    if (answer.bytes_short != 0 || answer.inodes_short != 0) answer.verdict = ShareVerdict::no_room;
    return answer;
}

} // namespace tessaly::p2p
