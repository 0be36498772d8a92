/*
 * Keeps one guest session in memory: its token and end, the files on offer, the owner's uploads
 * under way and the guest's offers. Public methods take the mutex, and the private helpers expect
 * it to be held already, since it is not recursive. An owner's upload goes from reserve_upload()
 * to add_upload() or drop_upload(). A guest's offer starts as waiting and is answered once; an
 * accepted text is settled by text_delivered(), an accepted file passes through begin_upload(),
 * progress() and finish_upload(). Time comes in as an argument, and nothing runs on a timer:
 * lateness is noticed when a method is called.
 */
#include "guest/session.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "models/input.hpp"
#include "p2p/partials.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tessaly::guest {

namespace {

constexpr const char* too_many_offers = "Слишком много предложений ждут ответа: не больше {} одновременно";
constexpr const char* long_name = "Имя файла длиннее {} байт";
constexpr const char* long_text = "Текст длиннее {} байт";
constexpr const char* empty_text = "Пустой текст";
constexpr const char* bad_text = "Текст не в UTF-8";
constexpr const char* no_offer = "Такого предложения нет";
constexpr const char* already_answered = "На это предложение уже ответили";
constexpr const char* not_accepted = "Владелец ещё не принял этот файл";
constexpr const char* no_length = "Нужна длина тела (Content-Length)";
constexpr const char* wrong_size = "Размер не совпадает с предложенным: {} байт вместо {}";
constexpr const char* too_many_files = "В гостевом доступе уже {} файлов";
constexpr const char* too_many_owner_files = "В гостевом доступе уже {} файлов с этого устройства";
constexpr const char* too_many_owner_bytes = "Файлы для гостя вместе больше {} МБ";
constexpr const char* not_started = "Гость не начал передачу";
constexpr const char* file_label = "Гость предлагает '{}' ({} МБ)";
constexpr const char* text_label = "Гость предлагает текст";

// Settled offers are final and may be forgotten by keep_bounded(). Accepted and uploading ones are
// not settled, so they still take a place under max_open_offers.
bool settled(OfferStatus status) {
    return status == OfferStatus::done || status == OfferStatus::declined || status == OfferStatus::failed;
}

// The part of an offer that both pages see. The text is left out on purpose: owner_view() adds it
// for the owner alone.
nlohmann::json offer_json(const Offer& offer) {
    return {{"id", offer.id},
            {"kind", offer.kind == OfferKind::file ? "file" : "text"},
            {"name", offer.name},
            {"size", offer.size},
            {"status", status_name(offer.status)},
            {"received", offer.received},
            {"error", offer.error}};
}

nlohmann::json files_json(const std::vector<SharedFile>& files) {
    auto out = nlohmann::json::array();
    for (const auto& file : files)
        out.push_back({{"id", file.id}, {"name", file.name}, {"size", file.size}});
    return out;
}

} // namespace

