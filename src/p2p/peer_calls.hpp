// The caller side of the peer protocol, shared by polling, manual connection, scanning and the senders:
// the identity headers, the identity request with the reading of its answer under each caller's rules, and
// the choice of a trusted peer's address for a delivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/app_state.hpp"
#include "p2p/peer_clients.hpp"
#include "p2p/wire.hpp"
#include "tls/https_client.hpp"

namespace tessaly::p2p {

// An identity answer is a few hundred bytes; a longer one is refused as it arrives.
inline constexpr std::size_t max_identity_answer_bytes = 64 * 1024;

// X-Node-Fp, X-Node-Name (percent-encoded), X-Node-Ip, X-Node-Port, in this order.
std::vector<std::pair<std::string, std::string>> identity_headers(const models::AppState& state);

struct IdentityRules {
    bool require_success_status; // a status outside 200..299 is a failure
    const char* default_name;    // when "name" is missing or not a string
    bool port_from_answer;       // a non-negative integer "port" (low 16 bits), else the contacted port
};

inline constexpr IdentityRules polling_rules{true, "Node", false};
inline constexpr IdentityRules manual_rules{true, "Remote-Node", true};
inline constexpr IdentityRules scan_rules{false, "Node", true};

struct PeerIdentity {
    std::string name;
    std::string fingerprint;
    std::uint16_t port = 0;
    // ask_identity: the handshake proved the fingerprint the answer names (the answer is authenticated).
    bool proven = false;
};

enum class IdentityFailure { bad_status, bad_json, bad_fingerprint };

// How an identity answer is known: authenticated when the fingerprint it names is the one whose certificate
// the server proved it holds in the handshake, a mere claim otherwise.
models::Evidence answer_evidence(const tls::ClientResponse& answer, const PeerIdentity& identity);

// Where the requests of one delivery to a trusted peer go. Until an address has passed the pin, a request is
// tried at each of the peer's addresses in the table's order, moving on whenever the connection, the
// handshake or the pin fails; the first that passes is used for the rest of the delivery and goes first in
// the table. A request that failed after the pin passed is not sent again elsewhere: the peer may have
// acted on it.
class DeliveryRoute {
  public:
    DeliveryRoute(std::string fingerprint, std::vector<std::string> addresses, std::uint16_t port,
                  std::string_view path);
    // The request's host and port are set here, its path is the route's, its target_fingerprint the route's.
    boost::asio::awaitable<tls::ClientResult> send(models::AppState& state, tls::Delivery& delivery,
                                                   tls::ClientRequest request);
    // Addresses the request as send() does, to the address that passed; false while none has.
    bool aim(tls::ClientRequest& request) const;
    bool passed() const { return passed_.has_value(); }

  private:
    std::string fingerprint_;
    std::vector<std::string> addresses_;
    std::uint16_t port_;
    std::string path_;
    std::optional<std::string> passed_; // the address that passed, once one has
};

std::expected<PeerIdentity, IdentityFailure> read_identity_answer(const tls::ClientResponse& answer,
                                                                  std::uint16_t contacted_port,
                                                                  const IdentityRules& rules);

// The identity answers last read at each address, so that a peer saying the same again (every poll, every
// few seconds) is not parsed again: the same body under the same rules reads as it did. Use it from one
// coroutine at a time.
class KnownAnswers {
  public:
    // read_identity_answer, or what it gave for the same answer from this address last time.
    std::expected<PeerIdentity, IdentityFailure> read(const std::string& address,
                                                      const tls::ClientResponse& answer,
                                                      std::uint16_t contacted_port,
                                                      const IdentityRules& rules);
    std::size_t size() const { return by_address_.size(); }

  private:
    struct Known {
        unsigned status = 0;
        std::string body;
        std::uint16_t contacted_port = 0;
        IdentityRules rules{};
        PeerIdentity identity;
    };
    std::unordered_map<std::string, Known> by_address_;
};

// Addresses whose last answer is remembered; beyond this many the memory starts afresh.
inline constexpr std::size_t max_known_answers = 1024;

// Why asking for an identity gave none: the request failed, or the answer was not usable.
using IdentityError = std::variant<tls::ClientError, IdentityFailure>;

// Asks the node at address:port for its identity with the probe client, sending ours, reads the answer under
// the caller's rules, and registers whoever answered under its own fingerprint, at `address` and the port
// the rules give. With `kept`, the request goes on the connection kept for that address, if any; with
// `known`, an answer the same as the last one from that address is not parsed again.
boost::asio::awaitable<std::expected<PeerIdentity, IdentityError>>
ask_identity(models::AppState& state, const PeerClients& clients, std::string address, std::uint16_t port,
             IdentityRules rules, tls::KeptConnections* kept = nullptr, KnownAnswers* known = nullptr);

} // namespace tessaly::p2p
