// What a node keeps beside each partial file so that an interrupted transfer can go on where it broke off:
// who sent it, under which transfer id, its declared total, and two points of the file: what was flushed to
// the disk, and what was acknowledged to the sender. The record is rewritten after every chunk that appends;
// it claims flushed bytes only after the flush. Acknowledged bytes beyond the flushed point live in the page
// cache, which survives a killed process but not a power loss, so a record names the boot it was written in
// and a record of another boot counts its flushed bytes only. A record of an earlier version (or written
// where the boot cannot be read) keeps instead the SHA-256 state over the bytes before each point, and its
// acknowledged bytes count once they read back to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tessaly::p2p {

// A partial file's data are flushed (fdatasync) once this much has been appended since the last flush, and
// before the file completes. The flush runs beside the chunks, not before their answers: acknowledged bytes
// need not be flushed (after a kill in the same boot they are still in the page cache), only the record's
// flushed point waits for it. 32 MiB: a second or less of a phone's flash, so a flush waits for
// little more than the write-back the kernel does anyway, and a power loss costs at most about this much.
inline constexpr std::uint64_t flush_batch_bytes = 32ull * 1024 * 1024;

// A running SHA-256 whose state can be written down and picked up again (the EVP interface cannot).
class ResumableSha256 {
  public:
    ResumableSha256();
    void update(std::string_view bytes);
    std::string hex_digest() const; // of everything so far; the state goes on
    std::string serialise() const;  // hex of the state
    std::uint64_t bytes_hashed() const;
    static std::optional<ResumableSha256> parse(std::string_view text);
    // Bytes every ResumableSha256 of this process has taken so far: a delivery that should hash nothing can
    // be seen to.
    static std::uint64_t bytes_hashed_in_process();

  private:
    std::array<std::uint32_t, 28> state_{}; // OpenSSL's SHA256_CTX, word for word
};

// The kernel's id of the boot this process runs in, read once; "" where it cannot be read (records are
// then written in the hashed form).
std::string current_boot();
// nullopt: the real one again.
void set_boot_for_tests(std::optional<std::string> boot);

struct PartialRecord {
    std::string sender_key;   // see sender_key()
    std::string transfer_key; // the transfer id as the sender sent it
    std::string filename;     // cleaned
    std::uint64_t total = 0;
    std::uint64_t bytes = 0; // bytes flushed to the disk: the record's authority
    ResumableSha256 hash;    // over `bytes`, in the hashed form only
    // When the file's first chunk came (Unix seconds): a stranger's file lives a day from it. 0 in a record
    // of a node that did not write it.
    std::uint64_t first_chunk = 0;
    // Bytes acknowledged to the sender (in the hashed form `acked_hash` covers them). Below `bytes` (a record
    // made without them) it counts as `bytes`; in a record loaded from another boot it is `bytes`.
    std::uint64_t acked = 0;
    ResumableSha256 acked_hash;
    // The boot the record was written in; "" for the hashed form.
    std::string boot;
    // The SHA-256 state over the file's first digest->bytes_hashed() bytes (at most `bytes`), kept once a
    // resume offer needed their digest, so that the next offer reads on from there. Boot form only.
    std::optional<ResumableSha256> digest;
    // Not stored: set by the loader when it took a record of another boot into this one (its acknowledged
    // bytes dropped), so that whoever settles the file writes it down.
    bool moved_to_this_boot = false;

    bool hashed() const { return boot.empty(); }
};
// A hashed record whose acknowledged bytes are all flushed takes this boot, when it is known, and keeps its
// hash as the digest state: its chunks hash nothing from then on. True when it changed.
bool adopt_boot(PartialRecord& record);

// Who is asking or sending, as far as the protocol tells: the client certificate's fingerprint when the
// connection presented one, else the remote address and the decoded X-Sender (the ownership key of chunks).
// A certified sender's key is this prefix and the fingerprint.
inline constexpr std::string_view certified_key_prefix = "cert ";
std::string sender_key(const http::Request& request, std::string_view decoded_sender);

std::optional<PartialRecord> load_partial_record(const std::string& path);
bool save_partial_record(const std::string& path, const PartialRecord& record); // false: none is left

// A point of a partial file known to be on the disk, and (for a hashed record) the hash state over the bytes
// before it.
struct FlushedPoint {
    std::uint64_t bytes = 0;
    ResumableSha256 hash;
};

// The file operations of storing a chunk, one object so that a test can watch their order.
class ChunkFileLayer {
  public:
    virtual ~ChunkFileLayer() = default;
    // Writes data at the offset, whole; 0 or the error number.
    virtual int write_at(int fd, std::string_view data, std::uint64_t offset);
    // fdatasync; 0 or the error number.
    virtual int data_sync(int fd);
    virtual bool write_record(const std::string& path, const PartialRecord& record);
};
ChunkFileLayer& chunk_file_layer();
// nullptr: the real one again.
void set_chunk_file_layer_for_tests(ChunkFileLayer* layer);

// The record of one chunk as it is appended: started from the record of the bytes acknowledged before it
// (or afresh at offset 0), or not tracked when no record covers exactly those bytes.
// What follows the records as chunks write them: the node's index of its partial files (partial_index.*),
// told through this so that the records need not know the index that reads them.
class RecordWatcher {
  public:
    virtual void recorded(const std::string& partial, const PartialRecord& record) = 0;
    virtual void unrecorded(const std::string& partial) = 0;
    // When the partial file's first chunk came (0: not known).
    virtual std::uint64_t first_chunk_of(const std::string& partial) const = 0;

  protected:
    ~RecordWatcher() = default;
};

struct ChunkRecord {
    std::optional<PartialRecord> record;
    RecordWatcher* watcher = nullptr; // told of every record written or removed
    // Loads the record at record_path for a chunk at offset by this sender and transfer; blocking.
    static ChunkRecord begin(RecordWatcher& watcher, const std::string& record_path, std::uint64_t offset,
                             std::string sender_key, std::string transfer_key, std::string filename,
                             std::uint64_t total);
    // A record of the boot form counts the bytes; only one of the hashed form hashes them.
    void append(std::string_view bytes) {
        if (!record) return;
        if (record->hashed()) record->acked_hash.update(bytes);
        record->acked += bytes.size();
    }
    // After the chunk is written, before it is acknowledged: the record follows the acknowledged bytes, and
    // claims as flushed the latest point a flush of this transfer has finished (flushed). Without a record
    // any stale one goes. True when a flush is due. Blocking.
    bool commit(const std::string& record_path, const std::optional<FlushedPoint>& flushed);
    // The bytes acknowledged with this chunk (and their hash state in the hashed form).
    FlushedPoint acknowledged() const { return {record->acked, record->acked_hash}; }
};

} // namespace tessaly::p2p
