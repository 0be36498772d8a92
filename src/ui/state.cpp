// The snapshot that the page fetches twice a second, written straight to text.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "models/json_writer.hpp"
#include "models/look_alike.hpp"
#include "ui/handlers.hpp"

namespace tessaly::ui {
namespace {

// The records write themselves (records.hpp); the list of peers holds pointers into a sorted copy, and the
// log is a list of plain strings.
using models::write_json;

void write_json(models::JsonWriter& out, const models::PeerDevice* peer) {
    models::write_json(out, *peer);
}

void write_json(models::JsonWriter& out, const std::string& line) {
    out.value(line);
}

template <class List> void write_list(models::JsonWriter& out, std::string_view name, const List& list) {
    out.key(name);
    out.begin_array();
    for (const auto& element : list)
        write_json(out, element);
    out.end_array();
}

// A file is shown as trusted when the certificate that sent it is trusted by now, though it was not then:
// the user compared the PIN after it arrived (the page's «Сравнить PIN и заверить»).
void write_media(models::JsonWriter& out, const models::AppState& state,
                 const std::vector<const models::PeerDevice*>& peers) {
    std::unordered_set<std::string_view> verified;
    for (const auto* peer : peers)
        if (peer->verified) verified.insert(peer->fingerprint);
    state.read_media([&](const auto& media) {
        out.key("media");
        out.begin_array();
        for (const auto& item : media) {
            if (item.trusted || !verified.contains(item.sender_fingerprint)) {
                write_json(out, item);
                continue;
            }
            auto trusted_now = item;
            trusted_now.trusted = true;
            write_json(out, trusted_now);
        }
        out.end_array();
    });
}

// A peer's record is some 350 bytes of text; the guess saves the string from growing step by step.
constexpr std::size_t bytes_per_record_guess = 400;

// Each collection but the peers is written straight from the state under its read lock, one at a time, so
// that nothing is copied and a writer never waits for more than one of them. The peers come as a copy, which
// the look-alike check and the sorting by name need.
std::string write_snapshot(const models::AppState& state, const std::vector<const models::PeerDevice*>& peers,
                           std::optional<std::uint64_t> held_texts_version,
                           const std::vector<std::string>& look_alikes,
                           const std::vector<std::string>& unanswered) {
    models::JsonWriter out((peers.size() + models::max_logs + 1) * bytes_per_record_guess);
    out.begin_object();
    state.read_deliveries([&](const auto& deliveries) { write_list(out, "deliveries", deliveries); });
    out.member("device_name", state.device_name);
    state.read_logs([&](const auto& logs) { write_list(out, "logs", logs); });
    write_list(out, "look_alikes", look_alikes);
    write_media(out, state, peers);
    out.member("my_code", models::verification_code(state.my_fingerprint));
    out.member("my_fingerprint", state.my_fingerprint);
    out.member("my_ip", state.my_ip);
    out.member("my_pin", state.my_pin());
    write_list(out, "not_answering", unanswered);
    out.member("p2p_port", std::uint64_t{state.p2p_port});
    write_list(out, "peers", peers);
    state.read_refused([&](const auto& refused) { write_list(out, "refused", refused); });
    out.key("scan");
    write_json(out, state.scan());
    // The page names the version of the texts it holds; unchanged texts are not sent again.
    state.read_texts([&](const auto& texts, std::uint64_t version) {
        if (held_texts_version != version)
            write_list(out, "texts", texts);
        else
            out.member("texts_unchanged", true);
        out.member("texts_version", version);
    });
    state.read_transfers([&](const auto& transfers) { write_list(out, "transfers", transfers); });
    out.end_object();
    return std::move(out).take();
}

// "?texts_version=N": the version of the texts that the asking page already holds.
std::optional<std::uint64_t> texts_version_asked(const http::Request& request) {
    static constexpr std::string_view name = "texts_version=";
    const auto query = request.target.find('?');
    if (query == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(request.target).substr(query + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.starts_with(name)) {
            const std::string_view digits = pair.substr(name.size());
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (error == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) return value;
            return std::nullopt;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

} // namespace

boost::asio::awaitable<http::Response> ui_get_state(models::AppState& state, const http::Request& request) {
    const std::vector<models::PeerDevice> peers = state.peers->list();
    // Byte order of the names (std::string compares as unsigned bytes), ties left as the map gave them;
    // pointers are sorted rather than the records, which would be moved member by member.
    std::vector<const models::PeerDevice*> by_name;
    by_name.reserve(peers.size());
    for (const auto& peer : peers)
        by_name.push_back(&peer);
    std::ranges::stable_sort(by_name, {},
                             [](const models::PeerDevice* peer) -> const std::string& { return peer->name; });
    const auto look_alikes = models::look_alike_peers(state.my_fingerprint, peers);

    const auto unanswered = state.peers->unanswered();
    co_return http::json_text(
        write_snapshot(state, by_name, texts_version_asked(request), look_alikes, unanswered));
}

} // namespace tessaly::ui
