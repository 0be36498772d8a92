// How much of the media folder's file system the senders of partial files may take. Strangers (senders
// without a certificate, or with one this node does not trust) share a bounded part of the free room and a
// bounded number of unfinished files, and their partial files live a day from their first chunk; a trusted
// peer may use the room down to the reserve that the node always leaves, and strangers' partial files make
// way for it. Pure rules over figures the caller takes from statvfs, so that tests can inject any disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

namespace tessaly::p2p {

// The file system as statvfs shows it to this process.
struct Room {
    std::uint64_t size_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::uint64_t inodes = 0;
    std::uint64_t available_inodes = 0; // f_favail
};
// The figures of the file system of folder; the errno of statvfs on failure.
std::expected<Room, int> room_of(const char* folder);
// Tests put a disk of their own figures in place of the real one; an empty function restores statvfs.
void set_room_for_tests(std::function<std::expected<Room, int>(const char* folder)> source);

// What a group of senders holds in unfinished files: bytes on disk and bytes of chunks under way, files.
struct Held {
    std::uint64_t bytes = 0;
    std::size_t files = 0;
};

// Strangers together hold at most a tenth of the room (what is free above the reserve plus what they
// hold), and never more than 2 GiB. One stranger may take all of it: a file of that size is still one a
// stranger can send, and trusted peers never wait for strangers' bytes.
inline constexpr std::uint64_t stranger_share_fraction = 10;
inline constexpr std::uint64_t max_stranger_share_bytes = 2ull * 1024 * 1024 * 1024;
// Unfinished files all strangers together, and any one sender, may hold on disk at once.
inline constexpr std::size_t max_stranger_unfinished_files = 64;
inline constexpr std::size_t max_unfinished_files_per_sender = 16;
// A stranger's partial file is removed this long after its first chunk, however often it is added to.
inline constexpr std::uint64_t stranger_partial_lifetime_secs = 24 * 3600;
// Inodes: every sender leaves the smaller of 1024 and a twentieth of them; strangers stop a new file while
// fewer than a quarter are free, so that small files of theirs cannot leave a trusted peer no names.
inline constexpr std::uint64_t max_inode_reserve = 1024;
inline constexpr std::uint64_t inode_reserve_fraction = 20;
inline constexpr std::uint64_t stranger_inode_floor_fraction = 4;
// A new partial file takes its own inode and its resume record's.
inline constexpr std::uint64_t inodes_per_partial = 2;

std::uint64_t inode_reserve(std::uint64_t inodes);
// The bytes all strangers together may hold, with byte_reserve kept free and `held` already theirs.
std::uint64_t stranger_share_bytes(const Room& room, std::uint64_t byte_reserve, std::uint64_t held);

// One chunk's claim on the disk: who sends it, whether it starts a partial file that was not there, and the
// bytes it brings.
struct ShareAsk {
    bool stranger = true;
    bool new_file = false;
    std::uint64_t incoming = 0;
    Held sender;               // what the same sender holds already, this file included
    Held strangers;            // what all strangers hold (for a stranger: it included)
    std::uint64_t pending = 0; // bytes of other chunks under way that the room figures do not show yet
    // Inodes of new files admitted since the room was measured, which its figures may not show yet: chunks
    // of several strangers judged at once against one measurement must not all take the last inodes.
    std::uint64_t inodes_unmeasured = 0;
};

// no_room: the chunk would dig into the reserve that every sender leaves; no_share: a stranger's chunk
// beyond the strangers' share of the bytes or the inodes.
enum class ShareVerdict { fits, no_room, no_share, too_many_files };
struct ShareAnswer {
    ShareVerdict verdict = ShareVerdict::fits;
    // For a trusted sender refused for room: the bytes and inodes that removing strangers' partial files
    // would have to give back before it fits (0 when that would not help).
    std::uint64_t bytes_short = 0;
    std::uint64_t inodes_short = 0;
};

ShareAnswer judge_share(const Room& room, std::uint64_t byte_reserve, const ShareAsk& ask);

} // namespace tessaly::p2p
