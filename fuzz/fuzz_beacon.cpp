// Discovery datagrams: any bytes decode or are refused without harm, and a decoded beacon survives being
// sent again.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "main/discovery.hpp"
#include "models/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tessaly::node::BeaconPacket;
    const std::string_view bytes = fuzz::as_text(data, size);
    const auto beacon = tessaly::node::decode_beacon(bytes);
    if (!beacon) return 0;

    // The library's own reader must see the same four members (a decoded beacon has no duplicates).
    const auto document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    fuzz::check(document.is_object(), "a beacon the library does not read as an object");
    fuzz::check(tessaly::models::is_fingerprint(beacon->fingerprint),
                "a beacon without a fingerprint's form");
    fuzz::check(tessaly::models::cut_name(document.at("name").get<std::string>()) == beacon->name &&
                    document.at("ip") == beacon->ip && document.at("fingerprint") == beacon->fingerprint &&
                    document.at("port") == beacon->port,
                "decoded members differ from the datagram");

    const std::string again = tessaly::node::encode_beacon(*beacon);
    const auto round = tessaly::node::decode_beacon(again);
    fuzz::check(round.has_value(), "a re-encoded beacon does not decode", again);
    fuzz::check(round->name == beacon->name && round->ip == beacon->ip && round->port == beacon->port &&
                    round->fingerprint == beacon->fingerprint,
                "a re-encoded beacon decodes to other values", again);
    return 0;
}
