#include "models/app_state.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

#include "models/clock.hpp"
#include "models/look_alike.hpp"
#include "models/input.hpp"
#include "util/ascii.hpp"
#include "util/blocking.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tessaly::models {
namespace {

// A device that keeps trying gets one log line per this many seconds.
constexpr std::uint64_t refused_log_secs = 60;
constexpr const char* look_alike_log =
    "Внимание: устройство '{}' ({}:{}) показывает PIN [{}], как и уже известное устройство '{}' ({}:{}), но у него "
    "другой сертификат; одно из них может быть подделкой. Перед заверением сравните код проверки на обоих экранах";
constexpr const char* look_alike_own_log =
    "Внимание: устройство '{}' ({}:{}) показывает PIN [{}], как и это устройство '{}', но у него другой "
    "сертификат; это может быть подделка. Перед заверением сравните код проверки на обоих экранах";

constexpr std::size_t pin_length = 8; // characters of the fingerprint shown as the PIN
constexpr std::string_view console_prefix = "[LOG] ";
constexpr std::string_view loopback_address = "127.0.0.1";
constexpr std::string_view any_address = "0.0.0.0";

bool is_console_control(char32_t cp) {
    return (cp < 0x20 && cp != '\t') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

void append_hex_escape(std::string& out, unsigned value) {
    const char byte = static_cast<char>(value);
    out += "\\x";
    out += util::to_hex(std::string_view(&byte, 1));
}

// Puts the address at `position` of the list, taking it out of where it was; keeps the proven count right
// and the list within max_peer_addresses (the last, least recent, address goes).
void place_address(PeerDevice& peer, std::string ip, std::size_t position, bool proven) {
    if (auto old = std::find(peer.ips.begin(), peer.ips.end(), ip); old != peer.ips.end()) {
        const auto index = static_cast<std::size_t>(old - peer.ips.begin());
        if (index < peer.proven_ips) --peer.proven_ips;
        peer.ips.erase(old);
    }
    position = std::min(position, peer.ips.size());
    peer.ips.insert(peer.ips.begin() + static_cast<std::ptrdiff_t>(position), std::move(ip));
    if (proven) ++peer.proven_ips;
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
    place_address(peer, std::move(ip), peer.proven_ips, false);
}

// Makes room for one more untrusted entry: the untrusted entry heard from longest ago goes. Under the
// table's write lock; a linear pass, but only once the table is full, and the table stays small.
void evict_for_newcomer(PeerTable& table) {
    if (table.entries.size() < max_untrusted_peers) return;
    std::size_t untrusted = 0;
    auto oldest = table.entries.end();
    for (auto entry = table.entries.begin(); entry != table.entries.end(); ++entry) {
        if (entry->second.verified) continue;
        ++untrusted;
        if (oldest == table.entries.end() || entry->second.last_seen < oldest->second.last_seen)
            oldest = entry;
    }
    if (untrusted >= max_untrusted_peers) table.entries.erase(oldest);
}

std::size_t text_bytes(const TextItem& item) {
    return item.sender.size() + item.text.size();
}

} // namespace

std::string pin_of(std::string_view fingerprint) {
    std::string pin;
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < pin_length && pos < fingerprint.size(); ++taken) {
        const util::utf8::Step step = util::utf8::next(fingerprint, pos);
        if (step.code_point == util::utf8::invalid) {
            pin += util::utf8::replacement_character;
        } else if (step.length == 1) {
            pin += util::ascii_upper(fingerprint[pos]);
        } else {
            pin.append(fingerprint.substr(pos, step.length));
        }
        pos += step.length;
    }
    return pin;
}

std::string escape_for_console(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t pos = 0; pos < message.size();) {
        const util::utf8::Step step = util::utf8::next(message, pos);
        if (step.code_point == util::utf8::invalid) {
            // a stray byte such as 0x9B is a control sequence introducer to some terminals
            for (std::size_t i = 0; i < step.length; ++i)
                append_hex_escape(out, static_cast<unsigned char>(message[pos + i]));
        } else if (is_console_control(step.code_point)) {
            append_hex_escape(out, static_cast<unsigned>(step.code_point));
        } else {
            out.append(message.substr(pos, step.length));
        }
        pos += step.length;
    }
    return out;
}

