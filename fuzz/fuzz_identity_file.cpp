// The identity file reader on arbitrary file contents. Random bytes almost never carry a matching
// fingerprint, so each input is also read a second time with its fingerprint member set to the right value:
// that exercises the accepting path with whatever certificate and key digits the input holds.
#include <optional>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "tls/identity.hpp"

namespace {

using nlohmann::json;

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unhex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

bool lower_hex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

const std::string* string_member(const json& document, const char* key) {
    const auto found = document.find(key);
    return found != document.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// What the reader must return for a document, computed here from the file's rules.
std::optional<tessaly::tls::Identity> expected_identity(const json& document) {
    if (!document.is_object()) return std::nullopt;
    const auto* cert_hex = string_member(document, "cert_hex");
    const auto* key_hex = string_member(document, "key_hex");
    const auto* fingerprint = string_member(document, "fingerprint");
    if (!cert_hex || !key_hex || !fingerprint) return std::nullopt;
    auto cert = unhex(*cert_hex);
    auto key = unhex(*key_hex);
    if (!cert || !key) return std::nullopt;
    if (tessaly::tls::fingerprint_of(*cert) != *fingerprint) return std::nullopt;
    return tessaly::tls::Identity{*cert, *key, *fingerprint};
}

void check_reading(std::string_view text, const json& document) {
    const auto read = tessaly::tls::read_identity_text(text);
    const auto expected = expected_identity(document);
    fuzz::check(read.has_value() == expected.has_value(), "the identity file was accepted or refused wrongly",
                text);
    if (!read) return;
    fuzz::check(read->cert_der == expected->cert_der, "certificate bytes differ");
    fuzz::check(read->key_der == expected->key_der, "key bytes differ");
    fuzz::check(read->fingerprint == expected->fingerprint, "fingerprint differs");
    fuzz::check(lower_hex64(read->fingerprint), "fingerprint is not 64 lower-case hex digits",
                read->fingerprint);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    check_reading(text, document.is_discarded() ? json() : document);

    if (!document.is_object()) return 0;
    const auto* cert_hex = string_member(document, "cert_hex");
    if (!cert_hex) return 0;
    const auto cert = unhex(*cert_hex);
    if (!cert) return 0;
    json fixed = document;
    fixed["fingerprint"] = tessaly::tls::fingerprint_of(*cert);
    const std::string fixed_text = fixed.dump(2);
    check_reading(fixed_text, fixed);
    return 0;
}
