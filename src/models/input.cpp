#include "models/input.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace tessaly::models {
namespace {

// Messages for the user of the control page, shown unchanged.
constexpr std::string_view msg_auto_subnet =
    "Не удалось определить подсеть автоматически. Введите диапазон вручную.";
constexpr std::string_view msg_bad_cidr = "Некорректный CIDR адрес: ";
constexpr std::string_view msg_bad_start = "Некорректный начальный IP: ";
constexpr std::string_view msg_bad_end_ip = "Некорректный конечный IP: ";
constexpr std::string_view msg_end_below_start = "Конечный IP меньше начального";
constexpr std::string_view msg_range_too_large = "Диапазон слишком велик (максимум 1024 адреса за раз)";
constexpr std::string_view msg_bad_range_end = "Некорректный конец диапазона: ";
constexpr std::string_view msg_bad_single = "Некорректный IP-адрес: ";
constexpr std::string_view msg_empty_range = "Диапазон не содержит доступных для сканирования IP-адресов";

constexpr std::string_view network_suffix = "/24";
constexpr std::uint32_t first_host = 1;
constexpr std::uint32_t last_host = 254;
constexpr std::array<std::string_view, 2> never_probed = {"127.0.0.1", "0.0.0.0"};

// Every character with the Unicode White_Space property, as UTF-8. None of these is a suffix of another
// character's encoding, so trimming can match bytes at either end.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Characters that may not appear in a saved file's name (path separators, and what other systems refuse).
constexpr std::string_view forbidden_in_filename = std::string_view("\0\"*/:<>?\\|", 10);

using Octets = std::array<std::uint8_t, 4>;

std::uint32_t to_number(const Octets& o) {
    return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
}

std::string to_text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Ignores the fourth field of the octets and puts the given number in its place; the caller keeps
// that number within 0..255.
std::string to_text(const Octets& o, std::uint32_t last) {
    return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
           std::to_string(last);
}

// Ranges leave out last numbers 0 and 255 whatever the real subnet mask is. A single address does
// not pass through this test.
bool is_host_number(std::uint32_t last) {
    return last != 0 && last != 255;
}

// Appends one piece of a range text to the list, or says why it cannot be expanded.
std::optional<std::string> expand_piece(std::string_view piece, std::vector<std::string>& out) {
    if (piece.ends_with(network_suffix)) {
        const std::string_view network =
            trim_white_space(piece.substr(0, piece.size() - network_suffix.size()));
        const auto base = parse_ipv4(network);
        if (!base) return std::string(msg_bad_cidr) + std::string(piece);
        for (std::uint32_t last = first_host; last <= last_host; ++last)
            out.push_back(to_text(*base, last));
        return std::nullopt;
    }

    if (const auto hyphen = piece.find('-'); hyphen != std::string_view::npos) {
        const std::string_view left = trim_white_space(piece.substr(0, hyphen));
        const std::string_view right = trim_white_space(piece.substr(hyphen + 1));
        const auto start = parse_ipv4(left);
        if (!start) return std::string(msg_bad_start) + std::string(left);

        // A dot on the right side means a full end address; without one the right side is just a
        // last number in the start's own /24.
        if (right.find('.') != std::string_view::npos) {
            const auto end = parse_ipv4(right);
            if (!end) return std::string(msg_bad_end_ip) + std::string(right);
            const std::uint32_t from = to_number(*start);
            const std::uint32_t to = to_number(*end);
            if (to < from) return std::string(msg_end_below_start);
            // The subtraction cannot wrap, because an end below the start has already returned.
            // Addresses ending in 0 or 255 count towards the span although the loop drops them.
            if (to - from > max_range_span) return std::string(msg_range_too_large);
            for (std::uint64_t address = from; address <= to; ++address)
                if (is_host_number(address & 0xFF))
                    out.push_back(to_text(static_cast<std::uint32_t>(address)));
            return std::nullopt;
        }

        // the last number of a short range, 0..255
        const std::optional<std::uint32_t> end = util::parse_decimal<std::uint8_t>(right);
        if (!end) return std::string(msg_bad_range_end) + std::string(right);
        const std::uint32_t first = (*start)[3];
        if (*end < first)
            return "Конец диапазона (" + std::to_string(*end) + ") меньше начала (" + std::to_string(first) +
                   ")";
        for (std::uint32_t last = first; last <= *end; ++last)
            if (is_host_number(last)) out.push_back(to_text(*start, last));
        return std::nullopt;
    }

    const auto single = parse_ipv4(piece);
    if (!single) return std::string(msg_bad_single) + std::string(piece);
    out.push_back(to_text(*single, (*single)[3]));
    return std::nullopt;
}

// Control characters (C0, DEL, C1) and the bidirectional embeddings, overrides and isolates.
bool is_hidden_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// Works by character because C1 and bidirectional controls take several bytes in UTF-8. Each
// becomes a single "_", so U+202E shrinks from three bytes to one and the reserved size is enough.
// Invalid bytes are copied as they are.
std::string replace_hidden_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const util::utf8::Step step = util::utf8::next(text, pos);
        if (step.code_point != util::utf8::invalid && is_hidden_control(step.code_point))
            out += '_';
        else
            out.append(text.substr(pos, step.length));
        pos += step.length;
    }
    return out;
}