void write_console_log(std::string_view message) {
    // One write per line, flushed at once: whoever reads the node's output sees every line as it happens.
    std::string console;
    console.reserve(console_prefix.size() + message.size() + 1);
    console += console_prefix;
    console += escape_for_console(message);
    console += '\n';
    std::fwrite(console.data(), 1, console.size(), stdout);
    std::fflush(stdout);
}

AppState::AppState(std::string device_name, std::string my_ip, std::uint16_t p2p_port,
                   std::string my_fingerprint, std::shared_ptr<PeerTable> peers,
                   std::shared_ptr<tls::HttpsClient> pinned_client,
                   std::shared_ptr<tls::HttpsClient> probe_client, bool trusted_only)
    : device_name(std::move(device_name)), my_ip(std::move(my_ip)), p2p_port(p2p_port),
      my_fingerprint(std::move(my_fingerprint)),
      peers(peers ? std::move(peers) : std::make_shared<PeerTable>()),
      pinned_client(std::move(pinned_client)), probe_client(std::move(probe_client)),
      trusted_only(trusted_only),
      // versions of one run never meet those of an earlier run that a page may still hold
      texts_version(unix_now() * 1000) {}

void AppState::add_log(std::string message) {
    write_console_log(message);

    std::string stored;
    {
        std::unique_lock lock(logs_mutex);
        if (logs.size() >= max_logs) logs.pop_back();
        stored = "[" + std::to_string(unix_now()) + "] ";
        stored += message;
        logs.push_front(std::move(stored));
    }
}

void AppState::add_log(std::string_view message) {
    add_log(std::string(message));
}

bool AppState::upsert_peer(std::string name, std::string ip, std::uint16_t port, std::string fingerprint,
                           Evidence evidence) {
    if (fingerprint == my_fingerprint || !is_fingerprint(fingerprint) || ip.empty() ||
        ip.size() > max_address_bytes || ip == loopback_address || ip == any_address)
        return false;
    name = cut_name(name);

    const std::uint64_t now = unix_now();
    std::string line;    // the log line of an insert, written once the table's lock is released
    std::string warning; // a look-alike PIN, likewise
    {
        // Looking up and inserting under one holding of the lock: two first sightings of one peer at the
        // same time make one entry and one log line, and an entry that the user has trusted in the meantime
        // is refreshed, never replaced by a fresh untrusted one.
        std::unique_lock lock(peers->mutex);
        if (auto found = peers->entries.find(fingerprint); found != peers->entries.end()) {
            PeerDevice& known = found->second;
            // The trust file holds each trusted peer's last name, addresses and port.
            const bool trusted = known.verified;
            const std::string old_name = trusted ? known.name : std::string();
            const std::uint16_t old_port = known.port;
            const std::vector<std::string> old_ips = trusted ? known.ips : std::vector<std::string>();
            refresh_peer(known, std::move(name), std::move(ip), port, now, evidence);
            const bool kept_fields_changed =
                trusted && (known.name != old_name || known.port != old_port || known.ips != old_ips);
            lock.unlock();
            if (kept_fields_changed) save_trust_soon();
            return false;
        }
        evict_for_newcomer(*peers);
        PeerDevice peer;
        peer.id = fingerprint;
        peer.name = name;
        peer.ips.push_back(ip);
        peer.proven_ips = evidence == Evidence::authenticated ? 1 : 0;
        peer.port = port;
        peer.fingerprint = fingerprint;
        peer.pin_code = pin_of(fingerprint);
        peer.verified = false;
        peer.online = true;
        peer.last_seen = now;
        line = "Обнаружено устройство '" + name + "' (" + ip + ":" + std::to_string(port) + ") PIN: [" +
               peer.pin_code + "]";
        // A second fingerprint with a PIN already known may be a forgery made to look like that device.
        if (same_pin(peer.pin_code, my_pin())) {
            warning = util::fill(look_alike_own_log, name, ip, port, peer.pin_code, device_name);
        } else {
            for (const auto& [other_fp, other] : peers->entries) {
                if (!same_pin(other.pin_code, peer.pin_code)) continue;
                warning = util::fill(look_alike_log, name, ip, port, peer.pin_code, other.name,
                                     other.ips.empty() ? std::string() : other.ips.front(), other.port);
                break;
            }
        }
        peers->entries.emplace(std::move(fingerprint), std::move(peer));
    }
    // The log takes its own lock; the table's lock is never held with it.
    add_log(std::move(line));
    if (!warning.empty()) add_log(std::move(warning));
    return true;
}

