// Which received files the control page may open in the browser, by the file name's extension. Anyone on
// the LAN can place a file in the received folder, so only types that a browser shows without running
// anything of the file (pictures, video, audio, PDF) get their own content type; everything else is served
// as a download of opaque bytes.
#pragma once

#include <optional>
#include <string_view>

namespace tessaly::models {

inline constexpr std::string_view octet_stream = "application/octet-stream";

// The content type for a name whose extension (case ignored) is on the allow-list, else nullopt.
std::optional<std::string_view> served_media_type(std::string_view filename);

} // namespace tessaly::models
