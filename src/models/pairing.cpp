/*
 * Writes and reads the text of a pairing code and keeps the one-time secrets behind it. A secret
 * is issued, redeemed once and then noted with the peer's name and fingerprint; status reads the
 * newest record to tell how far that has gone. The records share one list under a mutex, which the
 * public methods take and the private helpers expect to be held already. Pairings in progress are
 * tracked apart, under a mutex of their own, by claims that remove their fingerprint when
 * destroyed.
 */
#include "models/pairing.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "models/clock.hpp"
#include "models/input.hpp"
#include "util/ascii.hpp"
#include "util/hex.hpp"

namespace tessaly::models {

namespace {

// parse_pairing_code returns one of these as its error. It checks in a fixed order, so a code with
// several faults gets the text of the first one met.
constexpr const char* code_not_ours = "Это не код сопряжения Tessaly";
constexpr const char* code_other_version =
    "Код сопряжения другой версии: обновите программу на одном из устройств";
constexpr const char* code_damaged = "Код сопряжения повреждён или введён не полностью";
constexpr const char* code_bad_address = "В коде сопряжения недопустимый адрес";
constexpr const char* code_bad_port = "В коде сопряжения недопустимый порт";
constexpr const char* code_bad_fingerprint = "В коде сопряжения недопустимый отпечаток сертификата";
constexpr const char* code_bad_secret = "В коде сопряжения недопустимый секрет";

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_hex_of_length(std::string_view text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return util::hex_digit_value(c) >= 0; });
}

// A port is 1..65535 in plain digits, without a sign or a leading zero.
std::optional<std::uint16_t> strict_port(std::string_view text) {
    // Five digits reach at most 99999, so the value fits. "0" and "080" are both refused here for
    // the leading zero.
    if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit without reporting an error, so
    // "80a" is caught only by comparing the end pointer.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::string format_pairing_code(const PairingCode& code) {
    // Only an IPv6 address holds colons. The brackets keep them apart from the colons between
    // fields, and parse_pairing_code insists on them.
    const bool v6 = code.address.find(':') != std::string::npos;
    const std::string address = v6 ? "[" + code.address + "]" : code.address;
    return std::string(pairing_code_scheme) + ':' + std::string(pairing_code_version) + ':' + upper(address) +
           ':' + std::to_string(code.port) + ':' + upper(code.fingerprint) + ':' + upper(code.secret);
}

std::expected<PairingCode, std::string> parse_pairing_code(std::string_view text, bool loopback_lan) {
    text = trim_white_space(text);
    // SCHEME:VERSION: first; the address may hold colons (IPv6 in brackets), the last three fields do not.
    const auto first = text.find(':');
    if (first == std::string_view::npos || !util::iequals(text.substr(0, first), pairing_code_scheme))
        return std::unexpected(std::string(code_not_ours));
    text.remove_prefix(first + 1);
    const auto second = text.find(':');
    if (second == std::string_view::npos) return std::unexpected(std::string(code_damaged));
    // The version is compared before any field is cut, so a code of another version gets its own
    // message whatever the rest of it looks like.
    if (text.substr(0, second) != pairing_code_version)
        return std::unexpected(std::string(code_other_version));
    text.remove_prefix(second + 1);

    std::string_view fields[3];
    // Fields are cut from the right, because an IPv6 address has colons of its own. From
    // "[2001:DB8::1]:8080:F:S" the loop takes S, then F, then 8080, and leaves "[2001:DB8::1]" as
    // the address. A surplus field stays in that remainder and fails the address checks below.
    for (int i = 2; i >= 0; --i) {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected(std::string(code_damaged));
        fields[i] = text.substr(colon + 1);
        text = text.substr(0, colon);
    }
    std::string_view address_text = text;
    bool bracketed = false;
    if (address_text.size() >= 2 && address_text.front() == '[' && address_text.back() == ']') {
        address_text = address_text.substr(1, address_text.size() - 2);
        bracketed = true;
    }
    // The code carries the address in upper case, so its IPv6 hex digits are lowered again before
    // peer_address makes the canonical text.
    const std::string address_lower = lower(address_text);
    const bool looks_v6 = address_lower.find(':') != std::string::npos;
    // IPv6 only in brackets and IPv4 only without; either must be an address a peer may be reached at.
    if (looks_v6 != bracketed) return std::unexpected(std::string(code_bad_address));
    if (!looks_v6 && !parse_ipv4(address_lower)) return std::unexpected(std::string(code_bad_address));
    auto address = peer_address(address_lower, loopback_lan);
    if (!address) return std::unexpected(std::string(code_bad_address));

    const auto port = strict_port(fields[0]);
    if (!port) return std::unexpected(std::string(code_bad_port));
    if (!is_hex_of_length(fields[1], fingerprint_length))
        return std::unexpected(std::string(code_bad_fingerprint));
    if (!is_hex_of_length(fields[2], 2 * pairing_secret_bytes))
        return std::unexpected(std::string(code_bad_secret));
    // Both hex fields were accepted in either case; lowering them gives the form PairingCode
    // promises, whichever way the code was typed.
    return PairingCode{std::move(*address), *port, lower(fields[1]), lower(fields[2])};
}

