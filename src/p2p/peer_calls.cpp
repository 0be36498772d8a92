// The caller side of the peer protocol: who we say we are, what an identity answer tells, and where a
// delivery's requests go.
#include "p2p/peer_calls.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "models/input.hpp"
#include "util/json.hpp"

namespace tessaly::p2p {

// Reads the state on each call, so a changed name, address or port goes out with the next request.
// The name is percent-encoded because a device name may hold characters that a header value cannot
// carry.
std::vector<std::pair<std::string, std::string>> identity_headers(const models::AppState& state) {
    return {
        {node_fingerprint_header, state.my_fingerprint},
        {node_name_header, models::percent_encode_name(state.device_name)},
        {node_ip_header, state.my_ip},
        {node_port_header, std::to_string(state.p2p_port)},
    };
}

models::Evidence answer_evidence(const tls::ClientResponse& answer, const PeerIdentity& identity) {
    // Two empty strings compare equal, so the emptiness test comes first: a connection that proved
    // no fingerprint must not authenticate an identity that names none.
    return !answer.server_fingerprint.empty() && answer.server_fingerprint == identity.fingerprint
               ? models::Evidence::authenticated
               : models::Evidence::claimed;
}

DeliveryRoute::DeliveryRoute(std::string fingerprint, std::vector<std::string> addresses, std::uint16_t port,
                             std::string_view path)
    : fingerprint_(std::move(fingerprint)), addresses_(std::move(addresses)), port_(port), path_(path) {}

// Once passed_ is set it stays set, so later requests go straight to that address and their
// failures are returned as they are. With addresses A, B and C, where A refuses the connection and
// B breaks off after the handshake, B becomes passed_, its error is returned and C is not tried.
// The state, the delivery and this route must outlive the coroutine, which uses them after each
// suspension.
boost::asio::awaitable<tls::ClientResult>
DeliveryRoute::send(models::AppState& state, tls::Delivery& delivery, tls::ClientRequest request) {
    request.port = port_;
    request.path = path_;
    request.target_fingerprint = fingerprint_;
    if (passed_) {
        request.host = *passed_;
        co_return co_await delivery.send(std::move(request));
    }
    // The first failure is the one reported: it is of the address the peer was seen at most recently.
    std::optional<tls::ClientError> first_failure;
    for (const auto& address : addresses_) {
        tls::ClientRequest attempt = request; // the body is a view: copying it copies no bytes
        attempt.host = address;
        auto answer = co_await delivery.send(std::move(attempt));
        if (answer || answer.error().after_handshake) {
            passed_ = address;
            state.confirm_peer_address(fingerprint_, address);
            co_return answer;
        }
        if (!first_failure) first_failure = std::move(answer.error());
    }
    // Each round that does not return leaves first_failure set, so the "no address" error arises
    // only from an empty address list.
    co_return std::unexpected(first_failure ? std::move(*first_failure)
                                            : tls::ClientError{tls::ErrorKind::unreachable, "no address"});
}

// Sends nothing and tries no address, so a send() must have passed first. On false the request is
// left untouched.
bool DeliveryRoute::aim(tls::ClientRequest& request) const {
    if (!passed_) return false;
    request.host = *passed_;
    request.port = port_;
    request.path = path_;
    request.target_fingerprint = fingerprint_;
    return true;
}

// The checks run in the order status, JSON, fingerprint, and the first that fails names the
// failure. A missing or odd name or port is never a failure: it falls back to the default name or
// the contacted port.
std::expected<PeerIdentity, IdentityFailure> read_identity_answer(const tls::ClientResponse& answer,
                                                                  std::uint16_t contacted_port,
                                                                  const IdentityRules& rules) {
    if (rules.require_success_status && (answer.status < 200 || answer.status > 299))
        return std::unexpected(IdentityFailure::bad_status);

    // The strict reader bounds what a hostile answer can make of its bytes (depth, values, duplicates).
    const auto parsed = util::parse_json_strict(answer.body);
    if (!parsed) return std::unexpected(IdentityFailure::bad_json);
    const nlohmann::json& document = *parsed;

    // Members are only looked at in an object; anything else simply has none of them.
    const auto member = [&](const char* key) -> const nlohmann::json* {
        if (!document.is_object()) return nullptr;
        const auto found = document.find(key);
        return found == document.end() ? nullptr : &*found;
    };

    PeerIdentity identity;
    if (const auto* fingerprint = member("fingerprint"); fingerprint && fingerprint->is_string())
        identity.fingerprint = fingerprint->get<std::string>();
    // only the form a certificate fingerprint has: anything else would make an entry no pin can match
    if (!models::is_fingerprint(identity.fingerprint))
        return std::unexpected(IdentityFailure::bad_fingerprint);

    const auto* name = member("name");
    identity.name = name && name->is_string() ? models::cut_name(name->get_ref<const std::string&>())
                                              : std::string(rules.default_name);

    identity.port = contacted_port;
    if (rules.port_from_answer) {
        const auto* port = member("port");
        // The unsigned case comes first because is_number_integer() is true for unsigned values
        // too, and one above the signed 64-bit range would turn negative there. Only the low 16
        // bits are kept: 73616 (65536 + 8080) gives 8080.
        if (port && port->is_number_unsigned()) {
            identity.port = static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xFFFFu);
        } else if (port && port->is_number_integer() && port->get<std::int64_t>() >= 0) {
            identity.port =
                static_cast<std::uint16_t>(static_cast<std::uint64_t>(port->get<std::int64_t>()) & 0xFFFFu);
        }
    }
    return identity;
}

