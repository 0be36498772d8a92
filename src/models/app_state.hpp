// AppState: the node's whole in-memory state, created once at start-up and shared by every handler and task.
// Each changing member is private, with its own reader-writer lock that only its methods take; they hand out
// copies, never a reference into a container. No code path holds two of the locks at once, and none is held
// across network or file I/O or a co_await (copy out, release, then talk).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/console_log.hpp"
#include "models/look_alike.hpp"
#include "models/pairing.hpp"
#include "models/peer_table.hpp"
#include "models/records.hpp"
#include "models/saved.hpp"

namespace tessaly::models {

inline constexpr std::size_t max_texts = 50;
// The received texts together hold at most this many bytes (sender names and texts), the oldest going first:
// a long document pasted as text still fits, while the snapshot that the page fetches twice a second stays
// a few megabytes. A single text larger than this is refused.
inline constexpr std::size_t max_text_bytes = 4 * 1024 * 1024;
// Addresses kept per peer (the one heard from longest ago goes first, a proven one only for another).
inline constexpr std::size_t max_peer_addresses = 8;
inline constexpr std::size_t max_logs = 100;
// Received files listed in memory (and on the page), newest first; the index on disk keeps the rest.
inline constexpr std::size_t max_media_items = 1000;
inline constexpr std::uint64_t default_ping_interval_secs = 5;
inline constexpr std::size_t max_refused_attempts = 20;
// Outgoing deliveries kept for the page (newest first); finished ones go first when more arrive.
inline constexpr std::size_t max_recent_deliveries = 30;
// A peer that answers at none of its addresses and was silent longer than this is shown offline.
inline constexpr std::uint64_t offline_after_secs = 15;
// Beyond this many untrusted entries (a home's or an office's LAN has fewer devices), one that only claims
// vouched for leaves the table once it would be shown offline.
inline constexpr std::size_t quiet_untrusted_peers = 64;
inline constexpr std::uint64_t unproven_peer_expiry_secs = offline_after_secs;
// Lines for newly discovered devices: at most this many a minute, then one line with the count of the rest,
// so that a flood of made-up beacons or requests cannot fill the output.
inline constexpr std::size_t max_discovery_lines_per_window = 10;
inline constexpr std::uint64_t discovery_log_window_secs = 60;
// The record of a finished transfer stays on the page this long, then goes.
inline constexpr std::chrono::seconds finished_transfer_lifetime{4};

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

// What forgetting a peer did.
enum class ForgetOutcome { forgotten, unknown, trusted_and_online };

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
class AppState : public std::enable_shared_from_this<AppState>, public LogSink {
  public:
    AppState(std::string device_name, std::string my_ip, std::uint16_t p2p_port, std::string my_fingerprint,
             std::shared_ptr<PeerTable> peers, bool trusted_only = false, bool loopback_lan = false);

    // Fixed after start-up, read without locks (the peer table guards itself).
    const std::string device_name;
    const std::string my_ip;
    const std::uint16_t p2p_port;
    const std::string my_fingerprint;
    const std::shared_ptr<PeerTable> peers;
    const std::uint64_t ping_interval_secs = default_ping_interval_secs;
    // Texts and files only from trusted peers that present their certificate (command line).
    const bool trusted_only;
    // The node's own LAN is this machine's loopback (its LAN address is a loopback one): peers may then be
    // registered at loopback addresses other than 127.0.0.1 (see models::peer_address).
    const bool loopback_lan;

    // The trust file and the received index; null when nothing is kept (in-process tests). Set by start-up
    // before the state is shared.
    std::shared_ptr<SavedState> saved;

    // The one-time secrets of the pairing codes this node shows (thread-safe on its own).
    PairingSecrets pairing;
    // The devices this node is pairing with by a scanned code (thread-safe on its own).
    PairingsUnderway pairings_underway;

    std::string my_pin() const { return pin_of(my_fingerprint); }

    // Echoes "[LOG] message" to standard output (flushed), then keeps "[secs] message".
    void add_log(std::string message) override;
    void add_log(std::string_view message);
    void add_log(const char* message) { add_log(std::string_view(message)); }

