// The page's pairing by a code: show this node's code (a new one-time secret each time), tell the page when a
// device has paired with it, and pair with a device whose code was scanned or typed here.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/json_body.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "models/pairing.hpp"
#include "models/requests.hpp"
#include "p2p/pair.hpp"
#include "ui/handlers.hpp"
#include "util/blocking.hpp"
#include "util/decimal.hpp"
#include "util/json.hpp"
#include "util/qr_decode.hpp"
#include "util/qr_svg.hpp"

namespace tessaly::ui {

namespace {

constexpr const char* code_without_address =
    "Адрес этого устройства в сети неизвестен: запустите узел с --ip АДРЕС, чтобы показать код сопряжения";
constexpr const char* code_failed = "Не удалось создать код сопряжения";
constexpr const char* decoding_not_built_in =
    "Этот узел собран без распознавания QR-кодов: вставьте текст кода в поле";
constexpr const char* frame_size_missing =
    "Нужны заголовки X-Frame-Width и X-Frame-Height: ширина и высота кадра в точках";
constexpr const char* frame_too_large = "Кадр слишком большой: не больше 1280×1280 точек";
constexpr const char* frame_length_wrong = "Длина кадра не равна ширине, умноженной на высоту";

// The frame's side, from its header: a positive decimal, or nullopt.
std::optional<int> frame_side(const http::Request& request, std::string_view name) {
    const auto text = http::readable_header(request, name);
    if (!text) return std::nullopt;
    const auto side = util::parse_decimal<std::uint32_t>(*text);
    if (!side || *side == 0 || *side > 1'000'000) return std::nullopt;
    return static_cast<int>(*side);
}

const char* state_name(models::PairingStatus::State state) {
    switch (state) {
    case models::PairingStatus::State::waiting:
        return "waiting";
    case models::PairingStatus::State::paired:
        return "paired";
    case models::PairingStatus::State::expired:
        return "expired";
    case models::PairingStatus::State::none:
        break;
    }
    return "none";
}

} // namespace

boost::asio::awaitable<http::Response> ui_show_pair_code(models::AppState& state, const http::Request&) {
    // The code carries the address other devices reach this node at; one they would refuse is no use.
    const auto address = models::peer_address(state.my_ip, state.loopback_lan);
    if (!address) co_return http::text(409, code_without_address);
    const auto issued = state.pairing.issue();
    if (!issued) co_return http::text(500, code_failed);
    const std::string code =
        models::format_pairing_code({*address, state.p2p_port, state.my_fingerprint, issued->secret});
    const auto svg = util::qr_svg(code);
    if (!svg) co_return http::text(500, code_failed);
    const auto now = models::unix_now();
    nlohmann::json answer = {{"code", code},
                             {"expires_in", issued->expires_at > now ? issued->expires_at - now : 0},
                             {"svg", *svg}};
    co_return http::json_text(util::dump_json(answer));
}

boost::asio::awaitable<http::Response> ui_pair_code_status(models::AppState& state, const http::Request&) {
    const auto status = state.pairing.status();
    nlohmann::json answer = {{"state", state_name(status.state)}};
    if (status.state == models::PairingStatus::State::waiting) {
        const auto now = models::unix_now();
        answer["expires_in"] = status.expires_at > now ? status.expires_at - now : 0;
    } else if (status.state == models::PairingStatus::State::paired) {
        answer["name"] = status.paired_name;
        answer["peer_id"] = status.paired_fingerprint;
        answer["message"] = p2p::paired_text(status.paired_name);
    }
    co_return http::json_text(util::dump_json(answer));
}

boost::asio::awaitable<http::Response>
ui_pair_by_code(models::AppState& state, const p2p::PeerClients& clients, const http::Request& request) {
    auto body = http::read_json_body<models::UiPairRequest>(request);
    if (!body) co_return std::move(body.error());
    auto code = models::parse_pairing_code(body->code, state.loopback_lan);
    if (!code) co_return http::text(400, std::move(code.error()));
    const auto paired = co_await p2p::pair_by_code(state, clients, std::move(*code));
    if (!paired) co_return http::text(paired.error().status, paired.error().text);
    nlohmann::json answer = {{"message", p2p::paired_text(paired->name)},
                             {"name", paired->name},
                             {"peer_id", paired->fingerprint},
                             {"pin_code", paired->pin_code}};
    co_return http::json_text(util::dump_json(answer));
}

boost::asio::awaitable<http::Response> ui_decode_pair_frame(models::AppState&, const http::Request& request) {
    if (!util::qr_decoding_built_in()) co_return http::text(501, decoding_not_built_in);
    const auto width = frame_side(request, "X-Frame-Width");
    const auto height = frame_side(request, "X-Frame-Height");
    if (!width || !height) co_return http::text(400, frame_size_missing);
    const auto pixels = static_cast<std::uint64_t>(*width) * static_cast<std::uint64_t>(*height);
    if (pixels > max_pair_frame_bytes) co_return http::text(413, frame_too_large);
    if (request.body.size() != pixels) co_return http::text(400, frame_length_wrong);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.body.data());
    // A decode of a large frame takes tens of milliseconds: off the I/O threads.
    auto decode = [frame = std::span<const std::uint8_t>(bytes, request.body.size()), w = *width,
                   h = *height] { return util::decode_qr(frame, w, h); };
    const auto text = co_await util::run_blocking(std::move(decode));
    nlohmann::json answer = {{"text", nullptr}};
    if (text) answer["text"] = *text;
    co_return http::json_text(util::dump_json(answer));
}

} // namespace tessaly::ui
