// What this node knows of the partial files in its media folder, in memory: who sends each, the bytes it
// holds and has under way, when its first chunk came, and its resume record. Read from the folder once
// (at start-up, or when the working folder changes), then kept up to date as chunks arrive and files
// complete or are removed, so that neither a resume question nor the disk share reads the folder again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/app_state.hpp"
#include "p2p/disk_share.hpp"
#include "p2p/partial_state.hpp"

namespace tessaly::p2p {

struct IndexedPartial {
    std::string sender_key; // see sender_key(); "" for a partial file found without its record
    bool stranger = true;
    std::uint64_t held = 0;    // bytes on disk once its last chunk ended
    std::uint64_t pending = 0; // bytes of a chunk under way
    std::uint64_t first_chunk = 0;
    std::optional<PartialRecord> record; // when one covers the file
};

// A stranger's partial file that could make way for a trusted peer's file: oldest first chunk first.
struct Evictable {
    std::string partial;
    std::uint64_t held = 0;
    std::uint64_t first_chunk = 0;
};

// Whether a sender key names a stranger, for the records read from disk.
using StrangerTest = std::function<bool(const std::string& sender_key)>;

class PartialIndex final : public RecordWatcher {
  public:
    // Reads the folder's records and partial files unless it is the folder already read; blocking. A record
    // without a first-chunk time (written by an older node) counts from now.
    void ensure_loaded(const std::string& folder, std::uint64_t now, const StrangerTest& stranger);

    // A chunk of `incoming` bytes into partial: judged against the room and the share, and on `fits` its
    // bytes are counted as under way until settle(). On a trusted sender's `no_room`, the strangers' partial
    // files that could make way are listed, oldest first.
    struct Admission {
        ShareAnswer answer;
        std::vector<Evictable> evictable;
    };
    // admitted_at_measure: new_files_admitted() read before the room was measured; every new file admitted
    // since then counts as not yet in the room's figures (none when not given).
    Admission admit(const std::string& partial, const std::string& key, bool stranger, std::uint64_t incoming,
                    const Room& room, std::uint64_t byte_reserve, std::uint64_t now,
                    std::optional<std::uint64_t> admitted_at_measure = std::nullopt);
    // How many new files have been admitted so far.
    std::uint64_t new_files_admitted() const;
    // The chunk admitted into partial has ended; the file holds `held` bytes (none: it is gone, as a first
    // chunk that broke off leaves it), or nothing was written and it holds what it held before.
    void settle(const std::string& partial, std::optional<std::uint64_t> held);
    // The resume record beside partial is now this one, or there is none.
    void recorded(const std::string& partial, const PartialRecord& record) override;
    void unrecorded(const std::string& partial) override;
    // The partial file is gone (completed, removed).
    void remove(const std::string& partial);

    // Strangers' partial files without a chunk under way, other than partial: oldest first chunk first.
    std::vector<Evictable> evictable(const std::string& partial) const;
    std::uint64_t first_chunk_of(const std::string& partial) const override;
    // The partial files of this sender with a record of this file name: (partial path, record).
    std::vector<std::pair<std::string, PartialRecord>> records_of(const std::string& key,
                                                                  const std::string& filename) const;
    // Strangers' partial files whose first chunk is stranger_partial_lifetime_secs old at now.
    std::vector<std::string> expired_strangers(std::uint64_t now) const;
    Held strangers() const;
    std::size_t size() const;

  private:
    void add_unlocked(const std::string& partial, IndexedPartial entry);
    void remove_unlocked(const std::string& partial);
    Held held_by_unlocked(const std::string& key) const;
    std::vector<Evictable> evictable_unlocked(const std::string& partial) const;

    mutable std::mutex mutex_;
    std::string folder_; // the folder read, as an absolute path
    std::unordered_map<std::string, IndexedPartial> entries_;
    std::unordered_map<std::string, std::unordered_set<std::string>> by_sender_;
    Held strangers_;
    std::uint64_t pending_ = 0;
    std::uint64_t new_files_admitted_ = 0;
};

// The node's index of its media folder.
PartialIndex& partial_index();

// Whether the sender of this key (sender_key()) is a stranger: no certificate, or one not trusted.
bool stranger_key(const models::AppState& state, const std::string& key);

} // namespace tessaly::p2p