void AppState::save_trust_now() {
    if (!saved) return;
    if (auto written = saved->save_trust(*peers); !written)
        add_log("Не удалось сохранить список заверенных устройств в " + saved->trust_path + ": " +
                written.error() + ". Доверие действует до перезапуска; проверьте права и место на диске.");
}

void AppState::save_trust_soon() {
    if (!saved) return;
    boost::asio::post(util::blocking_pool(), [self = weak_from_this()] {
        if (auto state = self.lock()) state->save_trust_now();
    });
}

void AppState::note_refused(const std::string& fingerprint, const char* kind, std::string ip) {
    RefusedAttempt attempt;
    {
        std::shared_lock lock(peers->mutex);
        const auto found = peers->entries.find(fingerprint);
        if (found == peers->entries.end() || found->second.verified) return;
        attempt = RefusedAttempt{fingerprint, found->second.name, found->second.pin_code, kind, std::move(ip), 1,
                                 unix_now()};
    }
    bool log = true;
    {
        std::unique_lock lock(refused_mutex);
        auto same = std::ranges::find(refused, fingerprint, &RefusedAttempt::fingerprint);
        if (same != refused.end()) {
            attempt.count = same->count + 1;
            // one log line a minute per device: a device that keeps trying cannot flood the log
            log = attempt.timestamp < same->timestamp || attempt.timestamp - same->timestamp >= refused_log_secs;
            if (!log) attempt.timestamp = same->timestamp;
            refused.erase(same);
        }
        refused.push_front(attempt);
        while (refused.size() > max_refused_attempts)
            refused.pop_back();
    }
    if (log)
        add_log(std::string("Отклонён ") + (attempt.kind == refused_text ? "текст" : "файл") +
                " от незаверенного устройства '" + attempt.name + "' [" + attempt.pin_code + "]" +
                (attempt.ip.empty() ? "" : " (" + attempt.ip + ")") +
                ": сравните PIN на обоих экранах и нажмите «Заверить», чтобы принимать от него данные");
}

void AppState::confirm_peer_address(const std::string& fingerprint, const std::string& ip) {
    std::unique_lock lock(peers->mutex);
    const auto found = peers->entries.find(fingerprint);
    if (found == peers->entries.end() || ip.empty()) return;
    auto& peer = found->second;
    // Already the first proven address: the common case of every delivery, nothing to move.
    if (peer.proven_ips > 0 && peer.ips.front() == ip) return;
    place_address(peer, ip, 0, true);
    const bool trusted = peer.verified;
    lock.unlock();
    if (trusted) save_trust_soon(); // the file keeps the proven address first
}

CertifiedSender AppState::note_client_certificate(const std::string& fingerprint) {
    // Every chunk of a file comes here: the write lock only the first time.
    {
        std::shared_lock lock(peers->mutex);
        const auto found = peers->entries.find(fingerprint);
        if (found == peers->entries.end()) return {};
        if (found->second.presents_certificate)
            return CertifiedSender{true, found->second.verified, found->second.name};
    }
    std::unique_lock lock(peers->mutex);
    const auto found = peers->entries.find(fingerprint);
    if (found == peers->entries.end()) return {};
    found->second.presents_certificate = true;
    return CertifiedSender{true, found->second.verified, found->second.name};
}

bool AppState::add_text(TextItem item) {
    std::size_t held = text_bytes(item);
    if (held > max_text_bytes) return false;
    std::unique_lock lock(texts_mutex);
    while (texts.size() >= max_texts)
        texts.pop_back();
    for (const auto& kept : texts)
        held += text_bytes(kept);
    while (held > max_text_bytes) {
        held -= text_bytes(texts.back());
        texts.pop_back();
    }
    texts.push_front(std::move(item));
    ++texts_version;
    return true;
}

void AppState::upsert_transfer(TransferProgress record) {
    std::unique_lock lock(transfers_mutex);
    // a resumed transfer stays marked as such for its whole life
    if (const auto* existing = transfers.find(record.id); existing && !record.resumed_from)
        record.resumed_from = existing->resumed_from;
    transfers.upsert(std::move(record));
}

void AppState::remove_transfer(std::string_view id) {
    std::unique_lock lock(transfers_mutex);
    transfers.erase(id);
}

void AppState::remove_transfer_if_older(std::string_view id, std::uint64_t updated_before) {
    std::unique_lock lock(transfers_mutex);
    if (const auto* record = transfers.find(id); record && record->updated_at < updated_before)
        transfers.erase(id);
}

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
