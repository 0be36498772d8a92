/*
 * Writes the value records out as JSON objects through a JsonWriter and works out the whole
 * percent of a transfer. Each write_json opens an object, hands over its members in a fixed
 * sequence and closes it; nothing is sorted on the way, so a new member has to be put in at its
 * alphabetical place by hand. The functions keep no state of their own.
 */
#include "models/records.hpp"

#include <algorithm>
#include <cmath>

#include "models/json_writer.hpp"

namespace tessaly::models {

// finished_at goes out as 0 while the delivery is running, neither null nor left out, so a reader
// has to go by state.
void write_json(JsonWriter& out, const OutgoingDelivery& v) {
    out.begin_object();
    out.member("finished_at", v.finished_at);
    out.member("id", v.id);
    out.member("kind", v.kind);
    out.member("message", v.message);
    out.member("name", v.name);
    out.member("peer_id", v.peer_id);
    out.member("peer_name", v.peer_name);
    out.member("size", v.size);
    out.member("started_at", v.started_at);
    out.member("state", v.state);
    out.end_object();
}

// The order of ips is kept, most recently seen first; which of them are proven or relayed does not
// show in the output.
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
    // An absent optional is written as null, so the object has the same members whatever the
    // transfer's state. The same holds for notice and resumed_from.
    out.key("error");
    if (v.error)
        out.value(*v.error);
    else
        out.null();
    out.member("filename", v.filename);
    out.member("id", v.id);
    out.key("notice");
    if (v.notice)
        out.value(*v.notice);
    else
        out.null();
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
    // An empty file has nothing left to send, and the division below would have a zero divisor.
    if (total == 0) return 100;
    // 999 of 1000 gives 99.9 and is cut to 99. 300 of 100 gives 300, which does not fit in eight
    // bits, so the cap has to come before the cast.
    const double percent = static_cast<double>(transferred) / static_cast<double>(total) * 100.0;
    return static_cast<std::uint8_t>(std::trunc(std::min(percent, 100.0)));
}

} // namespace tessaly::models
