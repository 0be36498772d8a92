// Percent-decoding of header names: always valid UTF-8, never longer than its input allows.
#include "fuzz_check.hpp"
#include "models/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const std::string decoded = tessaly::models::url_decode(input);
    fuzz::check(fuzz::valid_utf8(decoded), "url_decode gave invalid UTF-8", decoded);
    // Each input byte gives at most one byte, and one replaced byte at most three (U+FFFD).
    fuzz::check(decoded.size() <= 3 * input.size(), "url_decode output too long", decoded);

    // Encoding a valid text and decoding it gives the text back.
    if (fuzz::valid_utf8(input)) {
        const std::string again = tessaly::models::url_decode(tessaly::models::percent_encode_name(input));
        fuzz::check(again == input, "percent_encode_name then url_decode changed the text", again);
    }
    return 0;
}
