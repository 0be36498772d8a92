// The caller side of the peer protocol: where a request goes, who we say we are, and what an answer tells.
#include "p2p/peer_calls.hpp"

#include <algorithm>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "models/input.hpp"

namespace tessaly::p2p {

namespace {

constexpr const char* bad_address_message = "Некорректный адрес узла: ";

bool is_host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An IPv6 literal without a zone: a zone ("%eth0") would need its own escaping inside a URL.
bool is_ipv6_literal(std::string_view address) {
    if (address.find('%') != std::string_view::npos) return false;
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(std::string(address), error);
    return !error;
}

} // namespace

std::expected<std::string, std::string> peer_url(std::string_view address, std::uint16_t port,
                                                 std::string_view path) {
    std::string host;
    if (address.find(':') != std::string_view::npos) {
        if (!is_ipv6_literal(address)) return std::unexpected(bad_address_message + std::string(address));
        host = "[" + std::string(address) + "]";
    } else {
        // IPv4 literals are covered by the host-name characters.
        if (address.empty() || !std::all_of(address.begin(), address.end(), is_host_name_char))
            return std::unexpected(bad_address_message + std::string(address));
        host = std::string(address);
    }
    return "https://" + host + ":" + std::to_string(port) + std::string(path);
}

std::vector<std::pair<std::string, std::string>> identity_headers(const models::AppState& state) {
    return {
        {"X-Node-Fp", state.my_fingerprint},
        {"X-Node-Name", models::percent_encode_name(state.device_name)},
        {"X-Node-Ip", state.my_ip},
        {"X-Node-Port", std::to_string(state.p2p_port)},
    };
}

models::Evidence answer_evidence(const tls::ClientResponse& answer, const PeerIdentity& identity) {
    return !answer.server_fingerprint.empty() && answer.server_fingerprint == identity.fingerprint
               ? models::Evidence::authenticated
               : models::Evidence::claimed;
}

DeliveryRoute::DeliveryRoute(std::string fingerprint, std::vector<std::string> addresses, std::uint16_t port,
                             std::string_view path)
    : fingerprint_(std::move(fingerprint)), addresses_(std::move(addresses)), port_(port), path_(path) {}

boost::asio::awaitable<tls::ClientResult>
DeliveryRoute::send(models::AppState& state, tls::Delivery& delivery, tls::ClientRequest request) {
    request.target_fingerprint = fingerprint_;
    if (url_) {
        request.url = *url_;
        co_return co_await delivery.send(std::move(request));
    }
    // The first failure is the one reported: it is of the address the peer was seen at most recently.
    std::optional<tls::ClientError> first_failure;
    for (const auto& address : addresses_) {
        auto url = peer_url(address, port_, path_);
        if (!url) {
            if (!first_failure) first_failure = tls::ClientError{url.error()};
            continue;
        }
        tls::ClientRequest attempt = request; // the body is a view: copying it copies no bytes
        attempt.url = *url;
        auto answer = co_await delivery.send(std::move(attempt));
        if (answer || answer.error().after_handshake) {
            url_ = std::move(*url);
            state.confirm_peer_address(fingerprint_, address);
            co_return answer;
        }
        if (!first_failure) first_failure = std::move(answer.error());
    }
    co_return std::unexpected(first_failure ? std::move(*first_failure) : tls::ClientError{"no address"});
}

std::expected<PeerIdentity, IdentityFailure> read_identity_answer(const tls::ClientResponse& answer,
                                                                  std::uint16_t contacted_port,
                                                                  const IdentityRules& rules) {
    if (rules.require_success_status && (answer.status < 200 || answer.status > 299))
        return std::unexpected(IdentityFailure::bad_status);

    const auto document = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return std::unexpected(IdentityFailure::bad_json);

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
    if (identity.fingerprint.size() < rules.min_fingerprint_bytes ||
        !models::is_fingerprint(identity.fingerprint))
        return std::unexpected(IdentityFailure::bad_fingerprint);

    const auto* name = member("name");
    identity.name = name && name->is_string() ? models::cut_name(name->get_ref<const std::string&>())
                                              : std::string(rules.default_name);

    identity.port = contacted_port;
    if (rules.port_from_answer) {
        const auto* port = member("port");
        if (port && port->is_number_unsigned()) {
            identity.port = static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xFFFFu);
        } else if (port && port->is_number_integer() && port->get<std::int64_t>() >= 0) {
            identity.port =
                static_cast<std::uint16_t>(static_cast<std::uint64_t>(port->get<std::int64_t>()) & 0xFFFFu);
        }
    }
    return identity;
}

} // namespace tessaly::p2p
