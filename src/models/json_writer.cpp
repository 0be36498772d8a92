#include "models/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "util/utf8.hpp"

namespace tessaly::models {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

// The two-character escapes; every other control character is written as \u00xx (lower-case hex).
std::string_view short_escape(unsigned char c) {
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return {};
    }
}

// Whether any of the eight bytes in `word` needs more than copying: a control character, a quote, a
// backslash or a byte of a multi-byte sequence (checked one by one). Most text is plain ASCII, and testing
// eight bytes at a time keeps long runs of it at memory speed.
bool word_needs_care(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero_byte = [&](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    const bool below_space = ((word - ones * 0x20) & ~word & highs) != 0;
    return (word & highs) != 0 || below_space || has_zero_byte(word ^ (ones * '"')) ||
           has_zero_byte(word ^ (ones * '\\'));
}

} // namespace

void JsonWriter::open(char bracket) {
    separate();
    text_ += bracket;
    first_ = true;
}

void JsonWriter::close(char bracket) {
    text_ += bracket;
    first_ = false;
}

void JsonWriter::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_) text_ += ',';
    first_ = false;
}

void JsonWriter::key(std::string_view name) {
    separate();
    quoted(name);
    text_ += ':';
    after_key_ = true;
}

void JsonWriter::value(std::string_view text) {
    separate();
    quoted(text);
}

void JsonWriter::value(std::uint64_t number) {
    separate();
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    text_.append(digits.data(), end);
}

void JsonWriter::value(bool flag) {
    separate();
    text_ += flag ? "true" : "false";
}

void JsonWriter::null() {
    separate();
    text_ += "null";
}

void JsonWriter::quoted(std::string_view text) {
    text_ += '"';
    std::size_t plain_from = 0; // start of the run of bytes copied as they are
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (std::uint64_t word; text.size() - pos >= sizeof word) {
            std::memcpy(&word, text.data() + pos, sizeof word);
            if (!word_needs_care(word)) {
                pos += sizeof word;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++pos;
            continue;
        }
        if (c >= 0x80) {
            const auto step = util::utf8::next(text, pos);
            if (step.code_point != util::utf8::invalid) {
                pos += step.length;
                continue;
            }
            text_.append(text.substr(plain_from, pos - plain_from));
            text_ += util::utf8::replacement_character;
            pos += step.length;
            plain_from = pos;
            continue;
        }
        text_.append(text.substr(plain_from, pos - plain_from));
        if (const auto escape = short_escape(c); !escape.empty()) {
            text_ += escape;
        } else {
            text_ += "\\u00";
            text_ += hex_digits[c >> 4];
            text_ += hex_digits[c & 0xF];
        }
        ++pos;
        plain_from = pos;
    }
    text_.append(text.substr(plain_from));
    text_ += '"';
}

} // namespace tessaly::models
