// The address-range parser on arbitrary range texts and own addresses (split at the first NUL byte).
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "models/input.hpp"

namespace {

// Writes octets without leading zeros, as the reference form for the comparison below.
std::string print(const std::array<std::uint8_t, 4>& o) {
    return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
           std::to_string(o[3]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    // Without a NUL, find gives npos: the whole input is then the range and the own address is
    // empty. Later NULs stay in the own address.
    const auto nul = input.find('\0');
    const std::string_view range_text = input.substr(0, nul);
    const std::string_view my_ip = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

    const auto result = tessaly::models::parse_ip_range(range_text, my_ip);
    if (!result) {
        fuzz::check(!result.error().empty(), "a failure carries a message");
        return 0;
    }
    const auto& addresses = result->addresses;
    fuzz::check(!addresses.empty(), "success with an empty list");

    // Commas plus one is the number of pieces, so a label with one comma allows at most 2 * 1025 =
    // 2050 addresses.
    const std::size_t pieces = static_cast<std::size_t>(std::ranges::count(result->label, ',')) + 1;
    fuzz::check(addresses.size() <= 1025 * pieces, "more addresses than the pieces allow", result->label);

    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string& address = addresses[i];
        const auto octets = tessaly::models::parse_ipv4(address);
        fuzz::check(octets.has_value(), "an address that does not parse", address);
        fuzz::check(print(*octets) == address, "an address not in canonical dotted form", address);
        fuzz::check(address != my_ip && address != "127.0.0.1" && address != "0.0.0.0",
                    "an address that is never probed is in the list", address);
        // Only neighbours are compared; the same address may come back later in the list.
        if (i > 0) fuzz::check(address != addresses[i - 1], "adjacent duplicates remain", address);
    }

    // The effective text is the trimmed input, or the own /24 when the input asked for the automatic range.
    const std::string_view trimmed = tessaly::models::trim_white_space(range_text);
    // A label that differs from the trimmed text can only be the automatic range, which needs an
    // own address that parses.
    if (result->label != trimmed) {
        const auto own = tessaly::models::parse_ipv4(my_ip);
        fuzz::check(own.has_value(), "an automatic range without an own address", result->label);
        const std::string expected = std::to_string((*own)[0]) + "." + std::to_string((*own)[1]) + "." +
                                     std::to_string((*own)[2]) + ".1-254";
        fuzz::check(result->label == expected, "the automatic range is not the own /24", result->label);
    }
    return 0;
}
