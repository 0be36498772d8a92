// The JSON request records and their strict decoding from an already parsed document: required members,
// exact JSON types; unknown members are ignored. Duplicated members and trailing data are refused earlier,
// by the parser (util/json.hpp). A failure is a text naming the member, for the 422 answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tessaly::models {

struct IncomingTextPayload {
    std::string sender;
    std::string sender_fp;
    std::string text;
    static std::expected<IncomingTextPayload, std::string> from_json(const nlohmann::json& value);
    // Compact, members in the order sender, sender_fp, text.
    std::string to_body() const;
};

struct UiSendTextRequest {
    std::string peer_id;
    std::string text;
    static std::expected<UiSendTextRequest, std::string> from_json(const nlohmann::json& value);
};

struct UiTrustRequest {
    std::string peer_id;
    bool trust = false;
    static std::expected<UiTrustRequest, std::string> from_json(const nlohmann::json& value);
};

// The page's cancel of a running delivery: its transfer id or the upload id that the page sent with it.
struct UiCancelMediaRequest {
    std::string transfer_id;
    static std::expected<UiCancelMediaRequest, std::string> from_json(const nlohmann::json& value);
};

// The page's «Забыть» on a peer, and «Удалить» on a received file (its final name in the media folder).
struct UiForgetPeerRequest {
    std::string peer_id;
    static std::expected<UiForgetPeerRequest, std::string> from_json(const nlohmann::json& value);
};

struct UiDeleteMediaRequest {
    std::string filename;
    static std::expected<UiDeleteMediaRequest, std::string> from_json(const nlohmann::json& value);
};

struct UiManualPeerRequest {
    std::string ip;
    std::optional<std::uint16_t> port; // absent or null: the node's own P2P port
    static std::expected<UiManualPeerRequest, std::string> from_json(const nlohmann::json& value);
};

struct UiScanRangeRequest {
    std::string range;
    std::optional<std::uint16_t> port;
    static std::expected<UiScanRangeRequest, std::string> from_json(const nlohmann::json& value);
};

// The guest page's offer of a file (its name and size), of a text; the owner's page's choices in the guest
// session: a received file put into it, an entry taken out of it, the answer to an offer.
struct GuestOfferRequest {
    std::string name;
    std::uint64_t size = 0;
    static std::expected<GuestOfferRequest, std::string> from_json(const nlohmann::json& value);
};

struct GuestTextRequest {
    std::string text;
    static std::expected<GuestTextRequest, std::string> from_json(const nlohmann::json& value);
};

struct UiGuestShareRequest {
    std::string filename;
    static std::expected<UiGuestShareRequest, std::string> from_json(const nlohmann::json& value);
};

struct UiGuestUnshareRequest {
    std::string id;
    static std::expected<UiGuestUnshareRequest, std::string> from_json(const nlohmann::json& value);
};

struct UiGuestAnswerRequest {
    std::string id;
    bool accept = false;
    static std::expected<UiGuestAnswerRequest, std::string> from_json(const nlohmann::json& value);
};

// POST /p2p/pair: the one-time secret of the pairing code the sender scanned (32 hex digits).
struct PeerPairRequest {
    std::string secret;
    static std::expected<PeerPairRequest, std::string> from_json(const nlohmann::json& value);
    std::string to_body() const;
};

// The page's pairing by a scanned or typed code (its text form, models/pairing.hpp).
struct UiPairRequest {
    std::string code;
    static std::expected<UiPairRequest, std::string> from_json(const nlohmann::json& value);
};

} // namespace tessaly::models
