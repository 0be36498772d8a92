// Both sides of POST /p2p/pair. The secret travels only over a connection whose server certificate is the one
// the code names, is compared in constant time, pairs once, and is never written to the log.
#include "p2p/pair.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "http/json_body.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "models/state_tasks.hpp"
#include "p2p/failure_text.hpp"
#include "p2p/handlers.hpp"
#include "p2p/peer_calls.hpp"
#include "p2p/wire.hpp"
#include "tls/https_client.hpp"
#include "util/decimal.hpp"
#include "util/json.hpp"

namespace tessaly::p2p {

namespace {

// The shown side's answers to a presented secret.
constexpr const char* pair_needs_certificate =
    "Сопряжение по коду требует сертификат устройства: обновите программу на сканирующем устройстве";
constexpr const char* pair_with_itself = "Устройство не может быть сопряжено само с собой";
constexpr const char* pair_wrong_secret =
    "Неверный код сопряжения: покажите код заново и отсканируйте его ещё раз";
constexpr const char* pair_used_secret = "Этот код сопряжения уже использован: покажите новый код";
constexpr const char* pair_expired_secret =
    "Срок действия кода сопряжения истёк (5 минут): покажите новый код";
constexpr const char* pair_cannot_register = "Не удалось добавить устройство в список";

// The scanning side's texts.
constexpr const char* pair_own_code =
    "Это код сопряжения этого же устройства: отсканируйте код другого устройства";
constexpr const char* pair_underway = "Сопряжение с этим устройством уже идёт: дождитесь его окончания";
constexpr const char* pair_unreachable_prefix = "Узел ";
constexpr const char* pair_unreachable_infix = " недоступен: ";
constexpr const char* pair_bad_identity = "Узел по адресу из кода ответил не так, как узел Tessaly";
constexpr const char* pair_impostor =
    "Устройство по адресу из кода предъявило не тот сертификат, что указан в коде: "
    "сопряжение отменено, ничего не заверено. Возможно, это подделка; "
    "покажите код на том устройстве заново";
constexpr const char* pair_not_registered = "Не удалось добавить устройство из кода в список";
constexpr const char* pair_old_peer_prefix = "Устройство '";
constexpr const char* pair_old_peer_suffix =
    "' не поддерживает сопряжение по коду: обновите программу на нём. Устройство добавлено в список, но не "
    "заверено: сравните PIN и нажмите «Заверить»";
constexpr const char* pair_refused = "Устройство отклонило сопряжение";

std::string peer_fingerprint_from_headers(const http::Request& request) {
    const auto value = http::readable_header(request, node_fingerprint_header);
    return value ? std::string(*value) : std::string();
}

} // namespace

std::string paired_text(const std::string& name) {
    return "Сопряжено с '" + name + "'";
}

boost::asio::awaitable<http::Response> p2p_pair(models::AppState& state, const http::Request& request) {
    auto body = http::read_json_body<models::PeerPairRequest>(request);
    if (!body) co_return std::move(body.error());
    const std::string& fingerprint = request.client_fingerprint;
    // Without a certificate there is nothing to trust; the secret stays unspent for the right device.
    if (fingerprint.empty()) co_return http::text(403, pair_needs_certificate);
    if (fingerprint == state.my_fingerprint) co_return http::text(403, pair_with_itself);

    switch (state.pairing.redeem(body->secret)) {
    case models::PairingOutcome::wrong:
        co_return http::text(403, pair_wrong_secret);
    case models::PairingOutcome::used:
        co_return http::text(403, pair_used_secret);
    case models::PairingOutcome::expired:
        co_return http::text(403, pair_expired_secret);
    case models::PairingOutcome::accepted:
        break;
    }

    // Registered under the certificate that presented the secret: its identity headers name it only when
    // they agree with the certificate; otherwise it goes under its name and the address it came from.
    const auto raw_name = http::readable_header(request, node_name_header);
    std::string name = raw_name ? models::url_decode(*raw_name) : std::string();
    const bool headers_agree = peer_fingerprint_from_headers(request) == fingerprint;
    const auto header_ip = http::readable_header(request, node_ip_header);
    const auto port = http::readable_header(request, node_port_header)
                          .and_then(util::parse_decimal<std::uint16_t>)
                          .value_or(default_peer_port);
    if (headers_agree && header_ip)
        state.upsert_peer(name, std::string(*header_ip), port, fingerprint, models::Evidence::authenticated);
    if (!state.peer(fingerprint))
        state.upsert_peer(name, request.remote_address, port, fingerprint, models::Evidence::authenticated);
    state.note_client_certificate(fingerprint);
    const auto trusted = co_await models::trust(state, fingerprint, true);
    if (!trusted) co_return http::text(500, pair_cannot_register);

    state.pairing.note_paired(body->secret, trusted->name, fingerprint);
    state.add_log(paired_text(trusted->name) + " [" + trusted->pin_code + "] по коду: устройство ЗАВЕРЕНО");
    nlohmann::json answer = {
        {"fingerprint", state.my_fingerprint}, {"name", state.device_name}, {"pin_code", state.my_pin()}};
    co_return http::json_text(util::dump_json(answer));
}

boost::asio::awaitable<std::expected<Paired, PairFailure>>
pair_by_code(models::AppState& state, const PeerClients& clients, models::PairingCode code) {
    if (code.fingerprint == state.my_fingerprint) co_return std::unexpected(PairFailure{400, pair_own_code});
    // Held to the end: what this pairing trusts or withdraws is not raced by another one with the device.
    const auto underway = state.pairings_underway.claim(code.fingerprint);
    if (!underway) co_return std::unexpected(PairFailure{409, pair_underway});
    const std::string where = code.address + ":" + std::to_string(code.port);
    const auto before = state.peer(code.fingerprint);
    const bool trusted_before = before && before->verified;

    // Who answers at the address: registered (as an identity request always does), trusted only below.
    const auto identity = co_await ask_identity(state, clients, code.address, code.port, manual_rules);
    if (!identity) {
        if (const auto* failed = std::get_if<tls::ClientError>(&identity.error());
            failed && failed->kind != tls::ErrorKind::answer_too_large)
            co_return std::unexpected(PairFailure{502, pair_unreachable_prefix + where +
                                                           pair_unreachable_infix + failure_text(*failed)});
        co_return std::unexpected(PairFailure{502, pair_bad_identity});
    }
    if (!identity->proven || identity->fingerprint != code.fingerprint) {
        state.add_log("Сопряжение по коду отменено: узел " + where +
                      " предъявил не тот сертификат, что указан в коде");
        co_return std::unexpected(PairFailure{502, pair_impostor});
    }

    // Trusted in memory for the pinned client; the trust file is written only once the other side agreed,
    // so that a node stopped in between keeps no trust from a pairing that did not happen.
    const auto trusted = state.set_trust(code.fingerprint, true);
    if (!trusted) co_return std::unexpected(PairFailure{502, pair_not_registered});
    // The secret goes only where the pinned client's handshake meets the code's certificate again.
    tls::ClientRequest request;
    request.method = "POST";
    request.host = code.address;
    request.port = code.port;
    request.path = pair_path;
    request.headers = identity_headers(state);
    request.headers.emplace_back(content_type_header, "application/json");
    const std::string body = models::PeerPairRequest{code.secret}.to_body();
    request.body = body;
    request.target_fingerprint = code.fingerprint;
    request.max_answer_bytes = max_pair_answer_bytes;
    tls::ClientResult answer =
        std::unexpected(tls::ClientError{tls::ErrorKind::internal, "no pinned client"});
    if (clients.pinned) {
        tls::Delivery delivery(clients.pinned);
        answer = co_await delivery.send(std::move(request));
    }

    std::optional<PairFailure> failure;
    if (!answer) {
        failure = PairFailure{502, pair_unreachable_prefix + where + pair_unreachable_infix +
                                       failure_text(answer.error())};
    } else if (answer->status == 404) {
        state.add_log("Узел '" + trusted->name + "' [" + trusted->pin_code +
                      "] не поддерживает сопряжение по коду; устройство не заверено");
        failure = PairFailure{502, pair_old_peer_prefix + trusted->name + pair_old_peer_suffix};
    } else if (answer->status != 200) {
        failure = PairFailure{502, pair_refused + with_peer_reason(answer->body)};
    }
    if (failure) {
        // A failure withdraws the trust this pairing gave, and only that.
        if (!trusted_before) co_await models::trust(state, code.fingerprint, false);
        co_return std::unexpected(std::move(*failure));
    }
    co_await models::trust(state, code.fingerprint, true);

    state.add_log(paired_text(trusted->name) + " [" + trusted->pin_code + "] по коду: устройство ЗАВЕРЕНО");
    co_return Paired{trusted->name, code.fingerprint, trusted->pin_code};
}

} // namespace tessaly::p2p
