// Request bodies: the strict JSON reader, checked against the library's own reader, then every request
// record's decoding of what it accepted, checked member by member.
#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "models/requests.hpp"
#include "util/json.hpp"

namespace {

using nlohmann::json;
using namespace tessaly::models;

// Null when the document is no object or lacks the key. A member whose value is JSON null still
// gives a pointer. The pointer refers into document and lasts no longer than it.
const json* member(const json& document, const char* key) {
    if (!document.is_object()) return nullptr;
    const auto found = document.find(key);
    return found == document.end() ? nullptr : &*found;
}

bool has_string(const json& document, const char* key) {
    const json* value = member(document, key);
    return value && value->is_string();
}

bool has_bool(const json& document, const char* key) {
    const json* value = member(document, key);
    return value && value->is_boolean();
}

// The member must exist and be a string. Callers ensure this by first checking that acceptance
// matched has_string, so the pointer is not null here.
void check_string(const json& document, const char* key, const std::string& decoded) {
    fuzz::check(member(document, key)->get<std::string>() == decoded, "a decoded member differs", key);
}

// A port given as null counts as absent, so a request may leave it out in either way.
enum class PortKind { absent, valid, invalid };

PortKind port_kind(const json& document) {
    const json* port = member(document, "port");
    if (port == nullptr || port->is_null()) return PortKind::absent;
    // Asked before is_number_integer, which is also true for unsigned numbers: a value above the
    // signed 64-bit range would turn negative if read as int64_t.
    if (port->is_number_unsigned())
        return port->get<std::uint64_t>() <= 65535 ? PortKind::valid : PortKind::invalid;
    // The library parses non-negative integers as unsigned, so a parsed document gets here with a
    // negative number, such as -1, which is invalid.
    if (port->is_number_integer()) {
        const auto value = port->get<std::int64_t>();
        return value >= 0 && value <= 65535 ? PortKind::valid : PortKind::invalid;
    }
    // Strings, booleans, arrays, objects and floating-point numbers end here; 80.0 is invalid
    // although its value is whole.
    return PortKind::invalid;
}

// Only for a document whose port is not invalid: the callers come here after port_ok has been
// matched with acceptance, so a port that is present is an integer from 0 to 65535.
void check_port(const json& document, const std::optional<std::uint16_t>& decoded) {
    if (port_kind(document) == PortKind::absent) {
        fuzz::check(!decoded.has_value(), "an absent port gave a value");
        return;
    }
    fuzz::check(decoded.has_value() && *decoded == member(document, "port")->get<std::int64_t>(),
                "a port decoded wrong");
}

// Duplicated members anywhere in the text, found with the library's parser callback.
bool has_duplicate_members(std::string_view text) {
    // One set of names for each object still open, innermost last. {"a":1,"a":2} is a duplicate,
    // {"a":{"a":1}} is not, because the inner name goes into a set of its own.
    std::vector<std::set<std::string>> open;
    bool duplicate = false;
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        // Arrays need no entry: keys only occur directly in objects, so the last set always
        // belongs to the object the key is in.
        if (event == json::parse_event_t::object_start) open.emplace_back();
        if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
        // The second part of insert's result is false when the name was already in the set.
        if (event == json::parse_event_t::key && !open.empty() &&
            !open.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        // True keeps the value, so the parser goes through the text unfiltered.
        return true;
    };
    (void)json::parse(text, watch, /*allow_exceptions=*/false);
    return duplicate;
}

// Deeper than the reader's nesting limit, or more values than its count limit.
bool beyond_limits(const json& document) {
    // Every value counts, containers included, while only arrays and objects add depth: [[1]] has
    // 3 values and depth 2, a bare 1 has 1 value and depth 0.
    std::size_t values = 0;
    std::size_t deepest = 0;
    // A lambda cannot name itself, so it is handed itself as the first argument. The depth passed
    // is the number of containers around the value.
    const auto walk = [&](const auto& self, const json& value, std::size_t depth) -> void {
        ++values;
        if (!value.is_structured()) return;
        deepest = std::max(deepest, depth + 1);
        for (const auto& element : value)
            self(self, element, depth + 1);
    };
    walk(walk, document, 0);
    // Strictly greater: a document exactly at either limit has to be accepted by the strict
    // reader.
    return deepest > tessaly::util::max_json_depth || values > tessaly::util::max_json_values;
}

} // namespace