// Inner dots stay: "..a.b.." gives "a.b". Text made of dots alone gives an empty view.
std::string_view trim_dots(std::string_view text) {
    const auto first = text.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of('.') - first + 1);
}

} // namespace

std::optional<Octets> parse_ipv4(std::string_view text) {
    Octets octets{};
    std::size_t pos = 0;
    for (std::size_t field = 0; field < 4; ++field) {
        if (field > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t begin = pos;
        std::uint32_t value = 0;
        // Stopping after three digits keeps the value at 999 or less, so it cannot overflow. A
        // fourth digit stays unread and fails the next dot test or the final length test.
        while (pos < text.size() && pos - begin < 3 && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + static_cast<std::uint32_t>(text[pos++] - '0');
        const std::size_t digits = pos - begin;
        if (digits == 0 || value > 255) return std::nullopt;
        // Some parsers read a leading zero as octal. Refusing it also leaves one spelling per
        // address, so accepted text equals what to_text writes and addresses can be compared as
        // strings.
        if (digits > 1 && text[begin] == '0') return std::nullopt;
        octets[field] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return octets;
}

namespace {

// The IPv4 rule of peer_address on the four octets.
bool usable_ipv4(const Octets& o, bool loopback_lan) {
    if (o[0] == 0) return false;                                        // unspecified, "this network"
    if (o[0] == 127) return loopback_lan && to_number(o) != 0x7F000001; // loopback; 127.0.0.1 never
    if (o[0] >= 224 && o[0] <= 239) return false;                       // multicast
    return to_number(o) != 0xFFFFFFFF;                                  // limited broadcast
}

} // namespace

std::optional<std::string> peer_address(std::string_view text, bool loopback_lan) {
    if (const auto octets = parse_ipv4(text)) {
        if (!usable_ipv4(*octets, loopback_lan)) return std::nullopt;
        return std::string(text); // the strict form is the canonical one
    }
    // inet_pton takes IPv6 literals only, and no zone ("%eth0"), which names an interface of this device
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find(':') == std::string_view::npos)
        return std::nullopt;
    const std::string terminated(text);
    in6_addr address{};
    if (::inet_pton(AF_INET6, terminated.c_str(), &address) != 1) return std::nullopt;
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address) ||
        IN6_IS_ADDR_MULTICAST(&address))
        return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_V4COMPAT(&address)) {
        Octets o{};
        std::memcpy(o.data(), address.s6_addr + 12, o.size());
        if (!usable_ipv4(o, loopback_lan)) return std::nullopt;
    }
    char canonical[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &address, canonical, sizeof canonical) == nullptr) return std::nullopt;
    return std::string(canonical);
}

