/*
 * Keeps what the node knows in memory while it runs: peers, log, texts, media, deliveries,
 * transfers, refused attempts and the progress of a scan. Each collection has a mutex of its own;
 * readers copy under a shared lock, and a method that needs two collections releases the first
 * lock before taking the second. A sighting of a device enters through upsert_peer, which updates
 * name, port and address order under the table's lock and writes log lines or asks for a save of
 * the trust file only after releasing it. TransferList, at the end, pairs an ordered list with an
 * index by id that has to change in step with it.
 */
#include "models/app_state.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/clock.hpp"
#include "models/detached.hpp"
#include "models/input.hpp"
#include "util/ascii.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tessaly::models {
namespace {

// A device that keeps trying gets one log line per this many seconds.
constexpr std::uint64_t refused_log_secs = 60;
// The placeholders are filled in order: name, address, port and PIN of the newcomer, then name,
// address and port of the device already known.
constexpr const char* look_alike_log = "Внимание: устройство '{}' ({}:{}) показывает PIN [{}], как и уже "
                                       "известное устройство '{}' ({}:{}), но у него "
                                       "другой сертификат; одно из них может быть подделкой. Перед "
                                       "заверением сравните код проверки на обоих экранах";
constexpr const char* look_alike_own_log =
    "Внимание: устройство '{}' ({}:{}) показывает PIN [{}], как и это устройство '{}', но у него другой "
    "сертификат; это может быть подделка. Перед заверением сравните код проверки на обоих экранах";

// The first placeholder takes the number of lines left out, the second the cap per window.
constexpr const char* discovery_lines_left_out =
    "Ещё {} новых устройств обнаружено за минуту; в журнал записываются не более {} в минуту";

// Puts the address at `position` of the list, taking it out of where it was; keeps the proven count right
// and the list within max_peer_addresses (the last, least recent, address goes).
void place_address(PeerDevice& peer, std::string ip, std::size_t position, bool proven) {
    // The first proven_ips entries of the list are the proven ones, and each step here has to keep
    // that true. Example: with {A, B, C} and a count of 2, placing B first as proven takes B out
    // (count 1, list {A, C}), puts it in front and ends with {B, A, C} and a count of 2.
    if (auto old = std::find(peer.ips.begin(), peer.ips.end(), ip); old != peer.ips.end()) {
        const auto index = static_cast<std::size_t>(old - peer.ips.begin());
        if (index < peer.proven_ips) --peer.proven_ips;
        peer.ips.erase(old);
    }
    // The caller chose the position before the removal above may have shortened the list, so it is
    // capped at the end.
    position = std::min(position, peer.ips.size());
    peer.ips.insert(peer.ips.begin() + static_cast<std::ptrdiff_t>(position), std::move(ip));
    if (proven) ++peer.proven_ips;
    // When every address was proven and one more proven address comes in, the count exceeds the
    // shortened list by one; the minimum brings it back.
    if (peer.ips.size() > max_peer_addresses) {
        peer.ips.pop_back();
        peer.proven_ips = std::min(peer.proven_ips, peer.ips.size());
    }
}

// A sighting of a known peer. Authenticated evidence puts its address first, proven, and sets name and port.
// A claim puts its address right behind the proven ones (first when there are none); it sets the name and
// port of an untrusted entry only: a trusted one keeps its name, and its port once an address is proven.
void refresh_peer(PeerDevice& peer, std::string name, std::string ip, std::uint16_t port, std::uint64_t now,
                  Evidence evidence) {
    peer.online = true;
    peer.last_seen = now;
    if (evidence == Evidence::authenticated) {
        peer.name = std::move(name);
        peer.port = port;
        place_address(peer, std::move(ip), 0, true);
        return;
    }
    if (!peer.verified) {
        peer.name = std::move(name);
        peer.port = port;
    } else if (peer.proven_ips == 0) {
        peer.port = port;
    }
    const auto known = std::find(peer.ips.begin(), peer.ips.end(), ip);
    if (known != peer.ips.end() && static_cast<std::size_t>(known - peer.ips.begin()) < peer.proven_ips)
        return; // a proven address keeps its place
    // A new claimed address never pushes out a proven one.
    if (known == peer.ips.end() && peer.ips.size() >= max_peer_addresses &&
        peer.proven_ips >= peer.ips.size())
        return;
    // The slot at proven_ips is the first one behind the proven addresses. With {A, B, C} and one
    // proven, a claim for C gives {A, C, B} and the count stays 1. In a full list the address
    // pushed out is an unproven one, because the case of a list of proven ones has returned above.
    place_address(peer, std::move(ip), peer.proven_ips, false);
}

// After a sighting at `ip`: a relayed one marks the address only when the sighting added it (an address
// heard from or answered at before stays so); any other clears the mark. Marks of addresses that left the
// list go with them.
void note_address_source(PeerDevice& peer, const std::string& ip, bool relayed, bool was_listed) {
    // Runs after the address list has been updated, while was_listed has to describe the list
    // before that update; otherwise a newly added address would look like an old one and stay
    // unmarked.
    auto& relayed_ips = peer.relayed_ips;
    const bool marked = std::ranges::find(relayed_ips, ip) != relayed_ips.end();
    if (!relayed && marked) std::erase(relayed_ips, ip);
    if (relayed && !was_listed && !marked) relayed_ips.push_back(ip);
    // This also takes back a mark set just above when refresh_peer turned the claimed address away
    // because the list was full of proven ones.
    std::erase_if(relayed_ips, [&](const std::string& address) {
        return std::ranges::find(peer.ips, address) == peer.ips.end();
    });
}

// Only the sender and the text count towards the byte limit of the kept texts; the other fields of
// an item do not.
std::size_t text_bytes(const TextItem& item) {
    return item.sender.size() + item.text.size();
}

} // namespace