    // True only when a new entry was inserted. Ignores own fingerprint, anything that is not a fingerprint
    // (models::is_fingerprint), and every address that models::peer_address refuses (host names, loopback,
    // unspecified, multicast, broadcast); an IPv6 address is kept in its canonical text. The line for a new
    // device is written under the limit of max_discovery_lines_per_window. Names are cut to max_name_bytes;
    // an insert beyond max_untrusted_peers removes the untrusted entry heard from longest ago. A trusted
    // entry changes only on authenticated evidence: a claimed sighting may add its address, behind every
    // proven one, and refreshes online and last_seen, but keeps the name, and the port once an address is
    // proven. An authenticated one puts its address first as proven and takes name and port.
    // `announced_from` is where the sighting came from when the device did not answer at `ip` itself (a
    // beacon's source, the caller of /p2p/info); "" for an answer at `ip`. An address that differs from it is
    // relayed (PeerDevice::relayed_ips) until a sighting comes from, or answers at, that address.
    bool upsert_peer(std::string name, std::string ip, std::uint16_t port, std::string fingerprint,
                     Evidence evidence = Evidence::claimed, std::string_view announced_from = {});

    // A pinned connection to the peer at `ip` passed the pin: the address goes first, proven (and so no
    // longer relayed).
    void confirm_peer_address(const std::string& fingerprint, const std::string& ip);

    // A request presented the client certificate of `fingerprint`; remembers that the peer can (memory only).
    CertifiedSender note_client_certificate(const std::string& fingerprint);

    // A copy of the peer's entry, or nothing for an unknown fingerprint (a delivery's target, a sender).
    std::optional<PeerDevice> peer(const std::string& fingerprint) const { return peers->find(fingerprint); }
    // Gives or withdraws trust in memory: giving it also drops the peer's refused attempts, whose notice has
    // served its purpose. The entry as it now is, or nothing (and no change) for an unknown peer.
    std::optional<PeerDevice> set_trust(const std::string& fingerprint, bool trusted);
    // (models/state_tasks.hpp: the same, with the trust file written before it returns.)
    // A poll found the peer at none of its addresses: it goes offline if silent over offline_after_secs (a
    // last_seen in the future counts as just seen).
    // It is marked as not answering in any case.
    void mark_offline_if_silent(const std::string& fingerprint);
    // While the table holds more than quiet_untrusted_peers untrusted entries, removes those that nothing but
    // claims ever vouched for (no address proven: beacons, relayed names; a device that answered a poll or a
    // call as itself is not among them) and that are silent over unproven_peer_expiry_secs, the longest
    // silent first, down to that count: a flood of beacons with made-up fingerprints leaves a few dozen
    // entries behind instead of the table's bound, and on a LAN of fewer devices every entry stays, shown
    // offline as before. How many went.
    std::size_t expire_unproven_peers();
    // A call to the peer got no answer (no connection, no handshake, no reply in time), or did.
    void note_answer(const std::string& fingerprint, bool answered);
    // Removes an untrusted or offline peer from the table with its refused attempts; a trusted peer that is
    // online stays. A trusted one forgotten must also leave the trust file (models/state_tasks.hpp).
    struct Forgotten {
        ForgetOutcome outcome = ForgetOutcome::unknown;
        bool was_trusted = false;
    };
    Forgotten forget(const std::string& fingerprint);
    // Writes the count of newly discovered devices left out of the log once their window is over (polling
    // calls it every pass; the next new device would write it too).
    void flush_discovery_log();

    // Puts a received text first, removing the oldest ones beyond max_texts or max_text_bytes. False (and
    // nothing changed) for a text that alone is larger than max_text_bytes.
    bool add_text(TextItem item);
    void clear_texts();
    std::deque<TextItem> texts() const; // newest first
    // Bumped by every change of the texts, so that the page need not fetch them again when nothing changed:
    // the texts are by far the largest part of the state.
    std::uint64_t texts_version() const;

    // A received file goes first in the list; the oldest beyond max_media_items leaves it.
    void add_media(MediaItem item);
    // The list as start-up found it in the media folder, newest first, cut to max_media_items.
    void restore_media(std::vector<MediaItem> items);
    std::deque<MediaItem> media() const;
    // Takes the file of that name off the list; false when it was not listed.
    bool remove_media(std::string_view filename);
    // Whether the listed file of that name may be shown inline: it came from a trusted certificate, or the
    // certificate that sent it has been trusted since. False for a file not in the list.
    bool media_is_trusted(std::string_view filename) const;