bool is_host_in_subnet(const Octets& address, const Octets& network, unsigned prefix_length) {
    prefix_length = std::min(prefix_length, 32u);
    const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
    const std::uint32_t host = to_number(address);
    if ((host & mask) != (to_number(network) & mask)) return false;
    if (prefix_length >= 31) return true; // point-to-point: both addresses are hosts
    return (host & ~mask) != 0 && (host & ~mask) != ~mask;
}

std::string_view trim_white_space(std::string_view text) {
    // Each pass removes one character and starts the table again, since different kinds of white
    // space may follow each other. The result is a view into the caller's text.
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        for (std::string_view ws : white_space) {
            if (text.starts_with(ws)) {
                text.remove_prefix(ws.size());
                changed = true;
                break;
            }
        }
    }
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        for (std::string_view ws : white_space) {
            if (text.ends_with(ws)) {
                text.remove_suffix(ws.size());
                changed = true;
                break;
            }
        }
    }
    return text;
}

std::expected<IpRange, std::string> parse_ip_range(std::string_view range_text, std::string_view my_ip) {
    IpRange result;
    const std::string_view trimmed = trim_white_space(range_text);
    if (trimmed.empty() || util::iequals(trimmed, "all") || util::iequals(trimmed, "full")) {
        // my_ip has to parse only for the automatic range. With a typed range, an unusable my_ip
        // just matches nothing in the filter below.
        const auto own = parse_ipv4(my_ip);
        if (!own) return std::unexpected(std::string(msg_auto_subnet));
        result.label = std::to_string((*own)[0]) + "." + std::to_string((*own)[1]) + "." +
                       std::to_string((*own)[2]) + ".1-254";
    } else {
        result.label = std::string(trimmed);
    }

    std::vector<std::string>& list = result.addresses;
    // A view into result.label, which therefore must not change while the loop runs.
    std::string_view rest = result.label;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim_white_space(rest.substr(0, comma));
        // Empty pieces are skipped, so doubled or trailing commas do no harm. The first bad piece
        // fails the whole text, and addresses already collected are discarded.
        if (!piece.empty()) {
            if (auto failure = expand_piece(piece, list)) return std::unexpected(std::move(*failure));
        }
        // Must come before remove_prefix: npos + 1 is 0, which would remove nothing and repeat the
        // last piece forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    std::erase_if(list, [&](const std::string& address) {
        return address == my_ip || std::ranges::find(never_probed, address) != never_probed.end();
    });
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.empty()) return std::unexpected(std::string(msg_empty_range));
    return result;
}

std::string url_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        if (c == '+') {
            bytes += ' ';
            ++pos;
        } else if (c == '%') {
            if (text.size() - pos < 3) break; // a cut-off escape ends the text
            const char a = text[pos + 1];
            const char b = text[pos + 2];
            // A plus sign in the first digit's place counts as zero, so "%+9" gives the byte 9.
            const int high = a == '+' ? 0 : util::hex_digit_value(a);
            const int low = util::hex_digit_value(b);
            // With a bad digit nothing is added, yet all three characters are consumed: "a%zzb"
            // gives "ab".
            if (high >= 0 && low >= 0) bytes += static_cast<char>(high * 16 + low);
            pos += 3;
        } else {
            bytes += c;
            ++pos;
        }
    }
    // Validity is judged on the finished bytes, because one character may arrive as several
    // escapes, as in "%D0%9F".
    return util::utf8::make_valid(bytes);
}

std::string sanitize_filename(std::string_view text) {
    // Decoding has to come first: "%2F" turns into a slash only then, and cleaning must see it.
    return clean_filename(url_decode(text));
}

bool is_fingerprint(std::string_view text) {
    return text.size() == fingerprint_length && util::is_lower_hex(text);
}

