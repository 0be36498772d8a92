/*
 * Decides whether a request's Content-Type names JSON, comparing without regard to ASCII case
 * after dropping parameters and surrounding blanks; a missing or unreadable header counts as not
 * JSON.
 */
#include "http/json_body.hpp"

#include "util/ascii.hpp"

namespace tessaly::http {

bool is_json_content_type(const Request& request) {
    const auto value = readable_header(request, "Content-Type");
    if (!value) return false;
    const std::string_view type = util::trim_blanks(value->substr(0, value->find(';')));
    constexpr std::string_view application = "application/";
    constexpr std::string_view suffix = "+json";
    if (util::iequals(type, "application/json")) return true;
    // The length test runs first so that prefix and suffix cannot overlap: "application/+json" (17
    // characters) fails, "application/a+json" (18) passes.
    return type.size() > application.size() + suffix.size() &&
           util::iequals(type.substr(0, application.size()), application) &&
           util::iequals(type.substr(type.size() - suffix.size()), suffix) &&
           type.find('/', application.size()) == std::string_view::npos;
}

} // namespace tessaly::http
