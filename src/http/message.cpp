/*
 * Looks up request headers, gives handlers one view of a body whether it was buffered or streamed,
 * and builds responses. The presence of body_source tells the two kinds of request apart. Text and
 * JSON answers carry their body in memory, while a file answer holds an open descriptor that its
 * FileBody closes on destruction.
 */
#include "http/message.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include "models/input.hpp"
#include "util/ascii.hpp"
#include "util/json.hpp"

namespace tessaly::http {

namespace {

bool is_readable_byte(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

} // namespace

// The view points into this request's headers, so it must not outlive them or be kept across a
// change to them.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (util::iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<std::string_view> readable_header(const Request& request, std::string_view name) {
    auto value = request.header(name);
    if (!value) return std::nullopt;
    for (char c : *value)
        if (!is_readable_byte(static_cast<unsigned char>(c))) return std::nullopt;
    return value;
}

// A streaming request hands out the same shared source on every call; a buffered one gets a new
// MemoryBody each time.
std::shared_ptr<BodySource> body_source_of(const Request& request) {
    if (request.body_source) return request.body_source;
    return std::make_shared<MemoryBody>(request.body);
}

std::optional<std::uint64_t> declared_length(const Request& request) {
    // For a buffered body the bytes held decide, whatever content_length says.
    if (!request.body_source) return request.body.size();
    return request.content_length;
}

std::shared_ptr<FileBody> open_file_body(const std::string& path) {
    // O_NONBLOCK so that a FIFO placed in the folder cannot stall the pool on open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    // FileBody owns the descriptor before the checks below, so their early return closes it too.
    auto file = std::make_shared<FileBody>(fd, 0);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    file->size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

// For example, "attachment" and "a b.txt" give attachment; filename*=UTF-8''a%20b.txt.
std::string content_disposition(std::string_view kind, std::string_view name) {
    // filename*= (RFC 5987): anything but letters, digits and -._~ percent-encoded
    return std::string(kind) + "; filename*=UTF-8''" + models::percent_encode(name, "-._~");
}

FileBody::~FileBody() {
    if (fd >= 0) ::close(fd);
}

Response empty(unsigned status) {
    Response response;
    response.status = status;
    return response;
}

Response text(unsigned status, std::string body) {
    Response response;
    response.status = status;
    response.content_type = content_type_text;
    response.body = std::move(body);
    return response;
}

Response json(const nlohmann::json& document, unsigned status) {
    // Outside text (device names, file names) may hold invalid UTF-8; dump() would throw on it.
    return json_text(util::dump_json(document), status);
}

Response json_text(std::string serialized, unsigned status) {
    Response response;
    response.status = status;
    response.content_type = content_type_json;
    response.body = std::move(serialized);
    return response;
}

std::string_view reason_phrase(unsigned status) {
    namespace bh = boost::beast::http;
    // Codes Beast does not list stop here, so the cast below only sees a listed status.
    if (bh::int_to_status(status) == bh::status::unknown) return {};
    const auto reason = bh::obsolete_reason(static_cast<bh::status>(status));
    return {reason.data(), reason.size()};
}

} // namespace tessaly::http