// A null table is replaced by an empty one, so the methods below use peers without a check. A
// table passed in stays shared with its other holders. The version of the texts starts at the
// clock times 1000: a start at second 5000 begins at 5000000, which an earlier run reaches only
// with about a thousand changes for every second since it started.
AppState::AppState(std::string device_name, std::string my_ip, std::uint16_t p2p_port,
                   std::string my_fingerprint, std::shared_ptr<PeerTable> peers, bool trusted_only,
                   bool loopback_lan)
    : device_name(std::move(device_name)), my_ip(std::move(my_ip)), p2p_port(p2p_port),
      my_fingerprint(std::move(my_fingerprint)),
      peers(peers ? std::move(peers) : std::make_shared<PeerTable>()), trusted_only(trusted_only),
      loopback_lan(loopback_lan),
      // versions of one run never meet those of an earlier run that a page may still hold
      texts_version_(unix_now() * 1000) {}

// The console is written before the lock is taken, so a slow terminal does not hold up those who
// read the log. Two threads may therefore appear in a different order there than in the list. The
// newest line is in front, and the time prefix goes only into the stored copy.
void AppState::add_log(std::string message) {
    write_console_log(message);

    std::string stored;
    {
        std::unique_lock lock(logs_mutex_);
        // Room is made before the new line goes in, so the list does not exceed max_logs even for
        // a moment.
        if (logs_.size() >= max_logs) logs_.pop_back();
        stored = "[" + std::to_string(unix_now()) + "] ";
        stored += message;
        logs_.push_front(std::move(stored));
    }
}

void AppState::add_log(std::string_view message) {
    add_log(std::string(message));
}