std::string_view status_name(OfferStatus status) {
    switch (status) {
    case OfferStatus::waiting:
        return "waiting";
    case OfferStatus::accepted:
        return "accepted";
    case OfferStatus::uploading:
        return "uploading";
    case OfferStatus::done:
        return "done";
    case OfferStatus::declined:
        return "declined";
    case OfferStatus::failed:
        return "failed";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new status is not handled.
    return "failed";
}

// For example, 1572864 bytes give 1.5 and so "1,5", while 20971520 bytes give "20". Anything under
// about 0.05 MiB shows as "0,0".
std::string megabytes(std::uint64_t bytes) {
    const double value = static_cast<double>(bytes) / (1024.0 * 1024.0);
    char text[32];
    if (value < 10)
        std::snprintf(text, sizeof text, "%.1f", value);
    else
        std::snprintf(text, sizeof text, "%.0f", value);
    std::string out(text);
    // the decimal comma of Russian, whatever the process's locale
    if (const auto point = out.find('.'); point != std::string::npos) out[point] = ',';
    return out;
}

// The token is drawn before anything is touched, so a failure leaves a running session as it was.
// The count of wrong tokens is not cleared either: reopening does not lift an address's limit.
std::optional<std::string> Session::open(std::uint64_t now) {
    auto token = util::random_hex(token_bytes);
    if (!token) return std::nullopt;
    std::lock_guard lock(mutex_);
    token_ = *token;
    expires_at_ = now + session_lifetime_secs;
    shared_.clear();
    uploads_.clear();
    offers_.clear();
    return token;
}

// Only the records go: files on the disk are not touched here. A transfer still running finds its
// id unknown afterwards, which the later calls allow for.
void Session::close() {
    std::lock_guard lock(mutex_);
    token_.reset();
    expires_at_ = 0;
    shared_.clear();
    uploads_.clear();
    offers_.clear();
}

// The end itself is already outside: a session opened at 1000 with a lifetime of 1800 is open at
// 2799 and closed at 2800. True also means that token_ holds a value, which check() relies on.
bool Session::open_locked(std::uint64_t now) const {
    return token_ && now < expires_at_;
}

bool Session::is_open(std::uint64_t now) const {
    std::lock_guard lock(mutex_);
    return open_locked(now);
}

// Differs from !is_open(): a session that was closed, or never opened, has no token and is not
// expired. Expiry clears nothing by itself.
bool Session::expired(std::uint64_t now) const {
    std::lock_guard lock(mutex_);
    return token_ && now >= expires_at_;
}

std::optional<std::string> Session::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

std::uint64_t Session::expires_at() const {
    std::lock_guard lock(mutex_);
    return expires_at_;
}

TokenCheck Session::check(std::string_view given, const std::string& remote, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (wrong_tokens_.used_up(remote, now)) return TokenCheck::limited;
    // The order of the conditions matters: token_ is read only once the session is known to be
    // open, and CRYPTO_memcmp() needs two buffers of equal length. With no open session any token
    // is wrong and is counted like a bad guess.
    const bool right = open_locked(now) && given.size() == token_->size() &&
                       CRYPTO_memcmp(given.data(), token_->data(), given.size()) == 0;
    if (right) return TokenCheck::passed;
    // the try that uses the window up is still only wrong; the next ones are limited
    return wrong_tokens_.allow(remote, now) ? TokenCheck::wrong : TokenCheck::limited;
}

// The caller holds the lock. Files, uploads and offers draw from the same counter, so an id names
// one thing only, whatever its kind.
std::string Session::next_id() {
    return std::to_string(++ids_);
}

// Adds an entry for a file that stays where it is. A path that is already shared returns the
// existing entry with its old id and size, and does so before the limit is checked, so repeating a
// share works even when the list is full.
std::expected<SharedFile, Refusal> Session::share(std::string name, std::string path, std::uint64_t size,
                                                  std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (!open_locked(now)) return std::unexpected(Refusal{409, session_closed_text});
    // the same file twice is one entry
    for (const auto& file : shared_)
        if (file.path == path) return file;
    if (shared_.size() >= max_shared_files)
        return std::unexpected(Refusal{429, util::fill(too_many_files, max_shared_files)});
    shared_.push_back(SharedFile{next_id(), std::move(name), std::move(path), size});
    return shared_.back();
}

// The entry is moved out before the erase, which would otherwise destroy the path that the caller
// needs to remove an owned file.
std::optional<SharedFile> Session::unshare(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(shared_.begin(), shared_.end(), [&](const SharedFile& file) { return file.id == id; });
    if (it == shared_.end()) return std::nullopt;
    SharedFile taken = std::move(*it);
    shared_.erase(it);
    return taken;
}

// Limits are checked against finished owner files plus reservations, so that several uploads
// running at once cannot together pass a limit that each of them meets alone. The id returned
// becomes the entry's id in add_upload().
std::expected<std::string, Refusal> Session::reserve_upload(std::uint64_t bytes, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (!open_locked(now)) return std::unexpected(Refusal{409, session_closed_text});
    std::size_t files = uploads_.size();
    std::uint64_t held = 0;
    for (const auto& upload : uploads_)
        held += upload.second;
    for (const auto& file : shared_) {
        if (!file.owned) continue;
        ++files;
        held += file.size;
    }
    // Two limits meet here: the owner's uploaded files, and all entries of the session, where a
    // reservation counts as a future entry.
    if (files >= max_owner_files || shared_.size() + uploads_.size() >= max_shared_files)
        return std::unexpected(Refusal{429, util::fill(too_many_owner_files, files)});
    // Compares with what is left instead of adding, so a huge declared length cannot overflow the
    // sum. With 3 GiB held of 4, up to 1 GiB passes; std::min() keeps the remainder from going
    // below zero.
    if (bytes > max_owner_bytes - std::min(held, max_owner_bytes))
        return std::unexpected(Refusal{413, util::fill(too_many_owner_bytes, max_owner_bytes >> 20)});
    std::string id = next_id();
    uploads_.emplace_back(id, bytes);
    return id;
}

// Turns a reservation into an entry under the same id. The size is the reserved one, so the caller
// must have checked that exactly that many bytes were written. On refusal the file is still on the
// disk, and removing it is the caller's task.
std::expected<SharedFile, Refusal> Session::add_upload(const std::string& id, std::string name,
                                                       std::string path, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(uploads_.begin(), uploads_.end(),
                                 [&](const auto& upload) { return upload.first == id; });
    // a session closed (or opened anew) while the upload ran has forgotten it
    if (it == uploads_.end() || !open_locked(now)) return std::unexpected(Refusal{409, session_closed_text});
    const std::uint64_t size = it->second;
    uploads_.erase(it);
    shared_.push_back(SharedFile{id, std::move(name), std::move(path), size, true});
    return shared_.back();
}

// Does nothing for an unknown id, so it may be called after the session was closed or reopened.
void Session::drop_upload(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(uploads_, [&](const auto& upload) { return upload.first == id; });
}

// Returns a copy, which stays valid when the entry is removed or the session closes after the lock
// is released.
std::optional<SharedFile> Session::shared(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& file : shared_)
        if (file.id == id) return file;
    return std::nullopt;
}

