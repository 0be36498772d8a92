// What a node keeps beside each partial file so that an interrupted transfer can go on where it broke off:
// who sent it, under which transfer id, its declared total, how many bytes it holds and the SHA-256 state
// over exactly those bytes. The record is rewritten after every chunk that appends; a partial file whose
// record does not match its length is never offered for resuming.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tessaly::p2p {

inline constexpr const char* partial_file_prefix = ".part_";
inline constexpr const char* partial_record_prefix = ".resume_";

// Every name made from a transfer id and a file name must fit the 255 bytes that a name may have on the
// file systems of phones and computers: the longest, the record ".resume_{id}_{name}" beside a partial
// file, adds 9 bytes to both. Ids longer than this are refused (ours and the ones that nodes without resume
// send are a few dozen bytes); file names are cut, which also leaves the final name (the time, "_" and a
// number for a taken name) room.
inline constexpr std::size_t file_name_max_bytes = 255;
inline constexpr std::size_t record_name_extra_bytes = 9;
static_assert(std::char_traits<char>::length(partial_record_prefix) + 1 == record_name_extra_bytes);
inline constexpr std::size_t max_transfer_id_bytes = 64;
inline constexpr std::size_t max_stored_filename_bytes =
    file_name_max_bytes - record_name_extra_bytes - max_transfer_id_bytes;

// A running SHA-256 whose state can be written down and picked up again (the EVP interface cannot).
class ResumableSha256 {
  public:
    ResumableSha256();
    void update(std::string_view bytes);
    std::string hex_digest() const; // of everything so far; the state goes on
    std::string serialise() const;  // hex of the state
    std::uint64_t bytes_hashed() const;
    static std::optional<ResumableSha256> parse(std::string_view text);

  private:
    std::array<std::uint32_t, 28> state_{}; // OpenSSL's SHA256_CTX, word for word
};

struct PartialRecord {
    std::string sender_key;   // see sender_key()
    std::string transfer_key; // the transfer id as the sender sent it
    std::string filename;     // cleaned
    std::uint64_t total = 0;
    std::uint64_t bytes = 0; // bytes the hash state covers
    ResumableSha256 hash;
    // When the file's first chunk came (Unix seconds): a stranger's file lives a day from it. 0 in a record
    // of a node that did not write it.
    std::uint64_t first_chunk = 0;
};

// Who is asking or sending, as far as the protocol tells: the client certificate's fingerprint when the
// connection presented one, else the remote address and the decoded X-Sender (the ownership key of chunks).
std::string sender_key(const http::Request& request, std::string_view decoded_sender);

// ".resume_{rest}" beside ".part_{rest}".
std::string record_path_for(const std::string& partial_path);

std::optional<PartialRecord> load_partial_record(const std::string& path);
bool save_partial_record(const std::string& path, const PartialRecord& record); // false: none is left

// The hash state of one chunk as it is appended: started from the record of the bytes before it (or
// afresh at offset 0), or not tracked when no record covers exactly those bytes.
struct ChunkHash {
    std::optional<PartialRecord> record;
    // Loads the record beside partial for a chunk at offset by this sender and transfer; blocking.
    static ChunkHash begin(const std::string& partial, std::uint64_t offset, std::string sender_key,
                           std::string transfer_key, std::string filename, std::uint64_t total);
    void append(std::string_view bytes) {
        if (record) {
            record->hash.update(bytes);
            record->bytes += bytes.size();
        }
    }
    // After the chunk is written and closed: the record now covers the file; without one, any stale record
    // goes. Blocking.
    void commit(const std::string& partial) const;
};

} // namespace tessaly::p2p
