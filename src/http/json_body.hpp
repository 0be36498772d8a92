// Reading a JSON request body: read_json_body<T> takes it through the strict reader (util/json.hpp) and
// refuses it as the node's answers say:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: ..."
//   422 "Failed to deserialize the JSON body into the target type: ..."
// (413 "Failed to buffer the request body: ..." is given by the servers before the body is read.)
#pragma once

#include <expected>
#include <string>

#include "http/message.hpp"
#include "util/json.hpp"

namespace tessaly::http {

inline constexpr const char* json_content_type_refusal =
    "Expected request with `Content-Type: application/json`";
inline constexpr const char* json_syntax_refusal = "Failed to parse the request body as JSON: ";
inline constexpr const char* json_data_refusal = "Failed to deserialize the JSON body into the target type: ";
inline constexpr const char* body_limit_refusal = "Failed to buffer the request body: ";

// "application/json" or "application/<x>+json", parameters allowed.
bool is_json_content_type(const Request& request);

template <class T> std::expected<T, Response> read_json_body(const Request& request) {
    if (!is_json_content_type(request)) return std::unexpected(text(415, json_content_type_refusal));
    auto document = util::parse_json_strict(request.body);
    if (!document) return std::unexpected(text(400, json_syntax_refusal + document.error()));
    auto record = T::from_json(*document);
    if (!record) return std::unexpected(text(422, json_data_refusal + record.error()));
    return std::move(*record);
}

} // namespace tessaly::http
