// Reading JSON: a strict parser (duplicated members and trailing data refused, as the node's peers and its
// page expect) and read_json_body<T>, which refuses a request body as the node's answers say:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: ..."
//   422 "Failed to deserialize the JSON body into the target type: ..."
// (413 "Failed to buffer the request body: ..." is given by the servers before the body is read.)
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/message.hpp"

namespace tessaly::http {

inline constexpr const char* json_content_type_refusal = "Expected request with `Content-Type: application/json`";
inline constexpr const char* json_syntax_refusal = "Failed to parse the request body as JSON: ";
inline constexpr const char* json_data_refusal = "Failed to deserialize the JSON body into the target type: ";
inline constexpr const char* body_limit_refusal = "Failed to buffer the request body: ";

// The request records are flat objects: these bounds leave room for any request a peer or the page sends
// (unknown members included) while keeping the document a small multiple of the body.
inline constexpr std::size_t max_json_depth = 32;
inline constexpr std::size_t max_json_values = 10000;

// One JSON value, optionally surrounded by JSON white space; a duplicated member anywhere, invalid UTF-8,
// anything after the value, nesting deeper than max_json_depth or more than max_json_values values (members'
// values, array elements, the document itself) is an error (its text says where).
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

// "application/json" or "application/<x>+json", parameters allowed.
bool is_json_content_type(const Request& request);

template <class T> std::expected<T, Response> read_json_body(const Request& request) {
    if (!is_json_content_type(request)) return std::unexpected(text(415, json_content_type_refusal));
    auto document = parse_json_strict(request.body);
    if (!document) return std::unexpected(text(400, json_syntax_refusal + document.error()));
    auto record = T::from_json(*document);
    if (!record) return std::unexpected(text(422, json_data_refusal + record.error()));
    return std::move(*record);
}

} // namespace tessaly::http
