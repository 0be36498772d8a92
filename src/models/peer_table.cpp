/*
 * Holds the known peers by fingerprint, along with the ids of those that are unanswered. Readers
 * share the lock and writers take it alone; lookups hand out copies, so a caller keeps no
 * reference into the table once the lock is released.
 */
#include "models/peer_table.hpp"

#include <algorithm>
#include <mutex>

namespace tessaly::models {

// A linear pass, but only once the table is full, and the table stays small.
void PeerTable::evict_for_newcomer() {
    // Fewer entries in total means fewer untrusted ones too, so the count below can be skipped.
    // This method takes no lock itself; the caller must hold it exclusively.
    if (entries_.size() < max_untrusted_peers) return;
    std::size_t untrusted = 0;
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        // Trusted peers are neither counted nor chosen, so newcomers cannot push them out.
        if (entry->second.verified) continue;
        ++untrusted;
        if (oldest == entries_.end() || entry->second.last_seen < oldest->second.last_seen) oldest = entry;
    }
    if (untrusted >= max_untrusted_peers) {
        // This goes first, because erasing the entry destroys the key that oldest->first refers
        // to.
        unanswered_.erase(oldest->first);
        entries_.erase(oldest);
    }
}

std::vector<std::string> PeerTable::unanswered() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> ids(unanswered_.begin(), unanswered_.end());
    std::ranges::sort(ids);
    return ids;
}

std::optional<PeerDevice> PeerTable::find(const std::string& fingerprint) const {
    std::shared_lock lock(mutex_);
    const auto found = entries_.find(fingerprint);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

std::vector<PeerDevice> PeerTable::list() const {
    std::shared_lock lock(mutex_);
    std::vector<PeerDevice> copies;
    copies.reserve(entries_.size());
    for (const auto& [id, peer] : entries_)
        copies.push_back(peer);
    return copies;
}

std::vector<PeerDevice> PeerTable::trusted() const {
    std::shared_lock lock(mutex_);
    std::vector<PeerDevice> copies;
    for (const auto& [id, peer] : entries_)
        if (peer.verified) copies.push_back(peer);
    return copies;
}

std::size_t PeerTable::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

void PeerTable::restore(PeerDevice peer) {
    std::unique_lock lock(mutex_);
    // The id is copied out beforehand, since peer is moved into the entry it keys. An entry
    // already under that id is replaced.
    auto id = peer.id;
    entries_.insert_or_assign(std::move(id), std::move(peer));
}

std::optional<PeerDevice> PeerTable::set_verified(const std::string& fingerprint, bool verified) {
    std::unique_lock lock(mutex_);
    const auto found = entries_.find(fingerprint);
    // An unknown fingerprint gives nullopt and creates no entry.
    if (found == entries_.end()) return std::nullopt;
    found->second.verified = verified;
    return found->second;
}

void PeerTable::clear() {
    std::unique_lock lock(mutex_);
    entries_.clear();
    unanswered_.clear();
}

} // namespace tessaly::models
