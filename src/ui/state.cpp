// The snapshot that the page fetches twice a second. Each collection is copied under its own read lock, one
// at a time, so that a writer never waits for more than one copy; sorting and writing the text run unlocked.
#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "models/json_writer.hpp"
#include "models/look_alike.hpp"
#include "ui/handlers.hpp"

namespace tessaly::ui {
namespace {

template <class T> T copy_under_read_lock(std::shared_mutex& mutex, const T& value) {
    std::shared_lock lock(mutex);
    return value;
}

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

// A peer's record is some 350 bytes of text; the guess saves the string from growing step by step.
constexpr std::size_t bytes_per_record_guess = 400;

std::string write_snapshot(const models::AppState& state, const std::vector<const models::PeerDevice*>& peers,
                           const std::optional<std::deque<models::TextItem>>& texts, std::uint64_t texts_version,
                           const std::deque<models::MediaItem>& media,
                           const std::vector<models::TransferProgress>& transfers,
                           const models::ScanProgress& scan, const std::deque<std::string>& logs,
                           const std::deque<models::RefusedAttempt>& refused,
                           const std::vector<std::string>& look_alikes) {
    const std::size_t records =
        peers.size() + (texts ? texts->size() : 0) + media.size() + transfers.size() + logs.size() + refused.size();
    models::JsonWriter out((records + 1) * bytes_per_record_guess);
    out.begin_object();
    out.member("device_name", state.device_name);
    write_list(out, "logs", logs);
    write_list(out, "look_alikes", look_alikes);
    write_list(out, "media", media);
    out.member("my_code", models::verification_code(state.my_fingerprint));
    out.member("my_fingerprint", state.my_fingerprint);
    out.member("my_ip", state.my_ip);
    out.member("my_pin", state.my_pin());
    out.member("p2p_port", std::uint64_t{state.p2p_port});
    write_list(out, "peers", peers);
    write_list(out, "refused", refused);
    out.key("scan");
    write_json(out, scan);
    // The page names the version of the texts it holds; unchanged texts are not sent again.
    if (texts)
        write_list(out, "texts", *texts);
    else
        out.member("texts_unchanged", true);
    out.member("texts_version", texts_version);
    write_list(out, "transfers", transfers);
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
    std::vector<models::PeerDevice> peers;
    {
        std::shared_lock lock(state.peers->mutex);
        peers.reserve(state.peers->entries.size());
        for (const auto& [id, peer] : state.peers->entries)
            peers.push_back(peer);
    }
    // Byte order of the names (std::string compares as unsigned bytes), ties left as the map gave them;
    // pointers are sorted rather than the records, which would be moved member by member.
    std::vector<const models::PeerDevice*> by_name;
    by_name.reserve(peers.size());
    for (const auto& peer : peers)
        by_name.push_back(&peer);
    std::ranges::stable_sort(by_name, {},
                             [](const models::PeerDevice* peer) -> const std::string& { return peer->name; });

    const auto held_version = texts_version_asked(request);
    std::optional<std::deque<models::TextItem>> texts;
    std::uint64_t texts_version = 0;
    {
        std::shared_lock lock(state.texts_mutex);
        texts_version = state.texts_version;
        if (held_version != texts_version) texts = state.texts;
    }
    auto media = copy_under_read_lock(state.media_mutex, state.media);
    auto transfers = copy_under_read_lock(state.transfers_mutex, state.transfers);
    auto scan = copy_under_read_lock(state.scan_mutex, state.scan);
    auto logs = copy_under_read_lock(state.logs_mutex, state.logs);
    auto refused = copy_under_read_lock(state.refused_mutex, state.refused);

    const auto look_alikes = models::look_alike_peers(state.my_fingerprint, peers);

    co_return http::json_text(write_snapshot(state, by_name, texts, texts_version, media, transfers, scan, logs,
                                             refused, look_alikes));
}

} // namespace tessaly::ui