// Returns true only when a new entry was made; a refused sighting and a refreshed peer both give
// false. An empty announced_from means that the address does not count as relayed.
bool AppState::upsert_peer(std::string name, std::string ip, std::uint16_t port, std::string fingerprint,
                           Evidence evidence, std::string_view announced_from) {
    // Keeps this node out of its own peer table, and anything that is not a fingerprint from
    // becoming a key.
    if (fingerprint == my_fingerprint || !is_fingerprint(fingerprint)) return false;
    // What devices announce is only ever an address to connect to, never a name to resolve or loopback.
    auto usable = peer_address(ip, loopback_lan);
    if (!usable) return false;
    ip = std::move(*usable);
    name = cut_name(name);
    // Compared in canonical form: an IPv6 source may be spelled otherwise than the announced address.
    const bool relayed = !announced_from.empty() &&
                         peer_address(announced_from, true).value_or(std::string(announced_from)) != ip;

    const std::uint64_t now = unix_now();
    std::string line;    // the log line of an insert, written once the table's lock is released
    std::string warning; // a look-alike PIN, likewise
    {
        // Looking up and inserting under one holding of the lock: two first sightings of one peer at the
        // same time make one entry and one log line, and an entry that the user has trusted in the meantime
        // is refreshed, never replaced by a fresh untrusted one.
        std::unique_lock lock(peers->mutex_);
        if (auto found = peers->entries_.find(fingerprint); found != peers->entries_.end()) {
            PeerDevice& known = found->second;
            // The trust file holds each trusted peer's last name, addresses and port.
            const bool trusted = known.verified;
            // Copied for trusted peers only, since others are not in the trust file and would cost
            // a copy under the lock at each sighting. The time last seen is not compared, so a
            // routine sighting causes no write to disk.
            const std::string old_name = trusted ? known.name : std::string();
            const std::uint16_t old_port = known.port;
            const std::vector<std::string> old_ips = trusted ? known.ips : std::vector<std::string>();
            // Has to be read before refresh_peer, which may add the address itself.
            const bool was_listed = std::ranges::find(known.ips, ip) != known.ips.end();
            refresh_peer(known, std::move(name), ip, port, now, evidence);
            note_address_source(known, ip, relayed, was_listed);
            // Only authenticated evidence clears the mark of an unanswered peer; a mere claim
            // leaves it.
            if (evidence == Evidence::authenticated) peers->unanswered_.erase(fingerprint);
            const bool kept_fields_changed =
                trusted && (known.name != old_name || known.port != old_port || known.ips != old_ips);
            // From here on the entry may be changed or erased by another thread, so the reference
            // to it is not used again.
            lock.unlock();
            if (kept_fields_changed) save_trust_soon();
            return false;
        }
        // Called with the table's lock held and before the insert, so the newcomer cannot be the
        // one that has to go.
        peers->evict_for_newcomer();
        PeerDevice peer;
        peer.id = fingerprint;
        peer.name = name;
        peer.ips.push_back(ip);
        if (relayed) peer.relayed_ips.push_back(ip);
        peer.proven_ips = evidence == Evidence::authenticated ? 1 : 0;
        peer.port = port;
        peer.fingerprint = fingerprint;
        peer.pin_code = pin_of(fingerprint);
        // Even authenticated evidence makes an untrusted entry: it proves the address, while trust
        // is set separately through set_trust.
        peer.verified = false;
        peer.online = true;
        peer.last_seen = now;
        line = "Обнаружено устройство '" + name + "' (" + ip + ":" + std::to_string(port) + ") PIN: [" +
               peer.pin_code + "]";
        // A second fingerprint with a PIN already known may be a forgery made to look like that device.
        if (same_pin(peer.pin_code, my_pin())) {
            warning = util::fill(look_alike_own_log, name, ip, port, peer.pin_code, device_name);
        } else {
            // The newcomer is not in the table yet, so it cannot match itself. The first entry
            // with the same PIN is named and the search ends there.
            for (const auto& [other_fp, other] : peers->entries_) {
                if (!same_pin(other.pin_code, peer.pin_code)) continue;
                warning = util::fill(look_alike_log, name, ip, port, peer.pin_code, other.name,
                                     other.ips.empty() ? std::string() : other.ips.front(), other.port);
                break;
            }
        }
        peers->entries_.emplace(std::move(fingerprint), std::move(peer));
    }
    // The log takes its own lock; the table's lock is never held with it.
    std::size_t left_out = 0;
    const bool admitted = admit_discovery_line(now, left_out);
    // The count belongs to the window that has just closed, so its line goes into the log ahead of
    // the new device's.
    if (left_out > 0) add_log(util::fill(discovery_lines_left_out, left_out, max_discovery_lines_per_window));
    if (admitted) {
        add_log(std::move(line));
        if (!warning.empty()) add_log(std::move(warning));
    }
    return true;
}

