// Reading a whole number from outside text (a header, a command-line word, a piece of a range).
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace tessaly::util {

// One optional "+", then one or more decimal digits (leading zeros allowed) whose value fits in T; anything
// else (white space, a sign "-", a digit too many) is nothing.
template <std::unsigned_integral T> std::optional<T> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace tessaly::util
