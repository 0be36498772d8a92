// The names of partial files and resume records.
#include "p2p/partial_names.hpp"

#include <filesystem>

#include "p2p/handlers.hpp"

namespace tessaly::p2p {

namespace fs = std::filesystem;

// Joins both parts exactly as given, so cleaning and length limits are the caller's duty: "ab" and
// "x.jpg" give ".part_ab_x.jpg" in the media folder.
std::string partial_path_for(std::string_view id, std::string_view filename) {
    std::string name = partial_file_prefix;
    name.append(id).append("_").append(filename);
    return (fs::path(media_folder) / name).string();
}

// Only the prefix is swapped and the directory kept, so ".part_ab_x.jpg" becomes
// ".resume_ab_x.jpg".
std::string record_path_for(const std::string& partial_path) {
    fs::path path(partial_path);
    std::string name = path.filename().string();
    if (name.starts_with(partial_file_prefix)) name.erase(0, std::string_view(partial_file_prefix).size());
    return (path.parent_path() / (partial_record_prefix + name)).string();
}

// Undoes record_path_for(); ChunkRecord relies on this to reach the index entry from a record's
// path.
std::string partial_for_record(const std::string& record_path) {
    const fs::path path(record_path);
    std::string name = path.filename().string();
    if (name.starts_with(partial_record_prefix))
        name.erase(0, std::string_view(partial_record_prefix).size());
    return (path.parent_path() / (partial_file_prefix + name)).string();
}

} // namespace tessaly::p2p
