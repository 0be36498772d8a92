/*
 * Turns a peer id into either a complete SendTarget or a ready error response that the caller
 * returns as it stands, and words the hint for a refusal by the peer.
 */
#include "ui/target.hpp"

namespace tessaly::ui {
namespace {
constexpr const char* unknown_recipient = "Получатель не найден";
}

// Starts with a colon because the caller appends it to its refusal sentence; the PIN shown is this
// device's own.
std::string untrusted_by_peer_hint(const models::AppState& state, const std::string& peer_name) {
    return ": устройство '" + peer_name + "' ещё не заверило это устройство. Попросите его владельца " +
           "сравнить PIN и нажать «Заверить» у устройства '" + state.device_name + "' (PIN " +
           state.my_pin() + "), затем отправьте снова.";
}

std::expected<SendTarget, http::Response> find_send_target(const models::AppState& state, std::string_view id,
                                                           const char* no_address_text) {
    auto found = state.peer(std::string(id));
    if (!found) return std::unexpected(http::text(404, unknown_recipient));
    auto& peer = *found;
    // Checked before the addresses, so an unverified peer without any gets 403, not 400.
    if (!peer.verified)
        return std::unexpected(http::text(403, "Сначала заверьте сертификат устройства '" + peer.name +
                                                   "' [PIN: " + peer.pin_code + "]!"));
    if (peer.ips.empty()) return std::unexpected(http::text(400, no_address_text));
    // Needs the non-empty list ensured above, and copies the address before the list is moved out
    // below.
    std::string first = peer.ips.front();
    return SendTarget{std::move(peer.id), std::move(peer.name), std::move(first), std::move(peer.ips),
                      peer.port};
}

} // namespace tessaly::ui
