/*
 * Turns parsed JSON documents into typed request records, and two of those records back into
 * request bodies. Each from_json first makes sure that it has an object, then reads its members
 * one after another through the helpers below and returns at the first failure, so a body with
 * several mistakes reports one of them. Only presence, JSON type and the range of numbers are
 * settled here; what a text means is left to the code that uses the record. Nothing is shared
 * between calls.
 */
#include "models/requests.hpp"

#include <limits>

#include "models/records.hpp"
#include "util/json.hpp"

namespace tessaly::models {
namespace {

using Json = nlohmann::json;

// Turned into a std::string at each use, because a string_view does not convert to one implicitly.
// Without the object check an array would be reported as lacking its first member, since find on a
// non-object finds nothing.
constexpr std::string_view not_an_object = "expected a JSON object";

// Both failure texts are built from the member's name and the expected type, never from the value
// that was sent, so a pairing secret or a message text does not turn up in an error.
std::string missing(std::string_view member) {
    return "missing field `" + std::string(member) + "`";
}

std::string wrong_type(std::string_view member, std::string_view expected) {
    return "invalid type for `" + std::string(member) + "`: expected " + std::string(expected);
}

// An empty string passes. A member that is null counts as present with the wrong type, not as
// missing. The type is tested before get, which would otherwise throw.
std::expected<std::string, std::string> required_string(const Json& object, std::string_view member) {
    const auto found = object.find(member);
    if (found == object.end()) return std::unexpected(missing(member));
    if (!found->is_string()) return std::unexpected(wrong_type(member, "a string"));
    return found->get<std::string>();
}

// Only the JSON literals true and false pass; 0, 1 and "true" are a wrong type.
std::expected<bool, std::string> required_bool(const Json& object, std::string_view member) {
    const auto found = object.find(member);
    if (found == object.end()) return std::unexpected(missing(member));
    if (!found->is_boolean()) return std::unexpected(wrong_type(member, "a boolean"));
    return found->get<bool>();
}

// Absent or null: no port given. Otherwise a JSON integer from 0 to 65535.
std::expected<std::optional<std::uint16_t>, std::string> optional_port(const Json& object,
                                                                       std::string_view member) {
    const auto found = object.find(member);
    // This is a success that holds an empty optional, so a caller has to tell a failed decoding
    // from a port that was not given.
    if (found == object.end() || found->is_null()) return std::optional<std::uint16_t>{};
    constexpr auto max_port = std::numeric_limits<std::uint16_t>::max();
    constexpr std::string_view expected = "an integer from 0 to 65535";
    // The parser stores integers without a minus sign as unsigned, and they are tested first
    // because is_number_integer is true for them as well. The range check precedes the cast: 65535
    // passes, while 65536 would wrap to 0.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > max_port) return std::unexpected(wrong_type(member, expected));
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
    }
    // Negative numbers from the parser arrive here, as do values that code built from a signed
    // int: -1 is refused, a signed 8080 is taken.
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        if (value < 0 || value > max_port) return std::unexpected(wrong_type(member, expected));
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
    }
    // Fractions end here too, even whole ones: 8080.0 is stored as a floating-point number.
    return std::unexpected(wrong_type(member, expected));
}

// A JSON integer of at least 0 (up to 2^64 - 1).
std::expected<std::uint64_t, std::string> required_count(const Json& object, std::string_view member) {
    // 0 passes; -1 and 5.0 do not. Unlike optional_port this has no signed branch, so a document
    // built in code has to hold an unsigned value. An integer above 2^64 - 1 is parsed as a
    // floating-point number and refused.
    const auto found = object.find(member);
    if (found == object.end()) return std::unexpected(missing(member));
    if (!found->is_number_unsigned()) return std::unexpected(wrong_type(member, "a non-negative integer"));
    return found->get<std::uint64_t>();
}

} // namespace

std::expected<IncomingTextPayload, std::string> IncomingTextPayload::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto sender = required_string(value, "sender");
    if (!sender) return std::unexpected(sender.error());
    auto sender_fp = required_string(value, "sender_fp");
    if (!sender_fp) return std::unexpected(sender_fp.error());
    auto text = required_string(value, "text");
    if (!text) return std::unexpected(text.error());
    return IncomingTextPayload{std::move(*sender), std::move(*sender_fp), std::move(*text)};
}

// The counterpart of from_json above. ordered_json keeps the order of insertion, so the order of
// these assignments is the order in the body.
std::string IncomingTextPayload::to_body() const {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["sender"] = sender;
    body["sender_fp"] = sender_fp;
    body["text"] = text;
    return util::dump_json(body);
}

