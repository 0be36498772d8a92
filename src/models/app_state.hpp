// AppState: the node's whole in-memory state, created once at start-up and shared by every handler and task.
// Each changing member has its own reader-writer lock; no code path holds two of them at once, and none is
// held across network or file I/O (copy out, release, then talk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/records.hpp"
#include "models/saved.hpp"

namespace tessaly::tls {
class HttpsClient; // defined in tls/https_client.hpp; models only holds it
}

namespace tessaly::models {

inline constexpr std::size_t max_texts = 50;
// The received texts together hold at most this many bytes (sender names and texts), the oldest going first:
// a long document pasted as text still fits, while the snapshot that the page fetches twice a second stays
// a few megabytes. A single text larger than this is refused.
inline constexpr std::size_t max_text_bytes = 4 * 1024 * 1024;
// Untrusted peers kept at most; the one heard from longest ago makes room. Trusted peers are never removed.
inline constexpr std::size_t max_untrusted_peers = 1024;
// Addresses kept per peer (the one heard from longest ago goes first, a proven one only for another), and
// the longest address text kept (a host name's limit).
inline constexpr std::size_t max_peer_addresses = 8;
inline constexpr std::size_t max_address_bytes = 253;
inline constexpr std::size_t max_logs = 100;
inline constexpr std::uint64_t default_ping_interval_secs = 5;
inline constexpr std::size_t max_refused_attempts = 20;

// How a sighting of a peer is known. `claimed`: what a beacon, an answer or request headers say, from anyone.
// `authenticated`: from the holder of the fingerprint's certificate itself, proved in the TLS handshake of
// the connection that carried it.
enum class Evidence { claimed, authenticated };

// What the table holds for the sender of a request that presented a client certificate.
struct CertifiedSender {
    bool listed = false;
    bool verified = false;
    std::string name;
};

// The peer table, shared by AppState and the pinned client's certificate check, so that trust given or
// withdrawn applies to the very next handshake.
struct PeerTable {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, PeerDevice> entries; // key == PeerDevice::id == fingerprint
};

// First eight characters of a fingerprint, upper-cased. Whole UTF-8 characters are taken, so a fingerprint
// from a datagram whose eighth byte ends inside a multi-byte character still gives valid UTF-8.
std::string pin_of(std::string_view fingerprint);

// The console copy of a log message: control characters (C0 but tab, DEL, C1) written as \xNN, so that a
// peer's name cannot drive the terminal or forge log lines.
std::string escape_for_console(std::string_view message);

// Writes "[LOG] message" (escaped as above) to standard output and flushes it: the node's log line where no
// state is at hand. AppState::add_log writes the same line and keeps the message.
void write_console_log(std::string_view message);

// The transfer list: in the order of the page (most recently started first), with an index by id, so that
// updating one transfer among many is one lookup. Reads like a list of records.
class TransferList {
    using Items = std::list<TransferProgress>;

  public:
    using value_type = TransferProgress;
    using const_iterator = Items::const_iterator;
    using iterator = const_iterator;

    TransferList() = default;
    TransferList(const TransferList& other) : items_(other.items_) { reindex(); }
    TransferList& operator=(const TransferList& other);
    TransferList(TransferList&&) noexcept = default;
    TransferList& operator=(TransferList&&) noexcept = default;

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const TransferProgress& front() const { return items_.front(); }
    // The i-th record, walking the list: for tests and small lists.
    const TransferProgress& operator[](std::size_t i) const { return *std::next(items_.begin(), i); }
    operator std::vector<TransferProgress>() const { return {items_.begin(), items_.end()}; }

    const TransferProgress* find(std::string_view id) const;
    bool contains(std::string_view id) const { return find(id) != nullptr; }
    // Puts the record before pos; a record with the same id is replaced in its place instead.
    const_iterator insert(const_iterator pos, TransferProgress record);
    // Replaces the record with the same id in its place, or puts the record first.
    void upsert(TransferProgress record);
    bool erase(std::string_view id);

