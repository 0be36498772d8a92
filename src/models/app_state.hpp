// AppState: the node's whole in-memory state, created once at start-up and shared by every handler and task.
// Each changing member has its own reader-writer lock; no code path holds two of them at once, and none is
// held across network or file I/O (copy out, release, then talk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
inline constexpr std::size_t max_logs = 100;
inline constexpr std::uint64_t default_ping_interval_secs = 5;
inline constexpr std::size_t max_refused_attempts = 20;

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

// Shared by reference counting; handlers take shared_from_this() for the background tasks they start.
class AppState : public std::enable_shared_from_this<AppState> {
  public:
    AppState(std::string device_name, std::string my_ip, std::uint16_t p2p_port, std::string my_fingerprint,
             std::shared_ptr<PeerTable> peers, std::shared_ptr<tls::HttpsClient> pinned_client,
             std::shared_ptr<tls::HttpsClient> probe_client);

    // Fixed after start-up, read without locks.
    const std::string device_name;
    const std::string my_ip;
    const std::uint16_t p2p_port;
    const std::string my_fingerprint;
    const std::shared_ptr<PeerTable> peers;
    const std::shared_ptr<tls::HttpsClient> pinned_client;
    const std::shared_ptr<tls::HttpsClient> probe_client;
    const std::uint64_t ping_interval_secs = default_ping_interval_secs;

    mutable std::shared_mutex texts_mutex;
    std::deque<TextItem> texts; // newest first, at most max_texts
    // Bumped (under texts_mutex) by every change of texts, so that the page need not fetch them again when
    // nothing changed: the texts are by far the largest part of the state.
    std::uint64_t texts_version;

    mutable std::shared_mutex media_mutex;
    std::deque<MediaItem> media; // newest first

    mutable std::shared_mutex transfers_mutex;
    std::vector<TransferProgress> transfers; // most recently started first; ids unique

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

    // True only when a new entry was inserted. Ignores own fingerprint, fingerprints under 8 bytes and the
    // addresses "", "127.0.0.1", "0.0.0.0".
    bool upsert_peer(std::string name, std::string ip, std::uint16_t port, std::string fingerprint);

    void upsert_transfer(TransferProgress record);
    void remove_transfer(std::string_view id);

    // Rewrites the trust file from the peer table (blocking: on the blocking pool). A failure is logged.
    void save_trust_now();
    // The same, posted to the blocking pool, for callers that cannot wait (a refreshed trusted entry).
    void save_trust_soon();

    // A delivery refused because its sender is known but not trusted: logged (once a minute per device)
    // and kept for the page. Unknown senders are not recorded.
    void note_refused(const std::string& fingerprint, const char* kind, std::string ip);
};

} // namespace tessaly::models
