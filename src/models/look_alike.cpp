/*
 * Turns fingerprints into the short texts people compare, and flags peers whose PIN clashes with
 * another peer's or this node's. Clashes are found in two passes, counting first and flagging
 * second, with letter case folded in both.
 */
#include "models/look_alike.hpp"

#include <algorithm>
#include <unordered_map>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace tessaly::models {
namespace {

std::string folded(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), util::ascii_upper);
    return out;
}

} // namespace

std::string pin_of(std::string_view fingerprint) {
    return util::utf8::upper_characters(fingerprint, pin_length);
}

std::string verification_code(std::string_view fingerprint) {
    return util::utf8::upper_characters(fingerprint, code_characters, code_group);
}

bool same_pin(std::string_view a, std::string_view b) {
    return util::iequals(a, b);
}

std::vector<std::string> look_alike_peers(std::string_view my_fingerprint,
                                          const std::vector<PeerDevice>& peers) {
    const std::string own = folded(pin_of(my_fingerprint));
    std::unordered_map<std::string, std::size_t> holders; // PIN -> how many listed fingerprints show it
    for (const auto& peer : peers)
        ++holders[folded(peer.pin_code)];
    std::vector<std::string> flagged;
    for (const auto& peer : peers) {
        const std::string pin = folded(peer.pin_code);
        // The count includes the peer itself, so 1 means unique. Two peers listed with "3fa9c0d1"
        // and "3FA9C0D1" fold to one key, reach 2, and are both flagged.
        if (pin == own || holders[pin] > 1) flagged.push_back(peer.id);
    }
    std::ranges::sort(flagged);
    return flagged;
}

} // namespace tessaly::models
