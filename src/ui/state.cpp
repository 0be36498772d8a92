// The snapshot that the page fetches twice a second. Each collection is copied under its own read lock, one
// at a time, so that a writer never waits for more than one copy; sorting and serialising run unlocked.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/handlers.hpp"

namespace tessaly::ui {
namespace {

template <class T> T copy_under_read_lock(std::shared_mutex& mutex, const T& value) {
    std::shared_lock lock(mutex);
    return value;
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
    // Byte order of the names (std::string compares as unsigned bytes), ties left as the map gave them.
    std::ranges::stable_sort(peers, {}, &models::PeerDevice::name);

    auto texts = copy_under_read_lock(state.texts_mutex, state.texts);
    auto media = copy_under_read_lock(state.media_mutex, state.media);
    auto transfers = copy_under_read_lock(state.transfers_mutex, state.transfers);
    auto scan = copy_under_read_lock(state.scan_mutex, state.scan);
    auto logs = copy_under_read_lock(state.logs_mutex, state.logs);

    // nlohmann::json keeps object members in a std::map: ascending byte order at every level.
    nlohmann::json document = nlohmann::json::object();
    document["device_name"] = state.device_name;
    document["my_ip"] = state.my_ip;
    document["p2p_port"] = state.p2p_port;
    document["my_fingerprint"] = state.my_fingerprint;
    document["my_pin"] = state.my_pin();
    document["peers"] = peers;
    document["texts"] = texts;
    document["media"] = media;
    document["transfers"] = transfers;
    document["scan"] = scan;
    document["logs"] = logs;
    co_return http::json_text(models::dump_json(document));
}

} // namespace tessaly::ui
