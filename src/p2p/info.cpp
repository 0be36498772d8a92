// GET /p2p/info: the caller's identity headers register it here, and the answer tells it who we are.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/input.hpp"
#include "models/records.hpp"
#include "p2p/handlers.hpp"
#include "p2p/peer_calls.hpp"
#include "util/decimal.hpp"
#include "util/json.hpp"

namespace tessaly::p2p {

namespace {

// A readable, non-empty header value, or nothing.
std::optional<std::string> present_header(const http::Request& request, std::string_view name) {
    auto value = http::readable_header(request, name);
    if (!value || value->empty()) return std::nullopt;
    return std::string(*value);
}

// The answer's bytes, made again only when asked for another identity than last time on this thread: every
// peer asks every few seconds, and a running node's identity stays as it is.
const std::string& identity_answer(const models::AppState& state) {
    struct Made {
        std::string fingerprint;
        std::string ip;
        std::string name;
        std::uint16_t port = 0;
        std::string bytes;
    };
    thread_local Made made;
    if (made.bytes.empty() || made.fingerprint != state.my_fingerprint || made.ip != state.my_ip ||
        made.name != state.device_name || made.port != state.p2p_port) {
        // nlohmann::json keeps object members in ascending key order.
        nlohmann::json answer = {
            {"fingerprint", state.my_fingerprint}, {"ip", state.my_ip},      {"name", state.device_name},
            {"pin_code", state.my_pin()},          {"port", state.p2p_port},
        };
        made = Made{state.my_fingerprint, state.my_ip, state.device_name, state.p2p_port,
                    util::dump_json(answer)};
    }
    return made.bytes;
}

} // namespace

boost::asio::awaitable<http::Response> p2p_info(models::AppState& state, const http::Request& request) {
    const auto fingerprint = present_header(request, node_fingerprint_header);
    const auto raw_name = http::readable_header(request, node_name_header);
    std::string name = raw_name ? models::url_decode(*raw_name) : std::string();
    const auto ip = present_header(request, node_ip_header);
    // an X-Node-Port that is no port number is the default one
    const auto port = http::readable_header(request, node_port_header)
                          .and_then(util::parse_decimal<std::uint16_t>)
                          .value_or(default_peer_port);

    // Headers are the caller's word; backed by its client certificate they are the peer's own, and a caller
    // whose certificate says otherwise than its headers is not registered at all.
    // An X-Node-Ip other than the caller's own address is relayed: polling leaves it alone until the device
    // there is heard from itself (a certificate proves who calls, not where it may be reached).
    if (fingerprint && ip) {
        if (request.client_fingerprint.empty()) {
            state.upsert_peer(std::move(name), *ip, port, *fingerprint, models::Evidence::claimed,
                              request.remote_address);
        } else if (request.client_fingerprint == *fingerprint) {
            state.upsert_peer(std::move(name), *ip, port, *fingerprint, models::Evidence::authenticated,
                              request.remote_address);
            state.note_client_certificate(*fingerprint);
        }
    }

    co_return http::json_text(identity_answer(state));
}

} // namespace tessaly::p2p
