#include "models/look_alike.hpp"

#include <algorithm>
#include <unordered_map>

#include "models/app_state.hpp"
#include "models/utf8.hpp"

namespace tessaly::models {
namespace {

char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string folded(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), fold);
    return out;
}

} // namespace

std::string verification_code(std::string_view fingerprint) {
    std::string code;
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < code_characters && pos < fingerprint.size(); ++taken) {
        if (taken > 0 && taken % code_group == 0) code += ' ';
        const utf8::Step step = utf8::next(fingerprint, pos);
        if (step.code_point == utf8::invalid)
            code += utf8::replacement_character;
        else if (step.length == 1)
            code += fold(fingerprint[pos]);
        else
            code.append(fingerprint.substr(pos, step.length));
        pos += step.length;
    }
    return code;
}

bool same_pin(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, {}, fold, fold);
}

std::vector<std::string> look_alike_peers(std::string_view my_fingerprint, const std::vector<PeerDevice>& peers) {
    const std::string own = folded(pin_of(my_fingerprint));
    std::unordered_map<std::string, std::size_t> holders; // PIN -> how many listed fingerprints show it
    for (const auto& peer : peers)
        ++holders[folded(peer.pin_code)];
    std::vector<std::string> flagged;
    for (const auto& peer : peers) {
        const std::string pin = folded(peer.pin_code);
        if (pin == own || holders[pin] > 1) flagged.push_back(peer.id);
    }
    std::ranges::sort(flagged);
    return flagged;
}

} // namespace tessaly::models
