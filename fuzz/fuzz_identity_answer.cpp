// Answers to the identity request, read under each caller's rules. The first byte picks the answer's status
// (and the contacted port), the rest is the body. The answer is read with the node's strict reader (whose
// agreement with the library's own reader the request_json target checks): what it refuses (a duplicated
// member, nesting too deep) must be refused as not JSON, whatever the library's reader would have made of it.
#include <array>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "models/input.hpp"
#include "p2p/peer_calls.hpp"
#include "util/json.hpp"

namespace {

using nlohmann::json;
using tessaly::p2p::IdentityFailure;
using tessaly::p2p::IdentityRules;

// Null for a missing key and for a document that is not an object. The pointer refers into the
// document and is valid only as long as that is.
const json* member(const json& document, const char* key) {
    if (!document.is_object()) return nullptr;
    const auto found = document.find(key);
    return found == document.end() ? nullptr : &*found;
}

void check_rules(const tessaly::tls::ClientResponse& answer, std::uint16_t contacted,
                 const IdentityRules& rules, const json* document_or_null) {
    const auto identity = tessaly::p2p::read_identity_answer(answer, contacted, rules);
    const bool success_status = answer.status >= 200 && answer.status <= 299;
    if (rules.require_success_status && !success_status) {
        fuzz::check(!identity && identity.error() == IdentityFailure::bad_status,
                    "a failed status was not refused");
        return;
    }
    if (document_or_null == nullptr) {
        fuzz::check(!identity && identity.error() == IdentityFailure::bad_json,
                    "a body that is not JSON was used");
        return;
    }
    const json& document = *document_or_null;
    const json* fingerprint = member(document, "fingerprint");
    const bool fingerprint_ok = fingerprint && fingerprint->is_string() &&
                                tessaly::models::is_fingerprint(fingerprint->get_ref<const std::string&>());
    if (!fingerprint_ok) {
        fuzz::check(!identity && identity.error() == IdentityFailure::bad_fingerprint,
                    "an answer without a usable fingerprint was used");
        return;
    }
    fuzz::check(identity.has_value(), "a usable answer was refused", answer.body);
    fuzz::check(identity->fingerprint == fingerprint->get<std::string>(), "the fingerprint was changed");

    const json* name = member(document, "name");
    const std::string expected_name =
        name && name->is_string() ? tessaly::models::cut_name(name->get<std::string>()) : rules.default_name;
    fuzz::check(identity->name == expected_name, "the name was read wrong", identity->name);

    std::uint16_t expected_port = contacted;
    const json* port = member(document, "port");
    if (rules.port_from_answer && port && port->is_number_integer()) {
        if (port->is_number_unsigned())
            expected_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
        else if (port->get<std::int64_t>() >= 0)
            expected_port = static_cast<std::uint16_t>(port->get<std::int64_t>());
    }
    fuzz::check(identity->port == expected_port, "the port was read wrong");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    tessaly::tls::ClientResponse answer;
    // 150..405: below, inside and above 2xx, with both edges.
    answer.status = 150u + data[0];
    answer.body = std::string(fuzz::as_text(data + 1, size - 1));
    const std::uint16_t contacted = static_cast<std::uint16_t>(8000 + data[0]);

    const auto document = tessaly::util::parse_json_strict(answer.body);
    for (const IdentityRules* rules :
         {&tessaly::p2p::polling_rules, &tessaly::p2p::manual_rules, &tessaly::p2p::scan_rules})
        check_rules(answer, contacted, *rules, document ? &*document : nullptr);
    return 0;
}