// A window starts with the first new device after the last one ran out, not on a full minute of
// the clock. With a cap of 3, five new devices in one window give three lines and a count of 2,
// which is handed out when the next window opens. left_out is written only then, so the caller has
// to start it at 0.
bool AppState::admit_discovery_line(std::uint64_t now, std::size_t& left_out) {
    std::lock_guard lock(discovery_log_mutex_);
    // a clock set back starts a new window too
    if (now < discovery_window_start_ || now - discovery_window_start_ >= discovery_log_window_secs) {
        left_out = std::exchange(discovery_lines_left_out_, 0);
        discovery_window_start_ = now;
        discovery_lines_in_window_ = 0;
    }
    if (discovery_lines_in_window_ < max_discovery_lines_per_window) {
        ++discovery_lines_in_window_;
        return true;
    }
    ++discovery_lines_left_out_;
    return false;
}

// Reports the lines left out when no further device turns up to open the next window. While the
// window still runs it returns without touching the count, so more devices can be added to it.
void AppState::flush_discovery_log() {
    const std::uint64_t now = unix_now();
    std::size_t left_out = 0;
    {
        std::lock_guard lock(discovery_log_mutex_);
        if (discovery_lines_left_out_ == 0) return;
        if (now >= discovery_window_start_ && now - discovery_window_start_ < discovery_log_window_secs)
            return;
        // Taking the count and zeroing it under one lock lets either this method or
        // admit_discovery_line report it, but not both.
        left_out = std::exchange(discovery_lines_left_out_, 0);
        discovery_window_start_ = now;
        discovery_lines_in_window_ = 0;
    }
    add_log(util::fill(discovery_lines_left_out, left_out, max_discovery_lines_per_window));
}

// Writes on the calling thread. A failed write is only logged and changes nothing in memory;
// without a saved state there is nothing to do.
void AppState::save_trust_now() {
    if (!saved) return;
    if (auto written = saved->save_trust(*peers); !written)
        add_log("Не удалось сохранить список заверенных устройств в " + saved->trust_path + ": " +
                written.error() + ". Доверие действует до перезапуска; проверьте права и место на диске.");
}

// Moves the write to the blocking pool, so the caller does not wait for the disk. The table is
// read when the task runs, not when it is queued, so a late task still writes the newest entries.
// The weak pointer keeps a queued task from prolonging the life of the state, and it works only
// for a state owned by a shared_ptr.
void AppState::save_trust_soon() {
    if (!saved) return;
    boost::asio::post(util::blocking_pool(), [self = weak_from_this()] {
        if (auto state = self.lock()) state->save_trust_now();
    });
}

// Records an attempt only for a device that is in the table and still untrusted, so an unknown
// fingerprint leaves no trace here. Name and PIN are copied, because the table's lock is released
// before the list of attempts is locked.
void AppState::note_refused(const std::string& fingerprint, const char* kind, std::string ip) {
    RefusedAttempt attempt;
    {
        std::shared_lock lock(peers->mutex_);
        const auto found = peers->entries_.find(fingerprint);
        if (found == peers->entries_.end() || found->second.verified) return;
        attempt = RefusedAttempt{fingerprint, found->second.name, found->second.pin_code, kind, std::move(ip),
                                 1,           unix_now()};
    }
    bool log = true;
    {
        std::unique_lock lock(refused_mutex_);
        auto same = std::ranges::find(refused_, fingerprint, &RefusedAttempt::fingerprint);
        if (same != refused_.end()) {
            attempt.count = same->count + 1;
            // one log line a minute per device: a device that keeps trying cannot flood the log
            log = attempt.timestamp < same->timestamp ||
                  attempt.timestamp - same->timestamp >= refused_log_secs;
            // The stored time is that of the last logged attempt. After a line at second 100,
            // attempts at 130 and 159 are only counted and the time stays 100; the one at 160 is
            // logged. If each attempt renewed the time, a device that keeps trying would not be
            // logged again.
            if (!log) attempt.timestamp = same->timestamp;
            refused_.erase(same);
        }
        // The old record was erased above, so each device has one entry and the latest to try is
        // in front. A device pushed off the end loses its count and its waiting time, and its next
        // attempt is logged as the first.
        refused_.push_front(attempt);
        while (refused_.size() > max_refused_attempts)
            refused_.pop_back();
    }
    if (log)
        add_log(std::string("Отклонён ") + (attempt.kind == refused_text ? "текст" : "файл") +
                " от незаверенного устройства '" + attempt.name + "' [" + attempt.pin_code + "]" +
                (attempt.ip.empty() ? "" : " (" + attempt.ip + ")") +
                ": сравните PIN на обоих экранах и нажмите «Заверить», чтобы принимать от него данные");
}

