// The check that both senders make before anything leaves the node: the addressed peer must be known,
// trusted and reachable at some address.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "models/app_state.hpp"

namespace tessaly::ui {

struct SendTarget {
    std::string id;
    std::string name;
    std::string ip;               // the address through which the peer was last seen
    std::vector<std::string> ips; // every known address, in the table's order (ip first)
    std::uint16_t port = 0;
};

// The status by which a peer refuses a device its owner has not trusted.
inline constexpr unsigned untrusted_by_peer_status = 403;

// What the sender is told when the peer refuses it (403): its owner must trust this device first.
std::string untrusted_by_peer_hint(const models::AppState& state, const std::string& peer_name);

// 404 unknown, 403 not verified (with its name and PIN), 400 with no_address_text when it has no address.
std::expected<SendTarget, http::Response> find_send_target(const models::AppState& state, std::string_view id,
                                                           const char* no_address_text);

} // namespace tessaly::ui
