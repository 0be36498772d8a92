#include "ui/secret.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include "models/saved.hpp"
#include "util/ascii.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace tessaly::ui {
namespace {

constexpr mode_t secret_file_mode = 0600;
constexpr const char* page_address_pattern = "http://127.0.0.1:{}/?k={}";
constexpr const char* cookie_prefix = "tessaly_k_";
// Strict: no other site's page can make the browser send it; HttpOnly: no script of the page can read it.
constexpr const char* cookie_attributes = "; HttpOnly; SameSite=Strict; Path=/";
constexpr const char* page_path = "/";

constexpr const char* secret_missing_text =
    "Нет доступа. Откройте адрес страницы управления, который узел напечатал при запуске: "
    "http://127.0.0.1:{}/?k=…";
constexpr const char* secret_missing_page =
    "<!DOCTYPE html>\n<html lang=\"ru\">\n<head><meta charset=\"utf-8\"><title>Нет доступа</title></head>\n"
    "<body><p>{}</p></body>\n</html>\n";

bool is_secret_text(std::string_view text) {
    return text.size() == 2 * secret_bytes && util::is_lower_hex(text);
}

// Constant time in the bytes compared; the length is no secret (always 32 digits).
bool same_secret(std::string_view given, std::string_view secret) {
    return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Every value of the named cookie over all Cookie headers ("a=1; b=2"), checked against the secret.
bool has_secret_cookie(const http::Request& request, std::string_view name, std::string_view secret) {
    bool found = false;
    for (const auto& [header, value] : request.headers) {
        if (!util::iequals(header, "Cookie")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            const std::string_view pair = util::trim_blanks(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            const auto equals = pair.find('=');
            if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
            // No early return: every candidate is compared.
            found = same_secret(pair.substr(equals + 1), secret) || found;
        }
    }
    return found;
}

// The value of "k" in the target's query, if the query has one.
std::optional<std::string_view> query_secret(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    const std::string prefix = std::string(secret_query_name) + "=";
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        if (pair.starts_with(prefix)) return pair.substr(prefix.size());
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    }
    return std::nullopt;
}

} // namespace

std::string secret_file_name(std::uint16_t p2p_port) {
    return ".ui_secret_" + std::to_string(p2p_port);
}

std::expected<std::string, std::string> load_or_create_secret(const std::string& path) {
    auto stored = models::read_file_if_any(path);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
        const std::string_view text = util::trim_blanks(**stored);
        if (is_secret_text(text.substr(0, text.find('\n')))) {
            // A file made by hand or copied with another mode is narrowed to the owner.
            ::chmod(path.c_str(), secret_file_mode);
            return std::string(text.substr(0, 2 * secret_bytes));
        }
    }
    auto fresh = util::random_hex(secret_bytes);
    if (!fresh) return std::unexpected("no random bytes for the page's secret");
    std::string secret = std::move(*fresh);
    // Not fatal: the node then runs with this secret, and the next start makes another.
    (void)models::write_file_atomically(path, secret + "\n", secret_file_mode);
    return secret;
}

std::string page_address(std::uint16_t ui_port, std::string_view secret) {
    return util::fill(page_address_pattern, ui_port, secret);
}

std::string secret_cookie_name(std::uint16_t ui_port) {
    return cookie_prefix + std::to_string(ui_port);
}

std::optional<http::Response> check_secret(const http::Request& request, std::string_view secret,
                                           std::uint16_t ui_port) {
    const std::string cookie = secret_cookie_name(ui_port);
    const std::string_view target = request.target;
    const std::string_view path =
        !request.path.empty() ? std::string_view(request.path) : target.substr(0, target.find('?'));
    if (request.method == "GET") {
        if (auto given = query_secret(request.target); given && same_secret(*given, secret)) {
            // The address bar loses the secret at once; the cookie carries it from now on.
            http::Response redirect = http::empty(303);
            redirect.headers.emplace_back("Location", path.empty() ? page_path : std::string(path));
            redirect.headers.emplace_back("Set-Cookie",
                                          cookie + "=" + std::string(secret) + cookie_attributes);
            redirect.headers.emplace_back("Cache-Control", "no-store");
            redirect.headers.emplace_back("Referrer-Policy", "no-referrer");
            return redirect;
        }
    }
    if (has_secret_cookie(request, cookie, secret)) return std::nullopt;
    const std::string message = util::fill(secret_missing_text, ui_port);
    if (request.method == "GET" && path == page_path) {
        http::Response page = http::text(401, util::fill(secret_missing_page, message));
        page.content_type = http::content_type_html;
        return page;
    }
    return http::text(401, message);
}

} // namespace tessaly::ui