// The two readers are compared first. Only a document the strict one accepted goes on to the
// request records, where acceptance has to match a rule worked out here from the members' types.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto strict = tessaly::util::parse_json_strict(text);
    // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
    const json lax = json::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool lax_ok = !lax.is_discarded();

    if (strict) {
        fuzz::check(lax_ok, "the strict reader accepted what the library refuses");
        // Accepting is not enough: both readers must also agree on the contents.
        fuzz::check(*strict == lax, "the strict reader built another document", strict->dump());
    } else {
        // Every refusal needs a reason. If the library took the same text, one of the two
        // permitted causes, duplicated members or exceeded limits, must be there as well.
        fuzz::check(!strict.error().empty(), "a refusal without a reason");
        if (lax_ok)
            fuzz::check(has_duplicate_members(text) || beyond_limits(lax),
                        "the strict reader refused a document without duplicates within the limits",
                        strict.error());
        return 0;
    }
    const json& document = *strict;
    // Strict JSON may also be an array or a bare value. These still go through every decoder
    // below, and each must refuse them.
    const bool object = document.is_object();

    const auto text_payload = IncomingTextPayload::from_json(document);
    const bool text_expected = object && has_string(document, "sender") &&
                               has_string(document, "sender_fp") && has_string(document, "text");
    // The comparison works both ways: a wrong refusal fails just like a wrong acceptance. It also
    // has to come before check_string, which relies on the members being there.
    fuzz::check(text_payload.has_value() == text_expected, "IncomingTextPayload accepted or refused wrongly");
    if (text_payload) {
        check_string(document, "sender", text_payload->sender);
        check_string(document, "sender_fp", text_payload->sender_fp);
        check_string(document, "text", text_payload->text);
        // What a sender posts decodes to the same record.
        const auto posted = tessaly::util::parse_json_strict(text_payload->to_body());
        // Checked before the value is dereferenced for the second decoding.
        fuzz::check(posted.has_value(), "to_body is not strict JSON", text_payload->to_body());
        const auto back = IncomingTextPayload::from_json(*posted);
        // The leading test of back keeps the comparison from touching a record that was refused.
        fuzz::check(back && back->sender == text_payload->sender &&
                        back->sender_fp == text_payload->sender_fp && back->text == text_payload->text,
                    "to_body does not decode to the same record");
    }

    const auto send_text = UiSendTextRequest::from_json(document);
    fuzz::check(send_text.has_value() ==
                    (object && has_string(document, "peer_id") && has_string(document, "text")),
                "UiSendTextRequest accepted or refused wrongly");
    if (send_text) {
        check_string(document, "peer_id", send_text->peer_id);
        check_string(document, "text", send_text->text);
    }

    const auto trust = UiTrustRequest::from_json(document);
    // Only a JSON boolean will do: "true" as a string or the number 1 has to be refused.
    fuzz::check(trust.has_value() ==
                    (object && has_string(document, "peer_id") && has_bool(document, "trust")),
                "UiTrustRequest accepted or refused wrongly");
    if (trust) {
        check_string(document, "peer_id", trust->peer_id);
        fuzz::check(trust->trust == member(document, "trust")->get<bool>(), "trust decoded wrong");
    }

    // Shared by the two requests with an optional port. A missing port, null and 65535 are fine;
    // 65536, -1 and "80" must lead to a refusal, even when the other member is right.
    const bool port_ok = object && port_kind(document) != PortKind::invalid;
    const auto manual = UiManualPeerRequest::from_json(document);
    fuzz::check(manual.has_value() == (object && has_string(document, "ip") && port_ok),
                "UiManualPeerRequest accepted or refused wrongly");
    if (manual) {
        check_string(document, "ip", manual->ip);
        check_port(document, manual->port);
    }

    const auto scan = UiScanRangeRequest::from_json(document);
    fuzz::check(scan.has_value() == (object && has_string(document, "range") && port_ok),
                "UiScanRangeRequest accepted or refused wrongly");
    if (scan) {
        check_string(document, "range", scan->range);
        check_port(document, scan->port);
    }

    // what a guest posts from the LAN: a file's name and size, a text; the owner's answer to it
    const auto offer = GuestOfferRequest::from_json(document);
    // Kept for both the rule and the later comparison; null for anything but an object with this
    // member.
    const json* offered_size = member(document, "size");
    // A size of -1 or 1.5 is refused, 0 is accepted, and there is no upper bound below the 64-bit
    // range.
    fuzz::check(offer.has_value() == (object && has_string(document, "name") && offered_size &&
                                      offered_size->is_number_unsigned()),
                "GuestOfferRequest accepted or refused wrongly");
    if (offer) {
        check_string(document, "name", offer->name);
        // Compared in 64 bits, so a size cut down to 32 bits, say 4294967296 turned into 0, would
        // show.
        fuzz::check(offer->size == offered_size->get<std::uint64_t>(), "a size decoded wrong");
    }
    const auto guest_text = GuestTextRequest::from_json(document);
    fuzz::check(guest_text.has_value() == (object && has_string(document, "text")),
                "GuestTextRequest accepted or refused wrongly");
    if (guest_text) check_string(document, "text", guest_text->text);
    const auto answer = UiGuestAnswerRequest::from_json(document);
    fuzz::check(answer.has_value() == (object && has_string(document, "id") && has_bool(document, "accept")),
                "UiGuestAnswerRequest accepted or refused wrongly");
    if (answer) {
        check_string(document, "id", answer->id);
        fuzz::check(answer->accept == member(document, "accept")->get<bool>(), "accept decoded wrong");
    }

    // a scanning node's secret on the peer listener, and the page's scanned code
    const auto pair = PeerPairRequest::from_json(document);
    fuzz::check(pair.has_value() == (object && has_string(document, "secret")),
                "PeerPairRequest accepted or refused wrongly");
    if (pair) {
        check_string(document, "secret", pair->secret);
        // The body written by to_body goes through the strict reader and the decoder again, so
        // what one side posts is known to be readable by the other.
        const auto posted = tessaly::util::parse_json_strict(pair->to_body());
        fuzz::check(posted.has_value(), "a pair request's body is not strict JSON", pair->to_body());
        const auto back = PeerPairRequest::from_json(*posted);
        fuzz::check(back && back->secret == pair->secret, "a pair request's body does not decode to itself");
    }
    const auto pair_code = UiPairRequest::from_json(document);
    fuzz::check(pair_code.has_value() == (object && has_string(document, "code")),
                "UiPairRequest accepted or refused wrongly");
    if (pair_code) check_string(document, "code", pair_code->code);

    // Gathers the error of every record that refused. A document that is no object is refused by
    // all ten, so each one's text is looked at.
    std::vector<std::string> refusals;
    if (!offer) refusals.push_back(offer.error());
    if (!guest_text) refusals.push_back(guest_text.error());
    if (!answer) refusals.push_back(answer.error());
    if (!text_payload) refusals.push_back(text_payload.error());
    if (!send_text) refusals.push_back(send_text.error());
    if (!trust) refusals.push_back(trust.error());
    if (!manual) refusals.push_back(manual.error());
    if (!scan) refusals.push_back(scan.error());
    if (!pair) refusals.push_back(pair.error());
    if (!pair_code) refusals.push_back(pair_code.error());
    // A refusal must say something, and say it in valid UTF-8, whatever strings the document held.
    for (const auto& refusal : refusals)
        fuzz::check(!refusal.empty() && fuzz::valid_utf8(refusal),
                    "a refusal text that is empty or not UTF-8", refusal);
    return 0;
}
