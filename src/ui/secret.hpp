// The control page's secret: every other process on the device can reach 127.0.0.1, so the page and the
// control API answer only a request that carries the random secret kept beside the identity file. The user
// gets it once per browser from the address in the start-up banner; the first visit turns it into a cookie.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tessaly::ui {

inline constexpr std::size_t secret_bytes = 16; // 128 bits, written as 32 lower-case hex digits
inline constexpr const char* secret_query_name = "k";

// ".ui_secret_{port}" in the working directory, beside ".identity_{port}.json" (the P2P port names both).
std::string secret_file_name(std::uint16_t p2p_port);

// The secret of the file at path; a missing or damaged file is replaced by a fresh secret, written
// atomically with owner-only access, and an existing file's access is narrowed to the owner. A file that
// cannot be written leaves the fresh secret for this run only. Errors: the file exists but cannot be read,
// or no random bytes.
std::expected<std::string, std::string> load_or_create_secret(const std::string& path);

// "http://127.0.0.1:{port}/?k={secret}": the one place the secret is shown (the banner).
std::string page_address(std::uint16_t ui_port, std::string_view secret);

// "tessaly_k_{port}": the port is part of the name because browsers keep cookies per host, not per port, and
// two nodes on one device must not overwrite each other's.
std::string secret_cookie_name(std::uint16_t ui_port);

// The guard's second half, after the Host/Origin check: a GET carrying the right "?k=" is redirected to its
// path without the query and given the cookie; a request with the right cookie passes; any other is 401
// (a short page for "/", the same text as plain text elsewhere). Comparisons take constant time.
std::optional<http::Response> check_secret(const http::Request& request, std::string_view secret,
                                           std::uint16_t ui_port);

} // namespace tessaly::ui
