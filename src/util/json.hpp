// JSON in and out for outside text: a strict reader (duplicated members and trailing data refused, as the
// node's peers and its page expect, for request bodies and beacons alike) and a writer that never throws.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaly::util {

// The node's documents are flat objects: these bounds leave room for any request a peer or the page sends
// (unknown members included) while keeping the document a small multiple of its text.
inline constexpr std::size_t max_json_depth = 32;
inline constexpr std::size_t max_json_values = 10000;

// One JSON value, optionally surrounded by JSON white space; a duplicated member anywhere, invalid UTF-8,
// anything after the value, nesting deeper than max_json_depth or more than max_json_values values (members'
// values, array elements, the document itself) is an error (its text says where).
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

// Compact text in which invalid UTF-8 (a device name from the command line can be anything) is replaced
// instead of throwing.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

} // namespace tessaly::util
