// UTF-8 reading shared by every helper that checks or repairs outside text. Invalid input is split into
// "maximal subparts", the longest prefixes of a well-formed sequence, so that every caller that replaces or
// escapes bad bytes does it the same way as browsers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/ascii.hpp"

namespace tessaly::util::utf8 {

inline constexpr char32_t invalid = 0xFFFFFFFF;
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct Step {
    char32_t code_point; // `invalid` for a maximal subpart of an ill-formed sequence
    std::size_t length;  // bytes consumed, at least 1
};

// Reads one character (or one maximal invalid subpart) at text[pos]; pos must be inside text.
inline Step next(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1};

    std::size_t need = 0;     // continuation bytes after the lead
    unsigned char low = 0x80; // allowed range of the first continuation byte
    unsigned char high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return {invalid, 1};
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (pos + length >= text.size()) return {invalid, length};
        const unsigned char c = byte(pos + length);
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        if (c < lo || c > hi) return {invalid, length};
        value = (value << 6) | (c & 0x3F);
        ++length;
    }
    return {value, length};
}

// The text with every maximal invalid subpart replaced by U+FFFD.
inline std::string make_valid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Step step = next(text, pos);
        if (step.code_point == invalid)
            out += replacement_character;
        else
            out.append(text.substr(pos, step.length));
        pos += step.length;
    }
    return out;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Step step = next(text, pos);
        if (step.code_point == invalid) return false;
        pos += step.length;
    }
    return true;
}

// The first `count` characters of text as a person compares them: ASCII letters in upper case, other
// characters kept, each invalid subpart shown as U+FFFD; with `group`, a blank before every group-th.
inline std::string upper_characters(std::string_view text, std::size_t count, std::size_t group = 0) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
        if (group > 0 && taken > 0 && taken % group == 0) out += ' ';
        const Step step = next(text, pos);
        if (step.code_point == invalid)
            out += replacement_character;
        else if (step.length == 1)
            out += ascii_upper(text[pos]);
        else
            out.append(text.substr(pos, step.length));
        pos += step.length;
    }
    return out;
}

} // namespace tessaly::util::utf8
