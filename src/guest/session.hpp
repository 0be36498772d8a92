// The guest session: what a device without the node may do through the guest listener while the owner
// keeps it open. It holds the session's token, its end, the files the owner put into it and what the guest
// offers; nothing of an offer reaches the disk or the owner's texts before the owner accepts it. Plain
// rules under one lock, with the caller's clock (models/clock.hpp), so that tests need no listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/rate_limit.hpp"

namespace tessaly::guest {

// What a request that needs an open session is told when there is none.
inline constexpr const char* session_closed_text = "Гостевой доступ закрыт";
// A session ends by itself this long after it was opened.
inline constexpr std::uint64_t session_lifetime_secs = 30 * 60;
inline constexpr std::size_t token_bytes = 16; // 128 bits, 32 lower-case hex digits in the path
// Wrong tokens one address may try in a window; beyond them every request of that address is refused
// until the window ends, the right token included.
inline constexpr std::size_t max_wrong_tokens = 10;
inline constexpr std::uint64_t wrong_token_window_secs = 60;
inline constexpr std::size_t wrong_token_followed_addresses = 4096;
// What one session holds: files put into it, offers not yet settled (waiting for the owner, or accepted and
// not yet delivered), and offers kept with their outcome for both pages.
inline constexpr std::size_t max_shared_files = 200;
// Files the owner uploads into a session from the page are kept on the node only for it: at most this many,
// and this many bytes together (uploads under way included).
inline constexpr std::size_t max_owner_files = 32;
inline constexpr std::uint64_t max_owner_bytes = 4ull * 1024 * 1024 * 1024;
inline constexpr std::size_t max_open_offers = 32;
inline constexpr std::size_t max_kept_offers = 200;
inline constexpr std::size_t max_offer_name_bytes = 1024;
inline constexpr std::size_t max_guest_text_bytes = 64 * 1024;
// An accepted file the guest's page has not begun to send in this time is given up (the page was closed).
inline constexpr std::uint64_t accepted_upload_start_secs = 10 * 60;

inline constexpr const char* guest_sender_name = "Гость";

enum class OfferKind { file, text };
enum class OfferStatus { waiting, accepted, uploading, done, declined, failed };
std::string_view status_name(OfferStatus status);

struct SharedFile {
    std::string id;
    std::string name; // the received file's name in the media folder
    std::string path; // where it is read from: the media folder and that name
    std::uint64_t size = 0;
    bool owned = false; // uploaded by the owner into the session's own folder, removed with it
};

struct Offer {
    std::string id;
    OfferKind kind = OfferKind::file;
    std::string name;       // a file's name as the guest gave it (cleaned when it is stored)
    std::uint64_t size = 0; // a file's bytes, a text's bytes
    std::string text;       // a text offer's text, until it is delivered or declined
    OfferStatus status = OfferStatus::waiting;
    std::uint64_t received = 0; // bytes of an upload under way
    std::string error;          // why it failed
    std::uint64_t created = 0;
    std::uint64_t answered = 0; // when the owner accepted it
};

enum class TokenCheck { passed, wrong, limited };

// Why an offer or an answer is refused: the guest's or the owner's page shows the text.
struct Refusal {
    unsigned status;
    std::string text;
};

class Session {
  public:
    // Opens a session with a fresh token at now; an open session is ended first. Nothing when the system
    // has no random bytes to give.
    std::optional<std::string> open(std::uint64_t now);
    // Ends the session: its token, its files and its offers go.
    void close();
    bool is_open(std::uint64_t now) const;
    // Open, but past its lifetime: the host closes it.
    bool expired(std::uint64_t now) const;
    std::optional<std::string> token() const;
    std::uint64_t expires_at() const;
    // The token of a request from remote at now, compared in constant time. A wrong one is counted against
    // its address; an address with max_wrong_tokens wrong ones in the window is limited whatever it sends.
    TokenCheck check(std::string_view given, const std::string& remote, std::uint64_t now);

    std::expected<SharedFile, Refusal> share(std::string name, std::string path, std::uint64_t size,
                                             std::uint64_t now);
    // The entry taken out, so that the caller removes an owned file from disk.
    std::optional<SharedFile> unshare(const std::string& id);
    // An upload of the owner's of bytes begins: within max_owner_files and max_owner_bytes (with the other
    // uploads under way), the id its file will be offered by.
    std::expected<std::string, Refusal> reserve_upload(std::uint64_t bytes, std::uint64_t now);
    // The upload of id is complete: offered from now on, unless the session it began in has ended.
    std::expected<SharedFile, Refusal> add_upload(const std::string& id, std::string name, std::string path,
                                                  std::uint64_t now);
    // The upload of id failed: its reservation goes.
    void drop_upload(const std::string& id);
    std::optional<SharedFile> shared(const std::string& id) const;

    std::expected<Offer, Refusal> offer_file(std::string_view name, std::uint64_t size, std::uint64_t now);
    std::expected<Offer, Refusal> offer_text(std::string text, std::uint64_t now);
    // The owner's answer to a waiting offer: the offer as it was answered (a text keeps its text, for the
    // caller to deliver; the session forgets it).
    std::expected<Offer, Refusal> answer(const std::string& id, bool accept, std::uint64_t now);
    // An accepted text was put into the owner's texts (or could not be: error).
    void text_delivered(const std::string& id, std::optional<std::string> error);
    // The guest begins to send an accepted file of declared bytes: it must be the size offered.
    std::expected<Offer, Refusal> begin_upload(const std::string& id, std::optional<std::uint64_t> declared,
                                               std::uint64_t now);
    void progress(const std::string& id, std::uint64_t received);
    void finish_upload(const std::string& id, std::optional<std::string> error);

    std::vector<Offer> offers(std::uint64_t now);
    // The documents the owner's page and the guest's page show.
    nlohmann::json owner_view(std::uint64_t now);
    nlohmann::json guest_view(std::uint64_t now);

  private:
    bool open_locked(std::uint64_t now) const;
    Offer* find_offer(const std::string& id);
    std::size_t open_offers() const;
    void give_up_stale(std::uint64_t now);
    void keep_bounded();
    std::string next_id();

    mutable std::mutex mutex_;
    std::optional<std::string> token_;
    std::uint64_t expires_at_ = 0;
    std::vector<SharedFile> shared_;
    std::vector<std::pair<std::string, std::uint64_t>> uploads_; // the owner's uploads under way: id, bytes
    std::vector<Offer> offers_;                                  // oldest first
    std::uint64_t ids_ = 0; // never reset: an id of a closed session names nothing in a later one
    util::RateLimiter wrong_tokens_{max_wrong_tokens, wrong_token_window_secs,
                                    wrong_token_followed_addresses};
};

// The N of "(N МБ)": mebibytes with one decimal (a comma) below 10, whole ones above.
std::string megabytes(std::uint64_t bytes);

} // namespace tessaly::guest