void AppState::confirm_peer_address(const std::string& fingerprint, const std::string& ip) {
    std::unique_lock lock(peers->mutex_);
    const auto found = peers->entries_.find(fingerprint);
    // An empty address is ignored, and a peer that was forgotten in the meantime is not brought
    // back.
    if (found == peers->entries_.end() || ip.empty()) return;
    auto& peer = found->second;
    std::erase(peer.relayed_ips, ip); // the device there holds the certificate
    // Already the first proven address: the common case of every delivery, nothing to move.
    if (peer.proven_ips > 0 && peer.ips.front() == ip) return;
    place_address(peer, ip, 0, true);
    // The mark of this address is already gone; the call is for the pruning, since place_address
    // may have pushed another address off the list.
    note_address_source(peer, ip, false, true);
    const bool trusted = peer.verified;
    lock.unlock();
    if (trusted) save_trust_soon(); // the file keeps the proven address first
}

// An empty result means that the fingerprint is not in the table. Otherwise the sender's trust and
// name are read under the same lock as the certificate mark, so they belong together.
CertifiedSender AppState::note_client_certificate(const std::string& fingerprint) {
    // Every chunk of a file comes here: the write lock only the first time.
    {
        std::shared_lock lock(peers->mutex_);
        const auto found = peers->entries_.find(fingerprint);
        if (found == peers->entries_.end()) return {};
        if (found->second.presents_certificate)
            return CertifiedSender{true, found->second.verified, found->second.name};
    }
    std::unique_lock lock(peers->mutex_);
    // The entry is looked up again because it may have been erased between the two locks, and an
    // iterator from the first lookup cannot be carried over.
    const auto found = peers->entries_.find(fingerprint);
    if (found == peers->entries_.end()) return {};
    found->second.presents_certificate = true;
    return CertifiedSender{true, found->second.verified, found->second.name};
}

bool AppState::add_text(TextItem item) {
    std::size_t held = text_bytes(item);
    // An item too large by itself is refused before anything is dropped, so it cannot empty the
    // list in vain.
    if (held > max_text_bytes) return false;
    std::unique_lock lock(texts_mutex_);
    while (texts_.size() >= max_texts)
        texts_.pop_back();
    for (const auto& kept : texts_)
        held += text_bytes(kept);
    // held counts the new item and all kept ones. With a limit of 100, a new item of 40 and kept
    // ones of 30, 20 and 25, the sum is 115; the oldest goes and 90 remains. The loop ends at the
    // latest with an empty list, because the new item alone fits.
    while (held > max_text_bytes) {
        held -= text_bytes(texts_.back());
        texts_.pop_back();
    }
    texts_.push_front(std::move(item));
    ++texts_version_;
    return true;
}

void AppState::clear_texts() {
    std::unique_lock lock(texts_mutex_);
    texts_.clear();
    ++texts_version_;
}

std::deque<TextItem> AppState::texts() const {
    std::shared_lock lock(texts_mutex_);
    return texts_;
}

// The number and the texts are read under separate locks. Reading the number first gives texts at
// least as new as it; in the other order, old texts could be paired with a newer number.
std::uint64_t AppState::texts_version() const {
    std::shared_lock lock(texts_mutex_);
    return texts_version_;
}

