// The control listener answers only the node's own page: a browser visiting another web site could otherwise
// make the user's browser post to 127.0.0.1 (cross-site requests) or reach it under a foreign host name
// (DNS rebinding). Tools that send neither Host nor Origin are local by construction and pass.
#include <string>
#include <string_view>

#include "ui/handlers.hpp"
#include "util/ascii.hpp"

namespace tessaly::ui {
namespace {

constexpr const char* foreign_site_refusal = "Запрос с чужого сайта отклонён";
constexpr std::uint16_t default_http_port = 80;
constexpr std::string_view local_hosts[] = {"127.0.0.1", "localhost"};
constexpr std::string_view origin_scheme = "http://";

// "127.0.0.1:8080" or "localhost:8080"; the port may be left out only when it is the default one.
bool is_local_authority(std::string_view authority, std::uint16_t ui_port) {
    const std::string port_suffix = ":" + std::to_string(ui_port);
    for (auto host : local_hosts) {
        if (util::iequals(authority, std::string(host) + port_suffix)) return true;
        if (ui_port == default_http_port && util::iequals(authority, host)) return true;
    }
    return false;
}

bool is_local_origin(std::string_view origin, std::uint16_t ui_port) {
    if (origin.size() < origin_scheme.size() ||
        !util::iequals(origin.substr(0, origin_scheme.size()), origin_scheme))
        return false;
    return is_local_authority(origin.substr(origin_scheme.size()), ui_port);
}

} // namespace

std::optional<http::Response> check_local_origin(const http::Request& request, std::uint16_t ui_port) {
    if (auto host = request.header("Host"); host && !is_local_authority(*host, ui_port))
        return http::text(403, foreign_site_refusal);
    if (request.method == "POST") {
        if (auto origin = request.header("Origin"); origin && !is_local_origin(*origin, ui_port))
            return http::text(403, foreign_site_refusal);
    }
    return std::nullopt;
}

} // namespace tessaly::ui
