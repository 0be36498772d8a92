// Pairing by a code, the scanning side: reach the node the code names, make sure it holds the certificate
// the code names (all 256 bits of its fingerprint), trust it, and present the code's secret over a pinned
// connection so that it trusts this node back. The shown side is p2p_pair (handlers.hpp).
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/app_state.hpp"
#include "models/pairing.hpp"
#include "p2p/peer_clients.hpp"

namespace tessaly::p2p {

// An answer to a pair request is a short JSON document or a short text.
inline constexpr std::size_t max_pair_answer_bytes = 4 * 1024;

struct Paired {
    std::string name;
    std::string fingerprint;
    std::string pin_code;
};

// Why pairing failed: the page's status and its Russian text. Nothing is trusted after a failure that was
// not trusted before it; the peer stays registered when it answered with the code's certificate.
struct PairFailure {
    unsigned status = 502;
    std::string text;
};

boost::asio::awaitable<std::expected<Paired, PairFailure>>
pair_by_code(models::AppState& state, const PeerClients& clients, models::PairingCode code);

// "Сопряжено с 'NAME'", as both pages say it.
std::string paired_text(const std::string& name);

} // namespace tessaly::p2p