// Dropping the oldest entry shortens the list only; the file on disk is not touched here.
void AppState::add_media(MediaItem item) {
    std::unique_lock lock(media_mutex_);
    media_.push_front(std::move(item));
    while (media_.size() > max_media_items)
        media_.pop_back();
}

// Replaces the whole list, so it belongs before the first add_media, whose entry would otherwise
// be lost. Items beyond the limit are cut from the end, so the ones to keep have to come first.
void AppState::restore_media(std::vector<MediaItem> items) {
    if (items.size() > max_media_items) items.resize(max_media_items);
    std::unique_lock lock(media_mutex_);
    media_.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

void AppState::begin_delivery(OutgoingDelivery delivery) {
    std::unique_lock lock(deliveries_mutex_);
    // A delivery begun again under the same id replaces its old entry, so end_delivery finds only
    // one.
    std::erase_if(deliveries_, [&](const OutgoingDelivery& kept) { return kept.id == delivery.id; });
    deliveries_.push_front(std::move(delivery));
    // the oldest finished one goes first; running ones only when nothing else is left to drop
    while (deliveries_.size() > max_recent_deliveries) {
        // The search runs from the oldest end. With a cap of 2 and the list {sending, done,
        // sending}, the middle one goes. base() of a reverse iterator points one element past the
        // one it stands for, hence the step by next before erasing.
        auto finished =
            std::find_if(deliveries_.rbegin(), deliveries_.rend(),
                         [](const OutgoingDelivery& kept) { return kept.state != delivery_sending; });
        if (finished == deliveries_.rend())
            deliveries_.pop_back();
        else
            deliveries_.erase(std::next(finished).base());
    }
}

void AppState::end_delivery(std::string_view id, bool delivered, std::string message) {
    std::unique_lock lock(deliveries_mutex_);
    auto found = std::ranges::find(deliveries_, id, &OutgoingDelivery::id);
    // The entry may have been pushed out by newer deliveries while it ran; its result is then
    // dropped.
    if (found == deliveries_.end()) return;
    found->state = delivered ? delivery_done : delivery_failed;
    found->message = std::move(message);
    found->finished_at = unix_now();
}

std::deque<OutgoingDelivery> AppState::deliveries() const {
    std::shared_lock lock(deliveries_mutex_);
    return deliveries_;
}

bool AppState::remove_media(std::string_view filename) {
    std::unique_lock lock(media_mutex_);
    return std::erase_if(media_, [&](const MediaItem& item) { return item.filename == filename; }) > 0;
}

// A file counts as trusted if it was marked so, or if its sender is trusted at the moment of
// asking. Trusting a device later thus covers its earlier files, while withdrawing trust does not
// change a file that carries the mark.
bool AppState::media_is_trusted(std::string_view filename) const {
    std::string fingerprint;
    {
        std::shared_lock lock(media_mutex_);
        const auto found = std::ranges::find(media_, filename, &MediaItem::filename);
        if (found == media_.end()) return false;
        if (found->trusted) return true;
        fingerprint = found->sender_fingerprint;
    }
    // Without a known sender there is nobody whose trust could be looked up.
    if (fingerprint.empty()) return false;
    const auto peer = peers->find(fingerprint);
    return peer && peer->verified;
}

std::deque<MediaItem> AppState::media() const {
    std::shared_lock lock(media_mutex_);
    return media_;
}

void AppState::upsert_transfer(TransferProgress record) {
    std::unique_lock lock(transfers_mutex_);
    // a resumed transfer stays marked as such for its whole life
    if (const auto* existing = transfers_.find(record.id); existing && !record.resumed_from)
        record.resumed_from = existing->resumed_from;
    transfers_.upsert(std::move(record));
}

// The caller has to go on with the returned id, which may differ from the one it passed. With
// "a.bin" and "a.bin_2" already listed, a further "a.bin" becomes "a.bin_3". Search and insert
// share one lock, so two callers cannot get the same id.
std::string AppState::add_transfer_unique(TransferProgress record) {
    const std::string base = std::move(record.id);
    std::unique_lock lock(transfers_mutex_);
    std::string id = base;
    for (unsigned suffix = 2; transfers_.contains(id); ++suffix)
        id = base + "_" + std::to_string(suffix);
    record.id = id;
    transfers_.insert(transfers_.begin(), std::move(record));
    return id;
}

void AppState::remove_transfer(std::string_view id) {
    std::unique_lock lock(transfers_mutex_);
    transfers_.erase(id);
}

// Age check and removal share one lock, so a transfer that was updated just before is kept. A
// record updated exactly at the limit stays too.
void AppState::remove_transfer_if_older(std::string_view id, std::uint64_t updated_before) {
    std::unique_lock lock(transfers_mutex_);
    if (const auto* record = transfers_.find(id); record && record->updated_at < updated_before)
        transfers_.erase(id);
}

std::optional<TransferProgress> AppState::transfer(std::string_view id) const {
    std::shared_lock lock(transfers_mutex_);
    if (const auto* record = transfers_.find(id)) return *record;
    return std::nullopt;
}

TransferList AppState::transfers() const {
    std::shared_lock lock(transfers_mutex_);
    return transfers_;
}

// Test and start happen under one lock, so of two simultaneous requests only one gets true. The
// counters of the previous scan are reset here.
bool AppState::start_scan(std::string range, std::uint64_t total) {
    std::unique_lock lock(scan_mutex_);
    if (scan_.active) return false;
    scan_ = ScanProgress{true, std::move(range), 0, total, 0};
    return true;
}

bool AppState::scan_active() const {
    std::shared_lock lock(scan_mutex_);
    return scan_.active;
}

void AppState::count_scanned(bool found) {
    std::unique_lock lock(scan_mutex_);
    ++scan_.scanned;
    if (found) ++scan_.found;
}

// Only the active mark is cleared; range and counters stay readable until the next scan starts.
// Addresses still to be counted have to be reported before this call to be part of the result.
std::uint64_t AppState::finish_scan() {
    std::unique_lock lock(scan_mutex_);
    scan_.active = false;
    return scan_.found;
}

ScanProgress AppState::scan() const {
    std::shared_lock lock(scan_mutex_);
    return scan_;
}

std::deque<RefusedAttempt> AppState::refused() const {
    std::shared_lock lock(refused_mutex_);
    return refused_;
}

std::deque<std::string> AppState::logs() const {
    std::shared_lock lock(logs_mutex_);
    return logs_;
}

std::optional<PeerDevice> AppState::set_trust(const std::string& fingerprint, bool trusted) {
    auto entry = peers->set_verified(fingerprint, trusted);
    // Once a device is trusted, its refused attempts are no longer of use. Withdrawing trust
    // leaves the list as it is.
    if (entry && trusted) {
        std::unique_lock lock(refused_mutex_);
        std::erase_if(refused_, [&](const auto& attempt) { return attempt.fingerprint == fingerprint; });
    }
    return entry;
}

void AppState::mark_offline_if_silent(const std::string& fingerprint) {
    std::unique_lock lock(peers->mutex_);
    const auto found = peers->entries_.find(fingerprint);
    if (found == peers->entries_.end()) return;
    // The missed answer is noted at once, while the peer goes offline only after more than
    // offline_after_secs without a sighting.
    peers->unanswered_.insert(fingerprint);
    const std::uint64_t now = unix_now();
    auto& peer = found->second;
    // If the clock was set back, the unsigned difference would wrap to a huge number and put the
    // peer offline at once; the silence counts as 0 instead.
    const std::uint64_t silent_for = now > peer.last_seen ? now - peer.last_seen : 0;
    if (silent_for > offline_after_secs) peer.online = false;
}

// Removes the longest silent untrusted peers without a proven address, and only as many as exceed
// quiet_untrusted_peers. With 50 untrusted, 40 tolerated and 15 silent, 10 go; with 6 silent, just
// those 6. Trusted peers are neither counted nor removed.
std::size_t AppState::expire_unproven_peers() {
    const std::uint64_t now = unix_now();
    std::unique_lock lock(peers->mutex_);
    std::size_t untrusted = 0;
    std::vector<std::pair<std::uint64_t, std::string>> silent; // last_seen, id
    for (const auto& [id, peer] : peers->entries_) {
        if (peer.verified) continue;
        ++untrusted;
        const std::uint64_t silent_for = now > peer.last_seen ? now - peer.last_seen : 0;
        if (peer.proven_ips == 0 && silent_for > unproven_peer_expiry_secs)
            silent.emplace_back(peer.last_seen, id);
    }
    if (untrusted <= quiet_untrusted_peers) return 0;
    // The return above guarantees that the subtraction cannot wrap.
    const std::size_t going = std::min(silent.size(), untrusted - quiet_untrusted_peers);
    // Brings the entries with the oldest last_seen to the front without sorting the rest. If all
    // silent ones go, the position is the end and the order does not matter.
    std::ranges::nth_element(silent, silent.begin() + static_cast<std::ptrdiff_t>(going));
    for (std::size_t i = 0; i < going; ++i) {
        peers->entries_.erase(silent[i].second);
        peers->unanswered_.erase(silent[i].second);
    }
    return going;
}

// A missing answer is noted only for a peer still in the table; otherwise one forgotten while the
// question was under way would leave its id in the set.
void AppState::note_answer(const std::string& fingerprint, bool answered) {
    std::unique_lock lock(peers->mutex_);
    if (!answered && peers->entries_.contains(fingerprint))
        peers->unanswered_.insert(fingerprint);
    else if (answered)
        peers->unanswered_.erase(fingerprint);
}

// A peer that is both trusted and online is left untouched and reported as such. A forgotten
// device is not barred: its next sighting makes a new, untrusted entry.
AppState::Forgotten AppState::forget(const std::string& fingerprint) {
    Forgotten forgotten;
    {
        std::unique_lock lock(peers->mutex_);
        const auto found = peers->entries_.find(fingerprint);
        if (found == peers->entries_.end()) return forgotten;
        if (found->second.verified && found->second.online) {
            forgotten.outcome = ForgetOutcome::trusted_and_online;
            return forgotten;
        }
        // Read before the erase, which invalidates found.
        forgotten.was_trusted = found->second.verified;
        peers->entries_.erase(found);
        peers->unanswered_.erase(fingerprint);
    }
    {
        std::unique_lock lock(refused_mutex_);
        std::erase_if(refused_, [&](const auto& attempt) { return attempt.fingerprint == fingerprint; });
    }
    forgotten.outcome = ForgetOutcome::forgotten;
    return forgotten;
}

// The index holds iterators into its own list and views of its own ids, so copying it would point
// into the other object. It is rebuilt over the copied items instead.
TransferList& TransferList::operator=(const TransferList& other) {
    if (this != &other) {
        items_ = other.items_;
        reindex();
    }
    return *this;
}

const TransferProgress* TransferList::find(std::string_view id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : &*found->second;
}

// A record with a known id is replaced where it stands and pos is ignored, so updating a transfer
// does not change its place. Only a new id goes in at pos.
TransferList::const_iterator TransferList::insert(const_iterator pos, TransferProgress record) {
    if (const auto found = index_.find(record.id); found != index_.end()) {
        // the key views the old id, which is equal but about to be replaced
        const auto item = found->second;
        index_.erase(found);
        *item = std::move(record);
        index_.emplace(item->id, item);
        return item;
    }
    const auto item = items_.insert(pos, std::move(record));
    // The key has to view the id stored in the list; the one in record has been moved from.
    index_.emplace(item->id, item);
    return item;
}

void TransferList::upsert(TransferProgress record) {
    insert(items_.begin(), std::move(record));
}

bool TransferList::erase(std::string_view id) {
    const auto found = index_.find(id);
    if (found == index_.end()) return false;
    const auto item = found->second;
    // The index entry goes first, because its key views the id inside the item about to be
    // destroyed.
    index_.erase(found);
    items_.erase(item);
    return true;
}

void TransferList::reindex() {
    index_.clear();
    for (auto item = items_.begin(); item != items_.end(); ++item)
        index_.emplace(item->id, item);
}

} // namespace tessaly::models
