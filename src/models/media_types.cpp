/*
 * Finds the content type for a file name by looking up the text after its last dot in a fixed
 * table, and gives nullopt for whatever the table does not list.
 */
#include "models/media_types.hpp"

#include <array>
#include <utility>

#include "util/ascii.hpp"

namespace tessaly::models {
namespace {

// No SVG, HTML, XML or text types: a browser runs the scripts those can hold.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> allowed{{
    {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"webp", "image/webp"}, {"bmp", "image/bmp"},   {"avif", "image/avif"}, {"ico", "image/x-icon"},
    {"mp4", "video/mp4"},   {"m4v", "video/mp4"},   {"webm", "video/webm"}, {"mov", "video/quicktime"},
    {"ogv", "video/ogg"},   {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},   {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},   {"opus", "audio/ogg"},  {"wav", "audio/wav"},
    {"flac", "audio/flac"}, {"weba", "audio/webm"}, {"3gp", "video/3gpp"},  {"pdf", "application/pdf"},
}};

// The length of the longest key in the table, such as "jpeg". Raise it when adding a longer one,
// or served_media_type refuses that extension before looking.
constexpr std::size_t longest_extension = 4;

} // namespace

std::optional<std::string_view> served_media_type(std::string_view filename) {
    const auto dot = filename.rfind('.');
    // ".png" alone has no extension here, and "a.png.html" is judged by "html".
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = filename.substr(dot + 1);
    if (extension.empty() || extension.size() > longest_extension) return std::nullopt;
    for (const auto& [ext, type] : allowed)
        if (util::iequals(ext, extension)) return type;
    return std::nullopt;
}

} // namespace tessaly::models
