/*
 * Matches a request's method and path against a list of routes and runs the handler of the one
 * that fits. Routes are kept in the order added, and dispatch and both limit lookups go through
 * the same linear search, so they agree on which route a request names. Dispatch asks the guard
 * first, then searches, then decodes the path parameter, then awaits the handler. The search hands
 * out pointers into the route list and views into the request, so neither may change while these
 * are in use.
 */
#include "http/router.hpp"

#include <expected>

#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace tessaly::http {

namespace {

constexpr const char* bad_escape_refusal = "Invalid URL: malformed percent-encoding in the path";
constexpr const char* bad_utf8_refusal = "Invalid URL: the path segment is not valid UTF-8";

// Plain %XX decoding of a path segment: "+" is a plus sign here, not a space.
std::expected<std::string, const char*> percent_decode(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // Both digits must lie inside the segment: "%41" passes with i = 0 and size 3, "%4" is
        // refused.
        if (i + 2 >= segment.size()) return std::unexpected(bad_escape_refusal);
        const int high = util::hex_digit_value(segment[i + 1]);
        const int low = util::hex_digit_value(segment[i + 2]);
        if (high < 0 || low < 0) return std::unexpected(bad_escape_refusal);
        // Yields one raw byte ("%C3" gives 12 * 16 + 3 = 195), so a multi-byte character is
        // complete only once the whole segment is decoded.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string_view path_of(const Request& request) {
    if (!request.path.empty()) return request.path;
    std::string_view target = request.target;
    // Without a "?" find gives npos, and substr then keeps the whole target.
    return target.substr(0, target.find('?'));
}

} // namespace

Router& Router::add(std::string method, std::string pattern, Handler handler, std::uint64_t limit) {
    Route route;
    route.limit = limit;
    route.method = std::move(method);
    route.handler = std::move(handler);
    route.pattern = pattern;
    const auto colon = pattern.find("/:");
    if (colon != std::string::npos) {
        // "/ui/files/:filename" has its "/:" at 9, so the prefix is the first 10 characters,
        // "/ui/files/".
        route.prefix = pattern.substr(0, colon + 1); // keeps the slash before the parameter
        route.has_param = true;
    } else {
        route.prefix = std::move(pattern);
    }
    routes_.push_back(std::move(route));
    return *this;
}

Router& Router::add_streaming(std::string method, std::string pattern, Handler handler, std::uint64_t limit) {
    add(std::move(method), std::move(pattern), std::move(handler), limit);
    // Relies on add having just appended this route at the back.
    routes_.back().streaming = true;
    return *this;
}

std::uint64_t Router::buffered_limit(const Request& request) const {
    bool path_known = false;
    std::string_view segment;
    const Route* route = find(request, path_known, segment);
    return route == nullptr || route->limit == 0 ? limit_ : route->limit;
}

std::optional<std::uint64_t> Router::streaming_limit(const Request& request) const {
    bool path_known = false;
    std::string_view segment;
    const Route* route = find(request, path_known, segment);
    if (route == nullptr || !route->streaming) return std::nullopt;
    return route->limit == 0 ? limit_ : route->limit;
}

std::vector<std::pair<std::string, std::string>> Router::patterns() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Route& route : routes_)
        out.emplace_back(route.method, route.pattern);
    return out;
}

Router& Router::guard(Guard guard) {
    guard_ = std::move(guard);
    return *this;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
    if (guard_) {
        if (auto refusal = guard_(request)) co_return std::move(*refusal);
    }

    bool path_known = false;
    std::string_view segment;
    const Route* chosen = find(request, path_known, segment);
    // 405 when the path matched under another method only, 404 when no route has the path.
    if (!chosen) co_return empty(path_known ? 405 : 404);

    if (chosen->has_param) {
        auto decoded = percent_decode(segment);
        if (!decoded) co_return text(400, decoded.error());
        if (!util::utf8::is_valid(*decoded)) co_return text(400, bad_utf8_refusal);
        request.path_param = std::move(*decoded);
    }
    co_return co_await chosen->handler(request);
}

const Router::Route* Router::find(const Request& request, bool& path_known, std::string_view& segment) const {
    const std::string_view path = path_of(request);
    for (const Route& route : routes_) {
        std::string_view param;
        if (route.has_param) {
            if (!path.starts_with(route.prefix)) continue;
            param = path.substr(route.prefix.size());
            // exactly one non-empty segment
            if (param.empty() || param.find('/') != std::string_view::npos) continue;
        } else if (path != route.prefix) {
            continue;
        }
        // The search goes on after a method mismatch, since a later route may have the same path
        // with the right method.
        path_known = true;
        if (route.method == request.method) {
            segment = param;
            return &route;
        }
    }
    return nullptr;
}

} // namespace tessaly::http
