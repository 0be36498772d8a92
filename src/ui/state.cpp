// The snapshot that the page fetches twice a second. Each collection is copied under its own read lock, one
// at a time, so that a writer never waits for more than one copy; sorting and writing the text run unlocked.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "models/json_writer.hpp"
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
                           const std::deque<models::TextItem>& texts,
                           const std::deque<models::MediaItem>& media,
                           const std::vector<models::TransferProgress>& transfers,
                           const models::ScanProgress& scan, const std::deque<std::string>& logs,
                           const std::deque<models::RefusedAttempt>& refused) {
    const std::size_t records =
        peers.size() + texts.size() + media.size() + transfers.size() + logs.size() + refused.size();
    models::JsonWriter out((records + 1) * bytes_per_record_guess);
    out.begin_object();
    out.member("device_name", state.device_name);
    write_list(out, "logs", logs);
    write_list(out, "media", media);
    out.member("my_fingerprint", state.my_fingerprint);
    out.member("my_ip", state.my_ip);
    out.member("my_pin", state.my_pin());
    out.member("p2p_port", std::uint64_t{state.p2p_port});
    write_list(out, "peers", peers);
    write_list(out, "refused", refused);
    out.key("scan");
    write_json(out, scan);
    write_list(out, "texts", texts);
    write_list(out, "transfers", transfers);
    out.end_object();
    return std::move(out).take();
}

} // namespace

boost::asio::awaitable<http::Response> ui_get_state(models::AppState& state, const http::Request&) {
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

    auto texts = copy_under_read_lock(state.texts_mutex, state.texts);
    auto media = copy_under_read_lock(state.media_mutex, state.media);
    auto transfers = copy_under_read_lock(state.transfers_mutex, state.transfers);
    auto scan = copy_under_read_lock(state.scan_mutex, state.scan);
    auto logs = copy_under_read_lock(state.logs_mutex, state.logs);
    auto refused = copy_under_read_lock(state.refused_mutex, state.refused);

    co_return http::json_text(write_snapshot(state, by_name, texts, media, transfers, scan, logs, refused));
}

} // namespace tessaly::ui