bool secrets_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so texts of unequal length
    // have to be turned away first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<PairingSecrets::Issued> PairingSecrets::issue() {
    Record record;
    // A failure returns before the list is touched, so the code shown earlier stays live.
    if (RAND_bytes(record.secret.data(), static_cast<int>(record.secret.size())) != 1) return std::nullopt;
    const auto now = unix_now();
    record.issued_at = now;
    Issued issued{util::to_hex(std::string_view(reinterpret_cast<const char*>(record.secret.data()),
                                                record.secret.size())),
                  now + pairing_secret_lifetime_secs};
    std::lock_guard lock(mutex_);
    drop_forgotten(now);
    // Older secrets are retired rather than erased, so that redeem can still answer "expired" or
    // "used" for them.
    for (auto& older : records_)
        older.live = false;
    records_.push_back(std::move(record));
    // The newest record sits at the end, so the surplus goes from the front: a 17th record pushes
    // out the oldest one.
    if (records_.size() > max_remembered_pairing_secrets)
        records_.erase(records_.begin(),
                       records_.begin() +
                           static_cast<std::ptrdiff_t>(records_.size() - max_remembered_pairing_secrets));
    return issued;
}

// Compares the presented secret with every remembered one, whichever matches, so that the time taken does not
// tell which record (if any) is nearest. The caller holds the lock.
PairingSecrets::Record* PairingSecrets::find(std::string_view secret_hex) {
    std::string presented(pairing_secret_bytes, '\0');
    // Text that is not hex, or not exactly 16 bytes once decoded, matches nothing, and redeem
    // reports it as wrong.
    if (auto bytes = util::from_hex(secret_hex); bytes && bytes->size() == pairing_secret_bytes)
        presented = std::move(*bytes);
    else
        return nullptr;
    Record* found = nullptr;
    for (auto& record : records_) {
        const std::string_view held(reinterpret_cast<const char*>(record.secret.data()),
                                    record.secret.size());
        if (secrets_equal(presented, held)) found = &record;
    }
    // The pointer leads into records_, so it holds only while the lock is kept and the list is
    // unchanged. That is why redeem drops old records before it calls this.
    return found;
}

void PairingSecrets::drop_forgotten(std::uint64_t now) {
    // A secret issued at 1000 can pair until 1299 and is remembered until 4599; at 4600 it is
    // dropped and from then on counts as wrong.
    std::erase_if(records_,
                  [now](const Record& r) { return now >= r.issued_at + pairing_secret_memory_secs; });
}

PairingOutcome PairingSecrets::redeem(std::string_view secret_hex) {
    const auto now = unix_now();
    std::lock_guard lock(mutex_);
    drop_forgotten(now);
    Record* record = find(secret_hex);
    if (!record) return PairingOutcome::wrong;
    // Use is tested before age, so a spent secret is still reported as used after its lifetime has
    // run out.
    if (record->used) return PairingOutcome::used;
    // A clock set back before the issue counts as expired as well: the lifetime can no longer be told.
    if (!record->live || now < record->issued_at || now >= record->issued_at + pairing_secret_lifetime_secs)
        return PairingOutcome::expired;
    // The check and this change happen under one lock, so of two simultaneous presentations of a
    // secret only one is accepted.
    record->used = true;
    record->live = false;
    return PairingOutcome::accepted;
}

void PairingSecrets::note_paired(std::string_view secret_hex, std::string name, std::string fingerprint) {
    std::lock_guard lock(mutex_);
    // Only a secret that redeem has accepted can be given a peer. If its record has been dropped
    // meanwhile, the call does nothing.
    if (Record* record = find(secret_hex); record && record->used) {
        record->paired_name = std::move(name);
        record->paired_fingerprint = std::move(fingerprint);
    }
}

PairingStatus PairingSecrets::status() const {
    const auto now = unix_now();
    std::lock_guard lock(mutex_);
    PairingStatus status;
    if (records_.empty()) return status;
    const Record& latest = records_.back();
    // Tested before the time window, so a finished pairing is still shown as paired after the
    // code's lifetime. A used secret without a noted fingerprint falls through to waiting, and to
    // expired once the lifetime ends.
    if (latest.used && !latest.paired_fingerprint.empty()) {
        status.state = PairingStatus::State::paired;
        status.paired_name = latest.paired_name;
        status.paired_fingerprint = latest.paired_fingerprint;
    } else if ((latest.live || latest.used) && now >= latest.issued_at &&
               now < latest.issued_at + pairing_secret_lifetime_secs) {
        // (a secret just presented counts as waiting until its peer is trusted and noted)
        status.state = PairingStatus::State::waiting;
        status.expires_at = latest.issued_at + pairing_secret_lifetime_secs;
    } else {
        status.state = PairingStatus::State::expired;
    }
    return status;
}

std::optional<PairingsUnderway::Claim> PairingsUnderway::claim(const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    // Looking up and inserting are one step under the lock, so two callers cannot both claim the
    // same fingerprint.
    if (!fingerprints_.insert(fingerprint).second) return std::nullopt;
    return std::optional<Claim>(std::in_place, *this, fingerprint);
}

PairingsUnderway::Claim::~Claim() {
    // A claim that was moved from has no owner and must not free the fingerprint its successor
    // still holds. The owner has to outlive its claims, since its mutex is locked here.
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->fingerprints_.erase(fingerprint_);
}

} // namespace tessaly::models
