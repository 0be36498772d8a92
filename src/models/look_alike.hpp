// Defences against a forged PIN. The PIN is only the first 32 bits of a certificate's fingerprint, which a
// device on the LAN can match in minutes; the verification code (the first 64 bits) is what people compare
// before trusting, and peers that share a PIN, or show this device's own PIN, are flagged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"

namespace tessaly::models {

inline constexpr std::size_t pin_length = 8; // characters of the fingerprint shown as the PIN
inline constexpr std::size_t code_characters = 16;
inline constexpr std::size_t code_group = 4;

// First eight characters of a fingerprint, upper-cased. Whole UTF-8 characters are taken, so a fingerprint
// from a datagram whose eighth byte ends inside a multi-byte character still gives valid UTF-8.
std::string pin_of(std::string_view fingerprint);

// The first 16 characters of a fingerprint, upper-cased, in groups of four: "3FA9 C0D1 E2BB BBBB". Derived
// from the fingerprint alone, so both nodes compute the same code for one certificate. A shorter text (a
// fingerprint from a datagram) gives what it has.
std::string verification_code(std::string_view fingerprint);

// The ids of the peers whose PIN equals another listed peer's PIN or this device's own; PINs are compared
// with ASCII letters folded, since a datagram's fingerprint may be written in either case. Sorted.
std::vector<std::string> look_alike_peers(std::string_view my_fingerprint,
                                          const std::vector<PeerDevice>& peers);

// Whether two PINs are the same PIN (ASCII letters folded).
bool same_pin(std::string_view a, std::string_view b);

} // namespace tessaly::models