std::expected<UiSendTextRequest, std::string> UiSendTextRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto peer_id = required_string(value, "peer_id");
    if (!peer_id) return std::unexpected(peer_id.error());
    auto text = required_string(value, "text");
    if (!text) return std::unexpected(text.error());
    return UiSendTextRequest{std::move(*peer_id), std::move(*text)};
}

// The trust member has to be present: withdrawing trust takes an explicit false, and leaving it
// out is an error although the record's default is false.
std::expected<UiTrustRequest, std::string> UiTrustRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto peer_id = required_string(value, "peer_id");
    if (!peer_id) return std::unexpected(peer_id.error());
    auto trust = required_bool(value, "trust");
    if (!trust) return std::unexpected(trust.error());
    return UiTrustRequest{std::move(*peer_id), *trust};
}

// Whether the id belongs to a running delivery is not looked at here; an unknown one decodes like
// any other.
std::expected<UiCancelMediaRequest, std::string> UiCancelMediaRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto id = required_string(value, "transfer_id");
    if (!id) return std::unexpected(id.error());
    return UiCancelMediaRequest{std::move(*id)};
}

std::expected<UiForgetPeerRequest, std::string> UiForgetPeerRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto id = required_string(value, "peer_id");
    if (!id) return std::unexpected(id.error());
    return UiForgetPeerRequest{std::move(*id)};
}

std::expected<UiDeleteMediaRequest, std::string> UiDeleteMediaRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto name = required_string(value, "filename");
    if (!name) return std::unexpected(name.error());
    return UiDeleteMediaRequest{std::move(*name)};
}

std::expected<UiManualPeerRequest, std::string> UiManualPeerRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto ip = required_string(value, "ip");
    if (!ip) return std::unexpected(ip.error());
    // The test is on the decoding, not on the port: with no port given it passes, and *port below
    // is then an empty optional that goes into the record.
    auto port = optional_port(value, "port");
    if (!port) return std::unexpected(port.error());
    return UiManualPeerRequest{std::move(*ip), *port};
}

// The range stays the text that was sent; its syntax is not examined at this point.
std::expected<UiScanRangeRequest, std::string> UiScanRangeRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto range = required_string(value, "range");
    if (!range) return std::unexpected(range.error());
    auto port = optional_port(value, "port");
    if (!port) return std::unexpected(port.error());
    return UiScanRangeRequest{std::move(*range), *port};
}

std::expected<GuestOfferRequest, std::string> GuestOfferRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto name = required_string(value, "name");
    if (!name) return std::unexpected(name.error());
    // A size of 0 is accepted, so an empty file can be offered.
    auto size = required_count(value, "size");
    if (!size) return std::unexpected(size.error());
    return GuestOfferRequest{std::move(*name), *size};
}

std::expected<GuestTextRequest, std::string> GuestTextRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto text = required_string(value, "text");
    if (!text) return std::unexpected(text.error());
    return GuestTextRequest{std::move(*text)};
}

std::expected<UiGuestShareRequest, std::string> UiGuestShareRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto name = required_string(value, "filename");
    if (!name) return std::unexpected(name.error());
    return UiGuestShareRequest{std::move(*name)};
}

std::expected<UiGuestUnshareRequest, std::string> UiGuestUnshareRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto id = required_string(value, "id");
    if (!id) return std::unexpected(id.error());
    return UiGuestUnshareRequest{std::move(*id)};
}

// An offer is answered by an explicit true or false. A body without accept is an error and does
// not count as a refusal.
std::expected<UiGuestAnswerRequest, std::string> UiGuestAnswerRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto id = required_string(value, "id");
    if (!id) return std::unexpected(id.error());
    auto accept = required_bool(value, "accept");
    if (!accept) return std::unexpected(accept.error());
    return UiGuestAnswerRequest{std::move(*id), *accept};
}

// Any string is taken as the secret; its length and digits are not checked while decoding.
std::expected<PeerPairRequest, std::string> PeerPairRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto secret = required_string(value, "secret");
    if (!secret) return std::unexpected(secret.error());
    return PeerPairRequest{std::move(*secret)};
}

// The nested braces make an object, since the single element is a pair that starts with a string.
// With one member there is no order to keep, so the plain json type will do.
std::string PeerPairRequest::to_body() const {
    return util::dump_json(nlohmann::json{{"secret", secret}});
}

// The code is passed on as text and is not taken apart here, so a malformed one still decodes.
std::expected<UiPairRequest, std::string> UiPairRequest::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string(not_an_object));
    auto code = required_string(value, "code");
    if (!code) return std::unexpected(code.error());
    return UiPairRequest{std::move(*code)};
}

} // namespace tessaly::models
