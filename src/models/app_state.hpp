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

namespace tessaly::tls {
class HttpsClient; // defined in tls/https_client.hpp; models only holds it
}

namespace tessaly::models {

inline constexpr std::size_t max_texts = 50;
inline constexpr std::size_t max_logs = 100;
inline constexpr std::uint64_t default_ping_interval_secs = 5;

// Addresses kept per peer; the one heard from longest ago goes first (a proven one only for another).
inline constexpr std::size_t max_peer_addresses = 8;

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

    mutable std::shared_mutex media_mutex;
    std::deque<MediaItem> media; // newest first

    mutable std::shared_mutex transfers_mutex;
    std::vector<TransferProgress> transfers; // most recently started first; ids unique

    mutable std::shared_mutex scan_mutex;
    ScanProgress scan;

    mutable std::shared_mutex logs_mutex;
    std::deque<std::string> logs; // "[secs] message", newest first, at most max_logs

    std::string my_pin() const { return pin_of(my_fingerprint); }

    // Echoes "[LOG] message" to standard output (flushed), then keeps "[secs] message".
    void add_log(std::string message);
    void add_log(std::string_view message);
    void add_log(const char* message) { add_log(std::string_view(message)); }

    // True only when a new entry was inserted. Ignores own fingerprint, fingerprints under 8 bytes and the
    // addresses "", "127.0.0.1", "0.0.0.0". A trusted entry changes only on authenticated evidence: a claimed
    // sighting may add its address, behind every proven one, and refreshes online and last_seen, but keeps
    // the name, and the port once an address is proven. An authenticated one puts its address first as proven
    // and takes name and port.
    bool upsert_peer(std::string name, std::string ip, std::uint16_t port, std::string fingerprint,
                     Evidence evidence = Evidence::claimed);

    // A pinned connection to the peer at `ip` passed the pin: the address goes first, proven.
    void confirm_peer_address(const std::string& fingerprint, const std::string& ip);

    // A request presented the client certificate of `fingerprint`; remembers that the peer can (memory only).
    CertifiedSender note_client_certificate(const std::string& fingerprint);

    void upsert_transfer(TransferProgress record);
    void remove_transfer(std::string_view id);
};

} // namespace tessaly::models
