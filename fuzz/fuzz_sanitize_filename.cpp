// File names from headers and paths: whatever arrives, the result is one harmless name inside the folder.
#include "fuzz_check.hpp"
#include "models/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const std::string name = tessaly::models::sanitize_filename(input);
    fuzz::check(!name.empty(), "empty file name");
    fuzz::check(name.find('/') == std::string::npos, "file name with a slash", name);
    fuzz::check(name.find('\\') == std::string::npos, "file name with a backslash", name);
    fuzz::check(name.find('\0') == std::string::npos, "file name with a NUL byte", name);
    fuzz::check(name != "." && name != "..", "file name that names a folder", name);
    fuzz::check(name.front() != '.' && name.back() != '.', "file name that starts or ends with a dot", name);
    fuzz::check(fuzz::valid_utf8(name), "file name that is not valid UTF-8", name);
    // no control character and no bidirectional control that could disguise the name
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        fuzz::check(byte >= 0x20 && byte != 0x7F, "file name with a control character", name);
        const std::string_view rest = std::string_view(name).substr(i);
        fuzz::check(!(byte == 0xC2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) <= 0x9F),
                    "file name with a C1 control", name);
        for (const char* bidi :
             {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6",
              "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"})
            fuzz::check(!rest.starts_with(bidi), "file name with a bidirectional control", name);
    }

    // Cleaning is idempotent: a cleaned name is kept as it is.
    fuzz::check(tessaly::models::clean_filename(name) == name, "cleaning a clean name changed it", name);
    return 0;
}
