// The names of this node's partial files and of the resume records beside them, and the bounds that keep
// every such name within what a file system allows. The receiver's owner of partial files (partials.*) and
// its index (partial_index.*) both build and read them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly::p2p {

inline constexpr const char* partial_file_prefix = ".part_";
inline constexpr const char* partial_record_prefix = ".resume_";
// Records were once written beside under this suffix and renamed into place; a node stopped between the two
// left one behind, which is never an answer and goes with its partial file.
inline constexpr const char* record_suffix_new = ".new";

// Every name made from a transfer id and a file name must fit the 255 bytes that a name may have on the
// file systems of phones and computers: the longest, the record ".resume_{id}_{name}" beside a partial
// file, adds 9 bytes to both. Ids longer than this are refused (ours and the ones that nodes without resume
// send are a few dozen bytes); file names are cut, which also leaves the final name (the time, "_" and a
// number for a taken name) room.
inline constexpr std::size_t file_name_max_bytes = 255;
inline constexpr std::size_t record_name_extra_bytes = 9;
static_assert(std::char_traits<char>::length(partial_record_prefix) + 1 == record_name_extra_bytes);
inline constexpr std::size_t max_transfer_id_bytes = 64;
inline constexpr std::size_t max_stored_filename_bytes =
    file_name_max_bytes - record_name_extra_bytes - max_transfer_id_bytes;

// "received_media/.part_{id}_{filename}": id and filename cleaned.
std::string partial_path_for(std::string_view id, std::string_view filename);
// ".resume_{rest}" beside ".part_{rest}".
std::string record_path_for(const std::string& partial_path);
// ".part_{rest}" beside ".resume_{rest}".
std::string partial_for_record(const std::string& record_path);

} // namespace tessaly::p2p
