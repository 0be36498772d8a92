// ASCII case rules of protocol words (header names, media types, keywords): only A-Z and a-z pair up, every
// other byte (UTF-8 included) stands for itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessaly::util {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal but for the case of ASCII letters. (Beast's iequals of Boost 1.81 reads one byte past the end of both
// texts when their last difference is one of case, which a view into a buffer of its own size cannot allow.)
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Without the spaces and tabs at either end (the optional white space around protocol values).
constexpr std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace tessaly::util
