// Filling the node's message patterns ("Узел '{}' запущен на {}:{}"): each "{}" takes the next argument.
// (libstdc++ 12 has no std::format.) Text arguments are used as they are, integers in decimal.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessaly::util {

namespace detail {
inline void append_text(std::string& out, std::string_view text) {
    out += text;
}
inline void append_text(std::string& out, char c) {
    out += c;
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_text(std::string& out, T value) {
    out += std::to_string(value);
}
inline void append_text(std::string& out, bool value) {
    out += value ? "true" : "false";
}
} // namespace detail

template <class... Args> std::string fill(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(args));
    auto next = [&](const auto& arg) {
        auto at = pattern.find("{}");
        if (at == std::string_view::npos) return;
        out += pattern.substr(0, at);
        if constexpr (std::is_convertible_v<decltype(arg), std::string_view>)
            detail::append_text(out, std::string_view(arg));
        else
            detail::append_text(out, arg);
        pattern.remove_prefix(at + 2);
    };
    (next(args), ...);
    out += pattern;
    return out;
}

} // namespace tessaly::util
