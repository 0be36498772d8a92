// Routes by method and path with at most one path parameter (a trailing ":name" segment). An unknown path
// is 404 with an empty body, a known path with another method 405: the server's defaults, no text of ours.
// The one place that names the paths is the route tables of src/main.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace tessaly::http {

inline constexpr std::uint64_t no_body_limit = UINT64_MAX;

using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;
// Runs before routing; an answer it gives is sent instead of the handler's (the control listener's
// Host/Origin check).
using Guard = std::function<std::optional<Response>(const Request&)>;

class Router {
  public:
    // pattern: "/ui/state" or "/ui/files/:filename".
    // limit: the longest body the route buffers (0: the router's limit); a longer one is refused with 413
    // before it is read.
    Router& add(std::string method, std::string pattern, Handler handler, std::uint64_t limit = 0);
    // A route whose handler gets the request as soon as its head is complete and reads the body itself
    // (request.body_source), as it arrives. Its body may be at most limit bytes (0: the router's limit;
    // no_body_limit: any length): a longer one is refused with 413.
    Router& add_streaming(std::string method, std::string pattern, Handler handler, std::uint64_t limit = 0);
    // The body limit of the streaming route the request's method and path name; nullopt for any other.
    std::optional<std::uint64_t> streaming_limit(const Request& request) const;
    // The body limit of the buffered route the request names (the router's limit when none matches).
    std::uint64_t buffered_limit(const Request& request) const;
    Router& guard(Guard guard);
    // Method and pattern of every route, in the order added (for tests that go over a whole table).
    std::vector<std::pair<std::string, std::string>> patterns() const;

    // Fills request.path_param, answers 400 (plain text) when the parameter does not decode to valid UTF-8.
    boost::asio::awaitable<Response> dispatch(Request& request) const;

    std::size_t body_limit() const { return limit_; }
    Router& set_body_limit(std::size_t limit) {
        limit_ = limit;
        return *this;
    }

  private:
    struct Route {
        std::string method;
        std::string pattern;
        std::string prefix; // the pattern up to the parameter, or the whole path
        bool has_param = false;
        bool streaming = false;
        std::uint64_t limit = 0;
        Handler handler;
    };
    // The route for the request's method and path (path_known: some route has the path), with its segment.
    const Route* find(const Request& request, bool& path_known, std::string_view& segment) const;
    std::vector<Route> routes_;
    Guard guard_;
    std::size_t limit_ = http::body_limit;
};

} // namespace tessaly::http
