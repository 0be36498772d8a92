// What the user reads when a call to a peer fails: the client's failure kind told in Russian with its cause
// and what to do about it, and a peer's own refusal text where it is fit to be shown.
#pragma once

#include <string>
#include <string_view>

#include "tls/https_client.hpp"

namespace tessaly::p2p {

// The cause and the remedy of a failed call, in Russian, with no text of the system's or the TLS library's
// own (those are English and name no way out). The client's description is kept only where it already is
// the node's own Russian text (a refused certificate, an address the client would not try).
std::string failure_text(const tls::ClientError& error);

// The peer did not answer at all (nothing listening, no route, no answer in time, the link dropped before the
// handshake): the page shows it as not answering at once.
bool is_no_answer(const tls::ClientError& error);

// A peer's plain-text answer to a refused request, fit for the page: cut to max_peer_reason_bytes at a
// whole UTF-8 character, control characters dropped; empty when the answer is not UTF-8 text.
inline constexpr std::size_t max_peer_reason_bytes = 600;
std::string peer_reason(std::string_view body);

// ": " and the peer's reason, or nothing when it gave none.
std::string with_peer_reason(std::string_view body);

} // namespace tessaly::p2p
