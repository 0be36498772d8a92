// Whole small files: read one, and write one so that a crash or a full disk never leaves it torn.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::util {

// Writes all of data to the descriptor, taking up short writes and EINTR; false with errno set otherwise.
bool write_all(int fd, std::string_view data);

// Writes the text to a temporary file beside the path (mode given from the first byte), syncs it and
// renames it over the path, then syncs the folder. The error is the system's description.
std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view text,
                                                       mode_t mode);
// The whole file, nullopt when there is none; an error for anything else that stops the read (a folder in
// its place, no permission).
std::expected<std::optional<std::string>, std::string> read_file_if_any(const std::string& path);

} // namespace tessaly::util
