#include "models/records.hpp"

#include <algorithm>
#include <cmath>

#include "models/json_writer.hpp"

namespace tessaly::models {

using Json = nlohmann::json;

// The tree form (nlohmann::json sorts the members by name). write_json further down writes the same members
// in the same order; the two change together.
void to_json(Json& out, const PeerDevice& v) {
    out = Json::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["ips"] = v.ips;
    out["port"] = v.port;
    out["fingerprint"] = v.fingerprint;
    out["pin_code"] = v.pin_code;
    out["verified"] = v.verified;
    out["online"] = v.online;
    out["last_seen"] = v.last_seen;
}

void to_json(Json& out, const TextItem& v) {
    out = Json::object();
    out["sender"] = v.sender;
    out["text"] = v.text;
    out["timestamp"] = v.timestamp;
}

void to_json(Json& out, const MediaItem& v) {
    out = Json::object();
    out["sender"] = v.sender;
    out["filename"] = v.filename;
    out["saved_path"] = v.saved_path;
    out["mime"] = v.mime;
    out["size"] = v.size;
    out["timestamp"] = v.timestamp;
    out["trusted"] = v.trusted;
    out["sender_fingerprint"] = v.sender_fingerprint;
}

void to_json(Json& out, const TransferProgress& v) {
    out = Json::object();
    out["id"] = v.id;
    out["filename"] = v.filename;
    out["peer_name"] = v.peer_name;
    out["direction"] = v.direction;
    out["transferred_bytes"] = v.transferred_bytes;
    out["total_bytes"] = v.total_bytes;
    // an integer, never a character: uint8_t would otherwise be taken for a char by some writers
    out["percent"] = static_cast<unsigned>(v.percent);
    out["done"] = v.done;
    out["error"] = v.error ? Json(*v.error) : Json(nullptr);
    out["updated_at"] = v.updated_at;
    out["resumed_from"] = v.resumed_from ? Json(*v.resumed_from) : Json(nullptr);
}

void to_json(Json& out, const ScanProgress& v) {
    out = Json::object();
    out["active"] = v.active;
    out["range"] = v.range;
    out["scanned"] = v.scanned;
    out["total"] = v.total;
    out["found"] = v.found;
}

void write_json(JsonWriter& out, const PeerDevice& v) {
    out.begin_object();
    out.member("fingerprint", v.fingerprint);
    out.member("id", v.id);
    out.key("ips");
    out.begin_array();
    for (const auto& ip : v.ips)
        out.value(ip);
    out.end_array();
    out.member("last_seen", v.last_seen);
    out.member("name", v.name);
    out.member("online", v.online);
    out.member("pin_code", v.pin_code);
    out.member("port", std::uint64_t{v.port});
    out.member("verified", v.verified);
    out.end_object();
}

void write_json(JsonWriter& out, const TextItem& v) {
    out.begin_object();
    out.member("sender", v.sender);
    out.member("text", v.text);
    out.member("timestamp", v.timestamp);
    out.end_object();
}

void write_json(JsonWriter& out, const MediaItem& v) {
    out.begin_object();
    out.member("filename", v.filename);
    out.member("mime", v.mime);
    out.member("saved_path", v.saved_path);
    out.member("sender", v.sender);
    out.member("sender_fingerprint", v.sender_fingerprint);
    out.member("size", v.size);
    out.member("timestamp", v.timestamp);
    out.member("trusted", v.trusted);
    out.end_object();
}

void write_json(JsonWriter& out, const RefusedAttempt& v) {
    out.begin_object();
    out.member("count", v.count);
    out.member("fingerprint", v.fingerprint);
    out.member("ip", v.ip);
    out.member("kind", v.kind);
    out.member("name", v.name);
    out.member("pin_code", v.pin_code);
    out.member("timestamp", v.timestamp);
    out.end_object();
}

void write_json(JsonWriter& out, const TransferProgress& v) {
    out.begin_object();
    out.member("direction", v.direction);
    out.member("done", v.done);
    out.key("error");
    if (v.error)
        out.value(*v.error);
    else
        out.null();
    out.member("filename", v.filename);
    out.member("id", v.id);
    out.member("peer_name", v.peer_name);
    out.member("percent", std::uint64_t{v.percent});
    out.key("resumed_from");
    if (v.resumed_from)
        out.value(*v.resumed_from);
    else
        out.null();
    out.member("total_bytes", v.total_bytes);
    out.member("transferred_bytes", v.transferred_bytes);
    out.member("updated_at", v.updated_at);
    out.end_object();
}

void write_json(JsonWriter& out, const ScanProgress& v) {
    out.begin_object();
    out.member("active", v.active);
    out.member("found", v.found);
    out.member("range", v.range);
    out.member("scanned", v.scanned);
    out.member("total", v.total);
    out.end_object();
}

std::uint8_t transfer_percent(std::uint64_t transferred, std::uint64_t total) {
    if (total == 0) return 100;
    const double percent = static_cast<double>(transferred) / static_cast<double>(total) * 100.0;
    return static_cast<std::uint8_t>(std::trunc(std::min(percent, 100.0)));
}

} // namespace tessaly::models