  private:
    void reindex();
    Items items_;
    std::unordered_map<std::string_view, Items::iterator> index_; // keys view the records' ids
};

// Shared by reference counting; handlers take shared_from_this() for the background tasks they start.
class AppState : public std::enable_shared_from_this<AppState> {
  public:
    AppState(std::string device_name, std::string my_ip, std::uint16_t p2p_port, std::string my_fingerprint,
             std::shared_ptr<PeerTable> peers, std::shared_ptr<tls::HttpsClient> pinned_client,
             std::shared_ptr<tls::HttpsClient> probe_client, bool trusted_only = false);

    // Fixed after start-up, read without locks.
    const std::string device_name;
    const std::string my_ip;
    const std::uint16_t p2p_port;
    const std::string my_fingerprint;
    const std::shared_ptr<PeerTable> peers;
    const std::shared_ptr<tls::HttpsClient> pinned_client;
    const std::shared_ptr<tls::HttpsClient> probe_client;
    const std::uint64_t ping_interval_secs = default_ping_interval_secs;
    // Texts and files only from trusted peers that present their certificate (command line).
    const bool trusted_only;

    mutable std::shared_mutex texts_mutex;
    std::deque<TextItem> texts; // newest first, at most max_texts
    // Bumped (under texts_mutex) by every change of texts, so that the page need not fetch them again when
    // nothing changed: the texts are by far the largest part of the state.
    std::uint64_t texts_version;

    mutable std::shared_mutex media_mutex;
    std::deque<MediaItem> media; // newest first

    mutable std::shared_mutex transfers_mutex;
    TransferList transfers; // most recently started first; ids unique

    mutable std::shared_mutex scan_mutex;
    ScanProgress scan;

    mutable std::shared_mutex refused_mutex;
    std::deque<RefusedAttempt> refused; // one per device, latest first, at most max_refused_attempts

    // The trust file and the received index; null when nothing is kept (in-process tests). Set by start-up
    // before the state is shared.
    std::shared_ptr<SavedState> saved;

    mutable std::shared_mutex logs_mutex;
    std::deque<std::string> logs; // "[secs] message", newest first, at most max_logs

    std::string my_pin() const { return pin_of(my_fingerprint); }

    // Echoes "[LOG] message" to standard output (flushed), then keeps "[secs] message".
    void add_log(std::string message);
    void add_log(std::string_view message);
    void add_log(const char* message) { add_log(std::string_view(message)); }

    // True only when a new entry was inserted. Ignores own fingerprint, anything that is not a fingerprint
    // (models::is_fingerprint), the addresses "", "127.0.0.1", "0.0.0.0" and addresses over
    // max_address_bytes. Names are cut to max_name_bytes; an insert beyond max_untrusted_peers removes the
    // untrusted entry heard from longest ago. A trusted entry changes only on authenticated evidence: a
    // claimed sighting may add its address, behind every proven one, and refreshes online and last_seen, but
    // keeps the name, and the port once an address is proven. An authenticated one puts its address first as
    // proven and takes name and port.
    bool upsert_peer(std::string name, std::string ip, std::uint16_t port, std::string fingerprint,
                     Evidence evidence = Evidence::claimed);

    // A pinned connection to the peer at `ip` passed the pin: the address goes first, proven.
    void confirm_peer_address(const std::string& fingerprint, const std::string& ip);

    // A request presented the client certificate of `fingerprint`; remembers that the peer can (memory only).
    CertifiedSender note_client_certificate(const std::string& fingerprint);

    // Puts a received text first, removing the oldest ones beyond max_texts or max_text_bytes. False (and
    // nothing changed) for a text that alone is larger than max_text_bytes.
    bool add_text(TextItem item);

    void upsert_transfer(TransferProgress record);
    void remove_transfer(std::string_view id);
    // Removes the record only if it was last updated before the given time: a transfer that has come back
    // to life in the meantime keeps its record.
    void remove_transfer_if_older(std::string_view id, std::uint64_t updated_before);

    // Rewrites the trust file from the peer table (blocking: on the blocking pool). A failure is logged.
    void save_trust_now();
    // The same, posted to the blocking pool, for callers that cannot wait (a refreshed trusted entry).
    void save_trust_soon();

    // A delivery refused because its sender is known but not trusted: logged (once a minute per device)
    // and kept for the page. Unknown senders are not recorded.
    void note_refused(const std::string& fingerprint, const char* kind, std::string ip);
};

} // namespace tessaly::models