// The pointer leads into the vector: use it only under the lock, and not after offers_ has been
// added to or erased from.
Offer* Session::find_offer(const std::string& id) {
    for (auto& offer : offers_)
        if (offer.id == id) return &offer;
    return nullptr;
}

std::size_t Session::open_offers() const {
    return std::count_if(offers_.begin(), offers_.end(),
                         [](const Offer& offer) { return !settled(offer.status); });
}

// Run before statuses are read or open offers counted, so an abandoned file frees its place
// without a timer. Answered at 1000 and not begun by 1600, it fails. Texts are left alone, as the
// owner's side delivers them, and so are uploads that have begun.
void Session::give_up_stale(std::uint64_t now) {
    for (auto& offer : offers_) {
        if (offer.status == OfferStatus::accepted && offer.kind == OfferKind::file &&
            now - offer.answered >= accepted_upload_start_secs) {
            offer.status = OfferStatus::failed;
            offer.error = not_started;
        }
    }
}

// Stops as soon as the count is back at the limit: with 201 offers just the oldest settled one
// goes, even if older unsettled ones stand before it. erase() returns the next position, so the
// iterator moves on only when nothing was removed.
void Session::keep_bounded() {
    // the oldest settled offers leave first; open ones are bounded by max_open_offers
    for (auto it = offers_.begin(); offers_.size() > max_kept_offers && it != offers_.end();) {
        if (settled(it->status))
            it = offers_.erase(it);
        else
            ++it;
    }
}

// The length limit applies to the name as sent, before cleaning, which bounds the work done on it.
// Invalid UTF-8 is repaired first, so the cleaning and the JSON views get valid text.
std::expected<Offer, Refusal> Session::offer_file(std::string_view name, std::uint64_t size,
                                                  std::uint64_t now) {
    if (name.size() > max_offer_name_bytes)
        return std::unexpected(Refusal{400, util::fill(long_name, max_offer_name_bytes)});
    // the name it will be stored under, shown to the owner before the answer
    std::string cleaned = models::fit_filename(models::clean_filename(util::utf8::make_valid(name)),
                                               p2p::max_stored_filename_bytes);
    std::lock_guard lock(mutex_);
    if (!open_locked(now)) return std::unexpected(Refusal{404, session_closed_text});
    // Stale offers are given up before the count, or abandoned files could keep the guest from
    // offering anything new.
    give_up_stale(now);
    if (open_offers() >= max_open_offers)
        return std::unexpected(Refusal{429, util::fill(too_many_offers, max_open_offers)});
    Offer offer;
    offer.id = next_id();
    offer.kind = OfferKind::file;
    offer.name = std::move(cleaned);
    offer.size = size;
    offer.created = now;
    // A copy goes into the list and the local one is returned, so the result does not depend on
    // how keep_bounded() rearranges the vector.
    offers_.push_back(offer);
    keep_bounded();
    return offer;
}

// Unlike a name, a bad text is refused and not repaired. It must be valid UTF-8 because
// owner_view() puts it into a JSON document, and nlohmann::json by default throws when it
// serialises anything else.
std::expected<Offer, Refusal> Session::offer_text(std::string text, std::uint64_t now) {
    if (text.empty()) return std::unexpected(Refusal{400, empty_text});
    if (text.size() > max_guest_text_bytes)
        return std::unexpected(Refusal{413, util::fill(long_text, max_guest_text_bytes)});
    if (!util::utf8::is_valid(text)) return std::unexpected(Refusal{400, bad_text});
    std::lock_guard lock(mutex_);
    if (!open_locked(now)) return std::unexpected(Refusal{404, session_closed_text});
    give_up_stale(now);
    if (open_offers() >= max_open_offers)
        return std::unexpected(Refusal{429, util::fill(too_many_offers, max_open_offers)});
    Offer offer;
    offer.id = next_id();
    offer.kind = OfferKind::text;
    offer.size = text.size();
    offer.text = std::move(text);
    offer.created = now;
    offers_.push_back(offer);
    keep_bounded();
    offer.text.clear(); // the guest gets its id, not its text back
    return offer;
}

