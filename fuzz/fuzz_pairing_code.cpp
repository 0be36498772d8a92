// Pairing codes as scanned or typed: any text reads or is refused without harm; a code that reads is written
// back in its one upper-case form, which reads to the same fields and fits a QR code.
#include "fuzz_check.hpp"
#include "models/input.hpp"
#include "models/pairing.hpp"
#include "util/qr_svg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaly::models;
    const std::string_view text = fuzz::as_text(data, size);
    const auto code = parse_pairing_code(text, (size & 1) != 0);
    if (!code) {
        fuzz::check(!code.error().empty(), "a refusal without a text", text);
        return 0;
    }
    fuzz::check(is_fingerprint(code->fingerprint), "a fingerprint not in its form", text);
    fuzz::check(code->secret.size() == 2 * pairing_secret_bytes, "a secret of another length", text);
    fuzz::check(code->port != 0, "port 0", text);

    const std::string written = format_pairing_code(*code);
    for (char c : written)
        fuzz::check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ':' || c == '.' || c == '[' ||
                        c == ']',
                    "a written code with a byte outside its alphabet", written);
    const auto again = parse_pairing_code(written, (size & 1) != 0);
    fuzz::check(again.has_value(), "a written code does not read", written);
    fuzz::check(again->address == code->address && again->port == code->port &&
                    again->fingerprint == code->fingerprint && again->secret == code->secret,
                "a written code reads to other fields", written);
    fuzz::check(tessaly::util::qr_svg(written).has_value(), "a written code does not fit a QR code", written);
    return 0;
}
