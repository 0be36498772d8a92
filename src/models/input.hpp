// Pure helpers that turn untrusted text into values: address ranges, percent-encoded names, file names.
// Stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::models {

struct IpRange {
    std::string label;                  // the effective range text that was expanded
    std::vector<std::string> addresses; // canonical dotted IPv4 texts, in probe order
};

inline constexpr std::uint32_t max_range_span = 1024;
inline constexpr const char* default_media_name = "media_file.bin";

// A certificate fingerprint as peers send it: the SHA-256 of the certificate in lower-case hex.
inline constexpr std::size_t fingerprint_length = 64;
// Names that come from other devices (device names, senders) are cut to this many bytes: room for 128
// Cyrillic or 64 four-byte characters, while a peer table of a thousand entries stays small.
inline constexpr std::size_t max_name_bytes = 256;

// Exactly fingerprint_length characters 0-9 a-f; anything else is not a fingerprint and is dropped.
bool is_fingerprint(std::string_view text);

// The longest prefix of whole UTF-8 characters that fits in max_bytes (an invalid byte counts as one).
std::string cut_name(std::string_view text, std::size_t max_bytes = max_name_bytes);

// Strict dotted IPv4: four fields of 1-3 digits, 0..255, no leading zeros, nothing around.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

// An address a peer may be reached at, as a device announced it (a beacon, X-Node-Ip) or as it answered:
// a strict dotted IPv4 literal or an IPv6 literal (without zone), neither unspecified (0.0.0.0/8, ::),
// loopback (127.0.0.0/8, ::1), multicast nor broadcast (255.255.255.255), IPv4 inside IPv6 judged as IPv4.
// Host names and every other spelling ("localhost", "127.1", "0x7f.0.0.1") are refused, so that no device
// can make the node resolve a name or call a service on its own loopback. Loopback addresses other than
// 127.0.0.1 pass with `loopback_lan`: a node whose own LAN is the loopback (nodes tried on one machine).
// The result is the address's canonical text (IPv6 as inet_ntop writes it).
std::optional<std::string> peer_address(std::string_view text, bool loopback_lan = false);

// Whether `address` lies in the IPv4 network of `network` with `prefix_length` leading bits, and is neither
// that network's own address nor its broadcast address (which a /31 or /32 does not have).
bool is_host_in_subnet(const std::array<std::uint8_t, 4>& address, const std::array<std::uint8_t, 4>& network,
                       unsigned prefix_length);

// Removes characters with the Unicode White_Space property from both ends (UTF-8 aware).
std::string_view trim_white_space(std::string_view text);

std::expected<IpRange, std::string> parse_ip_range(std::string_view range_text, std::string_view my_ip);

// Undoes percent-encoding ("+" is a space); never fails: bad escapes are dropped, invalid UTF-8 replaced.
std::string url_decode(std::string_view text);

// url_decode, then clean_filename.
std::string sanitize_filename(std::string_view text);

// The cleaning steps alone (no decoding): forbidden characters to "_", dots then white space trimmed,
// then control characters (C0, DEL, C1) and the bidirectional controls (U+202A-U+202E, U+2066-U+2069) to
// "_", so that a name cannot reorder the text around it; "media_file.bin" for an empty result. The result
// has no "/" and cannot name a parent folder.
std::string clean_filename(std::string_view text);

// The folder a received file goes to below the media folder, from the folder path a sender names for it
// (its parts percent-encoded one by one and joined by "/"): each part decoded and cleaned as a file name
// is, parts that clean to nothing ("", ".", "..", dots or white space alone) dropped, so that an absolute
// path or one climbing up stays inside and no part is hidden; each part cut to max_folder_part_bytes, and
// the parts beyond max_folder_depth, or beyond max_folder_path_bytes in all, dropped. "" for no folder.
inline constexpr std::size_t max_folder_depth = 16;
inline constexpr std::size_t max_folder_part_bytes = 128;
inline constexpr std::size_t max_folder_path_bytes = 1024;
std::string clean_folder_path(std::string_view encoded);
// A cleaned folder path in the form clean_folder_path reads: each part percent_encode_name'd, joined by "/".
std::string encode_folder_path(std::string_view folder);

// A received file's name as the page names it (decoded): its folder parts and its file name joined by "/",
// each part cleaned as clean_filename cleans a name; nullopt for more parts than a received file can have.
// The result names nothing outside the media folder and nothing hidden in it.
std::optional<std::string> clean_received_name(std::string_view name);

// A cleaned file name cut to at most max_bytes of whole UTF-8 characters, so that the names made from it fit
// the file system: the end of the stem goes and an extension of up to max_extension_bytes stays (a phone
// opens "…part.mp4" with the right application); dots and spaces left at the cut are trimmed. Unchanged
// when it fits.
inline constexpr std::size_t max_extension_bytes = 16;
std::string fit_filename(std::string_view name, std::size_t max_bytes);

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ! ~ * ' ( ) as %XX (upper-case hex): the form in
// which names travel in headers.
std::string percent_encode_name(std::string_view text);

// Every byte but ASCII letters, digits and the bytes of `unreserved` as %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view unreserved);

} // namespace tessaly::models
