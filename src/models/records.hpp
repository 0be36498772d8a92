// The plain value records that describe peers, texts, files, transfers and the scan, with their JSON forms.
// They carry no behaviour beyond encoding; AppState (app_state.hpp) holds and guards them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::models {

struct PeerDevice {
    std::string id; // always equal to fingerprint; the key of the peer table
    std::string name;
    std::vector<std::string> ips; // most recently seen first, never empty, no duplicates
    // ips[0 .. proven_ips) have passed the pin or were given by the peer itself over an authenticated
    // connection; addresses that are only claimed stay behind them. Memory only, not encoded.
    std::size_t proven_ips = 0;
    // Addresses of ips that only another device named for this peer (a beacon from elsewhere, an X-Node-Ip
    // that is not the caller's own address) and where nothing has yet come from, or answered as, this
    // fingerprint. Polling leaves them alone, so that no device can aim the node's polls at a third party.
    // Memory only, not encoded.
    std::vector<std::string> relayed_ips;
    // The peer has presented its certificate as a TLS client certificate at least once since this node
    // started: a text claiming its fingerprint without one is then refused. Memory only, not encoded.
    bool presents_certificate = false;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string pin_code; // fixed when the entry is created
    bool verified = false;
    bool online = false;
    std::uint64_t last_seen = 0;
};

struct TextItem {
    std::string sender;
    std::string text;
    std::uint64_t timestamp = 0;
};

struct MediaItem {
    std::string sender;
    std::string filename;
    std::string saved_path;
    std::string mime;
    std::uint64_t size = 0;
    std::uint64_t timestamp = 0;
    // Sent over a connection whose client certificate was a trusted peer's at the time: only such a file is
    // shown inline. A file from anyone else is marked and served as a download.
    bool trusted = false;
    std::string sender_fingerprint; // the client certificate's fingerprint, "" when none was presented
};

inline constexpr const char* direction_in = "in";
inline constexpr const char* direction_out = "out";

struct TransferProgress {
    std::string id;
    std::string filename;
    std::string peer_name;
    std::string direction; // direction_in or direction_out
    std::uint64_t transferred_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint8_t percent = 0;
    bool done = false;
    std::optional<std::string> error;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> resumed_from; // the bytes a resumed transfer already had at its peer
    std::optional<std::string> notice; // what a running transfer waits for (a retry after a lost link)
};

// An attempt by a known but untrusted device to deliver a text or a file, shown on the page so that the
// user can compare PINs and trust it.
inline constexpr const char* refused_text = "text";
inline constexpr const char* refused_file = "file";

struct RefusedAttempt {
    std::string fingerprint;
    std::string name;
    std::string pin_code;
    std::string kind; // refused_text or refused_file, the latest attempt's
    std::string ip;
    std::uint64_t count = 0;
    std::uint64_t timestamp = 0; // of the latest attempt
};

// A text or file this node sent or is sending, kept for the page so that its queue and results outlast a
// reload. `state` is delivery_sending, delivery_done or delivery_failed; `message` is the page's text of a
// failure.
inline constexpr const char* delivery_text = "text";
inline constexpr const char* delivery_file = "file";
inline constexpr const char* delivery_sending = "sending";
inline constexpr const char* delivery_done = "done";
inline constexpr const char* delivery_failed = "failed";

struct OutgoingDelivery {
    std::string id; // the page's upload id, or one the node made
    std::string kind;
    std::string peer_id;
    std::string peer_name;
    std::string name; // the file name, or the start of the text
    std::uint64_t size = 0;
    std::string state;
    std::string message;
    std::uint64_t started_at = 0;
    std::uint64_t finished_at = 0; // 0 while sending
};

struct ScanProgress {
    bool active = false;
    std::string range;
    std::uint64_t scanned = 0;
    std::uint64_t total = 0;
    std::uint64_t found = 0;
};

class JsonWriter; // json_writer.hpp

// The same encodings written straight to text, each object's members in ascending byte order of their names
// (what nlohmann::json makes of them): for documents built often, such as the state snapshot. Each has to
// list the members of its record's encode in records.cpp; a record's new member goes into both.
void write_json(JsonWriter& out, const PeerDevice& value);
void write_json(JsonWriter& out, const TextItem& value);
void write_json(JsonWriter& out, const MediaItem& value);
void write_json(JsonWriter& out, const TransferProgress& value);
void write_json(JsonWriter& out, const ScanProgress& value);
void write_json(JsonWriter& out, const OutgoingDelivery& value);
void write_json(JsonWriter& out, const RefusedAttempt& value);

// Percent of a transfer: 100 for an empty total, else transferred / total * 100 in double precision
// (the division first), capped at 100 and truncated toward zero.
std::uint8_t transfer_percent(std::uint64_t transferred, std::uint64_t total);

} // namespace tessaly::models
