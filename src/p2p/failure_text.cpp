// The Russian wording of failed calls to peers: one phrase per failure kind, each naming the cause and the
// way out.
#include "p2p/failure_text.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace tessaly::p2p {
namespace {

constexpr const char* refused_text =
    "на устройстве не запущен узел или порт закрыт. Запустите tessaly на нём и проверьте порт P2P (по "
    "умолчанию 8443).";
constexpr const char* unreachable_text =
    "устройство не в этой сети. Подключите оба устройства к одной сети Wi-Fi и проверьте IP-адрес.";
constexpr const char* unresolved_text =
    "адрес не распознан. Введите IP-адрес устройства, например 192.168.1.55 или 192.168.1.55:8443.";
constexpr const char* timed_out_text =
    "устройство не ответило вовремя. Проверьте, что оно включено, узел на нём запущен и оно в этой же "
    "сети, затем повторите.";
constexpr std::string_view certificate_text =
    " Сертификат устройства не совпадает с заверенным: если устройство переустановили, отзовите доверие и "
    "заверьте его снова, сравнив PIN; иначе это может быть подделка.";
constexpr const char* tls_text =
    "защищённое соединение не установилось: по этому адресу отвечает не узел Tessaly или узел несовместимой "
    "версии. Проверьте адрес и порт.";
constexpr const char* lost_text =
    "связь с устройством оборвалась (соединение сброшено). Проверьте сеть и повторите.";
constexpr const char* protocol_text =
    "устройство ответило не по протоколу узла. Проверьте адрес и порт: по нему отвечает другая программа.";
constexpr const char* too_large_text =
    "ответ устройства слишком велик. Проверьте адрес и порт: по нему отвечает другая программа.";
constexpr const char* internal_text =
    "внутренняя ошибка узла при соединении. Повторите; если не выйдет, перезапустите узел.";

// What the client writes for a name it could not resolve (a typed "https://..." or a mistyped address).
constexpr std::string_view unresolved_prefix = "cannot resolve";
// What precedes a certificate check's own (Russian) refusal in the client's description.
constexpr std::string_view handshake_prefix = "TLS handshake failed: ";

} // namespace

std::string failure_text(const tls::ClientError& error) {
    using tls::ErrorKind;
    switch (error.kind) {
    case ErrorKind::refused:
        return refused_text;
    case ErrorKind::unreachable:
        return error.description.starts_with(unresolved_prefix) ? unresolved_text : unreachable_text;
    case ErrorKind::timed_out:
        return timed_out_text;
    case ErrorKind::certificate_rejected: {
        std::string_view own = error.description;
        if (own.starts_with(handshake_prefix)) own.remove_prefix(handshake_prefix.size());
        // the check's own refusals are Russian; an English one (no certificate at all) is left out
        const bool russian =
            std::ranges::any_of(own, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        return russian ? std::string(own) + std::string(certificate_text)
                       : std::string(certificate_text.substr(1));
    }
    case ErrorKind::tls:
        return tls_text;
    case ErrorKind::connection_lost:
        return lost_text;
    case ErrorKind::protocol:
        return protocol_text;
    case ErrorKind::answer_too_large:
        return too_large_text;
    case ErrorKind::invalid_request:
        return error.description; // the client's own Russian text naming the address
    case ErrorKind::internal:
        return internal_text;
    }
    return internal_text;
}

bool is_no_answer(const tls::ClientError& error) {
    using tls::ErrorKind;
    switch (error.kind) {
    case ErrorKind::refused:
    case ErrorKind::unreachable:
    case ErrorKind::timed_out:
        return true;
    case ErrorKind::connection_lost:
        return !error.after_handshake;
    default:
        return false;
    }
}

std::string peer_reason(std::string_view body) {
    if (!util::utf8::is_valid(body)) return {};
    std::string out;
    for (std::size_t pos = 0; pos < body.size();) {
        const auto step = util::utf8::next(body, pos);
        const char32_t c = step.code_point;
        const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
        if (!control) {
            if (out.size() + step.length > max_peer_reason_bytes) break;
            out.append(body.substr(pos, step.length));
        } else if (!out.empty() && out.back() != ' ') {
            out += ' '; // a line break of the peer's text becomes a space
        }
        pos += step.length;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string with_peer_reason(std::string_view body) {
    std::string reason = peer_reason(body);
    return reason.empty() ? std::string() : ": " + reason;
}

} // namespace tessaly::p2p
