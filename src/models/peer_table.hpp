// The table of the peers the node knows, trusted or not, in a header of its own so that the writer of the
// trust file can read it without the whole state.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/records.hpp"

namespace tessaly::models {

// Untrusted peers kept at most; the one heard from longest ago makes room. Trusted peers are never removed.
inline constexpr std::size_t max_untrusted_peers = 1024;

class AppState;

// The peer table, shared by AppState and the pinned client's certificate check, so that trust given or
// withdrawn applies to the very next handshake. Every method takes the table's lock for itself and hands out
// copies; the rules of sightings live in AppState, which works on the entries under the same lock.
class PeerTable {
  public:
    // A copy of the entry, or nothing for an unknown fingerprint.
    std::optional<PeerDevice> find(const std::string& fingerprint) const;
    // Copies of every entry, in the table's order.
    std::vector<PeerDevice> list() const;
    // Copies of the trusted entries: what the trust file keeps.
    std::vector<PeerDevice> trusted() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Ids of the peers whose last call (a poll at every address, or a delivery) got no answer, sorted.
    std::vector<std::string> unanswered() const;

    // Puts the entry in as it is, in place of one with the same id: the trusted peers read at start-up.
    void restore(PeerDevice peer);
    // Gives or withdraws trust; the entry as it now is, or nothing (and no change) for an unknown one.
    std::optional<PeerDevice> set_verified(const std::string& fingerprint, bool verified);
    void clear();

  private:
    friend class AppState;
    // Makes room for one more untrusted entry: the untrusted entry heard from longest ago goes. Under the
    // write lock.
    void evict_for_newcomer();
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, PeerDevice> entries_; // key == PeerDevice::id == fingerprint
    // Peers that did not answer the last call to them: shown at once, long before offline_after_secs. An
    // answer from the holder of the certificate (authenticated evidence) or a delivery that went through
    // clears the mark.
    std::unordered_set<std::string> unanswered_;
};

} // namespace tessaly::models