// Only answers that read well are remembered. The stored identity's proven is still false, since
// ask_identity sets it on its own copy: a repeated body saves the parsing, but each answer's
// handshake is judged anew.
std::expected<PeerIdentity, IdentityFailure> KnownAnswers::read(const std::string& address,
                                                                const tls::ClientResponse& answer,
                                                                std::uint16_t contacted_port,
                                                                const IdentityRules& rules) {
    const auto same_rules = [&](const IdentityRules& other) {
        // default_name is compared, and kept, as a pointer: it must outlive this object, as a
        // string literal does. Equal text at another address merely costs a new parse.
        return other.require_success_status == rules.require_success_status &&
               other.default_name == rules.default_name && other.port_from_answer == rules.port_from_answer;
    };
    if (const auto found = by_address_.find(address); found != by_address_.end()) {
        const Known& known = found->second;
        if (known.status == answer.status && known.contacted_port == contacted_port &&
            same_rules(known.rules) && known.body == answer.body)
            return known.identity;
    }
    auto identity = read_identity_answer(answer, contacted_port, rules);
    if (!identity) {
        // Whatever this address said before no longer stands for its last answer.
        by_address_.erase(address);
        return identity;
    }
    // A known address replaces its own entry even when the map is full. With 1024 remembered, an
    // answer from a new address empties the map and is then its only entry.
    if (by_address_.size() >= max_known_answers && !by_address_.contains(address)) by_address_.clear();
    by_address_[address] = Known{answer.status, answer.body, contacted_port, rules, *identity};
    return identity;
}

boost::asio::awaitable<std::expected<PeerIdentity, IdentityError>>
ask_identity(models::AppState& state, const PeerClients& clients, std::string address, std::uint16_t port,
             IdentityRules rules, tls::KeptConnections* kept, KnownAnswers* known) {
    // Checked before kept is looked at, so a probe client is required even when the request would
    // go on a kept connection.
    if (!clients.probe)
        co_return std::unexpected(tls::ClientError{tls::ErrorKind::internal, "no probe client"});
    tls::ClientRequest request;
    request.method = "GET";
    request.host = address;
    request.port = port;
    request.path = info_path;
    request.headers = identity_headers(state);
    request.max_answer_bytes = max_identity_answer_bytes;
    // (not a conditional expression of two co_awaits: g++ 12 destroys such a temporary twice)
    tls::ClientResult answer;
    if (kept)
        answer = co_await kept->send(std::move(request));
    else
        answer = co_await clients.probe->request(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());

    auto identity =
        known ? known->read(address, *answer, port, rules) : read_identity_answer(*answer, port, rules);
    if (!identity) co_return std::unexpected(identity.error());
    // The answer is the peer's own word only if the handshake proved the fingerprint it names.
    const auto evidence = answer_evidence(*answer, *identity);
    identity->proven = evidence == models::Evidence::authenticated;
    // A merely claimed identity is registered too, with its evidence alongside to tell it from a
    // proven one. The address is moved only here, after its last other use, while the name and
    // fingerprint are still needed for the returned identity.
    state.upsert_peer(identity->name, std::move(address), identity->port, identity->fingerprint, evidence);
    co_return std::move(*identity);
}

} // namespace tessaly::p2p
