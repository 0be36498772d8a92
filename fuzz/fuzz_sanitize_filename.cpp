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

    // Cleaning is idempotent: a cleaned name is kept as it is.
    fuzz::check(tessaly::models::clean_filename(name) == name, "cleaning a clean name changed it", name);
    return 0;
}
