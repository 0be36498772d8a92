// The node's own HTTP request and response types, shared by the HTTP/1.1 and HTTP/2 servers and the router.
// Header values are kept as the raw bytes received; readable_header() applies the node's rule for using one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/body.hpp"

namespace tessaly::http {

inline constexpr std::size_t body_limit = 209'715'200; // 200 MiB, on both listeners
inline constexpr const char* content_type_text = "text/plain; charset=utf-8";
inline constexpr const char* content_type_json = "application/json";
inline constexpr const char* content_type_html = "text/html; charset=utf-8";
inline constexpr const char* content_type_bytes = "application/octet-stream";

struct Request {
    std::string method;     // "GET", "POST", ...
    std::string target;     // as received, query included
    std::string path;       // target without the query, not decoded
    std::string path_param; // the router's one parameter, percent-decoded (valid UTF-8)
    std::vector<std::pair<std::string, std::string>> headers; // names as received, values raw
    std::string body;           // buffered routes: the whole body; streaming routes: empty
    std::string remote_address; // the peer's IP address as text, "" when unknown
    // Fingerprint of the TLS client certificate the connection presented (the form of our own fingerprints),
    // "" when none was presented or the connection is not TLS.
    std::string client_fingerprint;
    // Streaming routes: the body as it arrives (see body_source_of), and its declared length (nullopt when
    // chunked).
    std::shared_ptr<BodySource> body_source;
    std::optional<std::uint64_t> content_length;

    // The first header of that name (ASCII case-insensitive), raw, or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A header value is used only if every byte is a tab or lies in 0x20..0x7E; an unreadable header counts as
// absent, an empty one as the empty text.
std::optional<std::string_view> readable_header(const Request& request, std::string_view name);

// The body of a request for its handler: the server's source on a streaming route, else the buffered body.
// The length is the declared one (Content-Length), nullopt when the sender did not say (chunked).
std::shared_ptr<BodySource> body_source_of(const Request& request);
std::optional<std::uint64_t> declared_length(const Request& request);

// A file answered in pieces from the blocking pool instead of being held in memory. The descriptor is open
// and checked before the answer is built; it is closed when the last owner lets go.
struct FileBody {
    int fd = -1;
    std::uint64_t size = 0;
    FileBody(int fd, std::uint64_t size) : fd(fd), size(size) {}
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
    ~FileBody();
};

// An open regular file to answer with, or null for anything that cannot be served (missing, a folder,
// unreadable). Blocking.
std::shared_ptr<FileBody> open_file_body(const std::string& path);
// A Content-Disposition value, "attachment" or "inline", with the name in the form every browser reads.
std::string content_disposition(std::string_view kind, std::string_view name);

struct Response {
    unsigned status = 200;
    std::string content_type; // empty: no Content-Type header
    std::string body;
    std::shared_ptr<FileBody> file; // when set, the body is the file's content and `body` is unused
    std::vector<std::pair<std::string, std::string>> headers; // extra headers
};

Response empty(unsigned status = 200);
Response text(unsigned status, std::string body);
Response json(const nlohmann::json& document, unsigned status = 200);
Response json_text(std::string serialized, unsigned status = 200);

// The standard reason phrase of a status ("Internal Server Error"), "" for an unknown one.
std::string_view reason_phrase(unsigned status);

} // namespace tessaly::http