// Only a waiting offer can be answered, so a second click, or a second page of the owner's, gets
// 409 and a text is not delivered twice.
std::expected<Offer, Refusal> Session::answer(const std::string& id, bool accept, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (!open_locked(now)) return std::unexpected(Refusal{409, session_closed_text});
    Offer* offer = find_offer(id);
    if (!offer) return std::unexpected(Refusal{404, no_offer});
    if (offer->status != OfferStatus::waiting) return std::unexpected(Refusal{409, already_answered});
    offer->status = accept ? OfferStatus::accepted : OfferStatus::declined;
    // For an accepted file this starts the time that give_up_stale() measures.
    offer->answered = now;
    // The copy must be taken before the text is cleared, as it carries the text to the caller.
    Offer answered = *offer;
    offer->text.clear(); // a text is the caller's to deliver now, a declined one is gone
    return answered;
}

void Session::text_delivered(const std::string& id, std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    if (Offer* offer = find_offer(id)) {
        offer->status = error ? OfferStatus::failed : OfferStatus::done;
        offer->error = error.value_or("");
    }
}

// The check and the change to uploading happen under one lock, so of two requests for the same
// file only the first begins; the second finds the status changed and gets 409. An offer that has
// just gone stale is refused the same way.
std::expected<Offer, Refusal>
Session::begin_upload(const std::string& id, std::optional<std::uint64_t> declared, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (!open_locked(now)) return std::unexpected(Refusal{404, session_closed_text});
    give_up_stale(now);
    Offer* offer = find_offer(id);
    if (!offer || offer->kind != OfferKind::file) return std::unexpected(Refusal{404, no_offer});
    if (offer->status != OfferStatus::accepted) return std::unexpected(Refusal{409, not_accepted});
    if (!declared) return std::unexpected(Refusal{411, no_length});
    // The owner agreed to the size that was shown, so a body of any other length is refused. The
    // offer stays accepted, and the guest may try again.
    if (*declared != offer->size)
        return std::unexpected(Refusal{400, util::fill(wrong_size, *declared, offer->size)});
    offer->status = OfferStatus::uploading;
    offer->received = 0;
    return *offer;
}

// received is the total so far, not the size of the last piece. An id that a closed session has
// forgotten is ignored.
void Session::progress(const std::string& id, std::uint64_t received) {
    std::lock_guard lock(mutex_);
    if (Offer* offer = find_offer(id)) offer->received = received;
}

// On success received is set to the full size, so the pages show a complete transfer even if the
// last progress() call came earlier. On failure it keeps the last reported value.
void Session::finish_upload(const std::string& id, std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    if (Offer* offer = find_offer(id)) {
        offer->status = error ? OfferStatus::failed : OfferStatus::done;
        offer->error = error.value_or("");
        if (!error) offer->received = offer->size;
    }
}

std::vector<Offer> Session::offers(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    give_up_stale(now);
    return offers_;
}

nlohmann::json Session::owner_view(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    give_up_stale(now);
    const bool open = open_locked(now);
    // Once the lifetime is over the view says closed with an end of 0, though files and offers are
    // still listed until close() or open() clears them.
    nlohmann::json view{{"open", open}, {"expires_at", open ? expires_at_ : 0}};
    view["files"] = files_json(shared_);
    auto offers = nlohmann::json::array();
    for (const auto& offer : offers_) {
        auto item = offer_json(offer);
        if (offer.kind == OfferKind::file) {
            item["label"] = util::fill(file_label, offer.name, megabytes(offer.size));
        } else {
            item["label"] = text_label;
            item["text"] = offer.text; // only while it waits for the answer
        }
        offers.push_back(std::move(item));
    }
    view["offers"] = std::move(offers);
    return view;
}

nlohmann::json Session::guest_view(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    give_up_stale(now);
    // The guest gets the seconds left and not a moment in time, so its page does not depend on the
    // device's clock. A closed or expired session gives 0.
    nlohmann::json view{{"expires_in", expires_at_ > now ? expires_at_ - now : 0}};
    view["files"] = files_json(shared_);
    auto offers = nlohmann::json::array();
    for (const auto& offer : offers_)
        offers.push_back(offer_json(offer));
    view["offers"] = std::move(offers);
    return view;
}

} // namespace tessaly::guest