    void upsert_transfer(TransferProgress record);
    // Publishes a new record first under its id, or, when that id is listed already, under the first free
    // "id_2", "id_3", ...: claiming and publishing are one step, so two deliveries that start together
    // never pick the same id. The id taken.
    std::string add_transfer_unique(TransferProgress record);
    void remove_transfer(std::string_view id);
    // Removes the record only if it was last updated before the given time: a transfer that has come back
    // to life in the meantime keeps its record.
    void remove_transfer_if_older(std::string_view id, std::uint64_t updated_before);
    // (models/state_tasks.hpp: remove_transfer_later, a moment after a transfer ends.)
    std::optional<TransferProgress> transfer(std::string_view id) const;
    TransferList transfers() const; // most recently started first

    // Claims the one scan record for a scan of `total` addresses of `range`; false, and nothing changed,
    // while a scan runs.
    bool start_scan(std::string range, std::uint64_t total);
    bool scan_active() const;
    // One more address of the running scan has been probed.
    void count_scanned(bool found);
    // The scan has ended; the number of devices it found.
    std::uint64_t finish_scan();
    ScanProgress scan() const;

    // Rewrites the trust file from the peer table (blocking: on the blocking pool). A failure is logged.
    void save_trust_now();
    // The same, posted to the blocking pool, for callers that cannot wait (a refreshed trusted entry).
    void save_trust_soon();

    // A delivery refused because its sender is known but not trusted: logged (once a minute per device)
    // and kept for the page. Unknown senders are not recorded.
    void note_refused(const std::string& fingerprint, const char* kind, std::string ip);
    std::deque<RefusedAttempt> refused() const; // one per device, latest first

    std::deque<std::string> logs() const; // "[secs] message", newest first

    // The page's record of a delivery: started (an id already kept is replaced), then finished.
    void begin_delivery(OutgoingDelivery delivery);
    void end_delivery(std::string_view id, bool delivered, std::string message);
    std::deque<OutgoingDelivery> deliveries() const; // newest first

    // For the snapshot that the page fetches twice a second: `read` gets the collection (and the texts their
    // version) by const reference under its read lock, so that nothing is copied. It must not block, wait
    // or take another lock of the state; the reference is not kept beyond the call.
    template <class Read> decltype(auto) read_texts(Read&& read) const {
        return read_under(texts_mutex_, read, texts_, texts_version_);
    }
    template <class Read> decltype(auto) read_media(Read&& read) const {
        return read_under(media_mutex_, read, media_);
    }
    template <class Read> decltype(auto) read_transfers(Read&& read) const {
        return read_under(transfers_mutex_, read, transfers_);
    }
    template <class Read> decltype(auto) read_refused(Read&& read) const {
        return read_under(refused_mutex_, read, refused_);
    }
    template <class Read> decltype(auto) read_deliveries(Read&& read) const {
        return read_under(deliveries_mutex_, read, deliveries_);
    }
    template <class Read> decltype(auto) read_logs(Read&& read) const {
        return read_under(logs_mutex_, read, logs_);
    }

  private:
    template <class Read, class... Values>
    static decltype(auto) read_under(std::shared_mutex& mutex, Read& read, const Values&... values) {
        std::shared_lock lock(mutex);
        return read(values...);
    }

    // Each lock guards only the member below it; no code path holds two of them at once.
    mutable std::shared_mutex texts_mutex_;
    std::deque<TextItem> texts_; // newest first, at most max_texts
    std::uint64_t texts_version_;

    mutable std::shared_mutex media_mutex_;
    std::deque<MediaItem> media_; // newest first

    mutable std::shared_mutex transfers_mutex_;
    TransferList transfers_; // most recently started first; ids unique

    mutable std::shared_mutex scan_mutex_;
    ScanProgress scan_;

    mutable std::shared_mutex refused_mutex_;
    std::deque<RefusedAttempt> refused_; // one per device, latest first, at most max_refused_attempts

    mutable std::shared_mutex deliveries_mutex_;
    std::deque<OutgoingDelivery> deliveries_; // newest first, at most max_recent_deliveries

    // Whether the line of one more new device may be written now; a window that has ended gives the count
    // of those it left out.
    bool admit_discovery_line(std::uint64_t now, std::size_t& left_out);

    std::mutex discovery_log_mutex_;
    std::uint64_t discovery_window_start_ = 0;
    std::size_t discovery_lines_in_window_ = 0;
    std::size_t discovery_lines_left_out_ = 0;

    mutable std::shared_mutex logs_mutex_;
    std::deque<std::string> logs_; // "[secs] message", newest first, at most max_logs
};

} // namespace tessaly::models