std::string cut_name(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t length = util::utf8::next(text, end).length;
        // A character that would cross the limit is left out whole: six Cyrillic letters cut to 5
        // bytes leave two letters, 4 bytes.
        if (end + length > max_bytes) break;
        end += length;
    }
    return std::string(text.substr(0, end));
}

namespace {

// The cleaning of clean_filename, "" where nothing is left.
std::string clean_or_empty(std::string_view text) {
    std::string name(text);
    for (char& c : name)
        if (forbidden_in_filename.find(c) != std::string_view::npos) c = '_';

    // Dots and white space are trimmed in turn until neither is left at an end: a name such as " .. " must
    // not come out as "..", the parent folder.
    std::string_view rest = name;
    while (true) {
        const std::string_view trimmed = trim_white_space(trim_dots(rest));
        if (trimmed.size() == rest.size()) break;
        rest = trimmed;
    }
    if (rest.empty()) return {};
    return replace_hidden_controls(rest);
}

} // namespace

std::string clean_filename(std::string_view text) {
    std::string name = clean_or_empty(text);
    return name.empty() ? std::string(default_media_name) : name;
}

std::string clean_folder_path(std::string_view encoded) {
    std::string path;
    std::size_t depth = 0;
    while (depth < max_folder_depth) {
        const auto slash = encoded.find('/');
        const std::string cleaned = clean_or_empty(url_decode(encoded.substr(0, slash)));
        if (!cleaned.empty()) {
            const std::string fitted = fit_filename(cleaned, max_folder_part_bytes);
            if (path.size() + (path.empty() ? 0 : 1) + fitted.size() > max_folder_path_bytes) break;
            if (!path.empty()) path += '/';
            path += fitted;
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        encoded.remove_prefix(slash + 1);
    }
    return path;
}

std::string encode_folder_path(std::string_view folder) {
    std::string encoded;
    while (!folder.empty()) {
        const auto slash = folder.find('/');
        encoded += percent_encode_name(folder.substr(0, slash));
        if (slash == std::string_view::npos) break;
        encoded += '/';
        folder.remove_prefix(slash + 1);
    }
    return encoded;
}

std::optional<std::string> clean_received_name(std::string_view name) {
    std::string cleaned;
    for (std::size_t parts = 1;; ++parts) {
        if (parts > max_folder_depth + 1) return std::nullopt;
        const auto slash = name.find('/');
        cleaned += clean_filename(name.substr(0, slash));
        if (slash == std::string_view::npos) return cleaned;
        cleaned += '/';
        name.remove_prefix(slash + 1);
    }
}

std::string fit_filename(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    std::string_view extension;
    // The extension's length includes its dot. A leading dot starts no extension, and one that
    // takes half the limit or more is cut like ordinary text, so the stem keeps room.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                          name.size() - dot <= max_extension_bytes &&
                                          name.size() - dot < max_bytes / 2)
        extension = name.substr(dot);
    std::string stem = cut_name(name.substr(0, name.size() - extension.size()), max_bytes - extension.size());
    // "photo album.jpg" cut to 10 bytes leaves the stem "photo ", which becomes "photo.jpg" rather
    // than "photo .jpg".
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' '))
        stem.pop_back();
    if (stem.empty()) return cut_name(name, max_bytes);
    return stem + std::string(extension);
}

std::string percent_encode(std::string_view text, std::string_view unreserved) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || unreserved.find(c) != std::string_view::npos) {
            out += c;
        } else {
            // char may be signed; without the cast a byte such as 0xD0 would give a negative index
            // into digits. Here it gives "%D0".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

std::string percent_encode_name(std::string_view text) {
    // The same set that JavaScript's encodeURIComponent leaves alone. A plus sign becomes "%2B",
    // so url_decode does not turn it into a space.
    return percent_encode(text, "-_.!~*'()");
}

} // namespace tessaly::models
