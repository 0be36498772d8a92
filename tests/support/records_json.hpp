// The tree form of the records (nlohmann::json sorts the members by name), found by nlohmann's ADL hooks: the
// reference that the node's own writer (write_json) is held equal to, and what the snapshot tests compare.
#pragma once

#include <nlohmann/json.hpp>

#include "models/records.hpp"

namespace tessaly::models {

inline void to_json(nlohmann::json& out, const PeerDevice& v) {
    out = nlohmann::json::object();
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

inline void to_json(nlohmann::json& out, const TextItem& v) {
    out = nlohmann::json::object();
    out["sender"] = v.sender;
    out["text"] = v.text;
    out["timestamp"] = v.timestamp;
}

inline void to_json(nlohmann::json& out, const MediaItem& v) {
    out = nlohmann::json::object();
    out["sender"] = v.sender;
    out["filename"] = v.filename;
    out["saved_path"] = v.saved_path;
    out["mime"] = v.mime;
    out["size"] = v.size;
    out["timestamp"] = v.timestamp;
    out["trusted"] = v.trusted;
    out["sender_fingerprint"] = v.sender_fingerprint;
}

inline void to_json(nlohmann::json& out, const TransferProgress& v) {
    out = nlohmann::json::object();
    out["id"] = v.id;
    out["filename"] = v.filename;
    out["peer_name"] = v.peer_name;
    out["direction"] = v.direction;
    out["transferred_bytes"] = v.transferred_bytes;
    out["total_bytes"] = v.total_bytes;
    // an integer, never a character: uint8_t would otherwise be taken for a char by some writers
    out["percent"] = static_cast<unsigned>(v.percent);
    out["done"] = v.done;
    out["error"] = v.error ? nlohmann::json(*v.error) : nlohmann::json(nullptr);
    out["updated_at"] = v.updated_at;
    out["resumed_from"] = v.resumed_from ? nlohmann::json(*v.resumed_from) : nlohmann::json(nullptr);
    out["notice"] = v.notice ? nlohmann::json(*v.notice) : nlohmann::json(nullptr);
}

inline void to_json(nlohmann::json& out, const ScanProgress& v) {
    out = nlohmann::json::object();
    out["active"] = v.active;
    out["range"] = v.range;
    out["scanned"] = v.scanned;
    out["total"] = v.total;
    out["found"] = v.found;
}

inline void to_json(nlohmann::json& out, const OutgoingDelivery& v) {
    out = nlohmann::json::object();
    out["id"] = v.id;
    out["kind"] = v.kind;
    out["peer_id"] = v.peer_id;
    out["peer_name"] = v.peer_name;
    out["name"] = v.name;
    out["size"] = v.size;
    out["state"] = v.state;
    out["message"] = v.message;
    out["started_at"] = v.started_at;
    out["finished_at"] = v.finished_at;
}

} // namespace tessaly::models
