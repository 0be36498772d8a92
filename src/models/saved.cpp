#include "models/saved.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "models/app_state.hpp"
#include "models/media_types.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tessaly::models {
namespace {

using Json = nlohmann::json;

constexpr std::size_t min_fingerprint_length = 8;
constexpr std::uint64_t max_port = 65535;

std::string folder_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

const Json* member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> whole_number(const Json* value) {
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

// The seconds prefix of a received file's name ("1797829452_photo.png"), if it has one.
std::optional<std::uint64_t> seconds_prefix(std::string_view name) {
    const auto underscore = name.find('_');
    if (underscore == 0 || underscore == std::string_view::npos) return std::nullopt;
    std::uint64_t secs = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + underscore, secs);
    if (error != std::errc{} || end != name.data() + underscore) return std::nullopt;
    return secs;
}

} // namespace

std::string trust_file_name(std::uint16_t p2p_port) {
    return ".trusted_" + std::to_string(p2p_port) + ".json";
}

std::string encode_trust_file(std::vector<TrustedPeer> peers) {
    std::ranges::sort(peers, {}, &TrustedPeer::fingerprint);
    Json list = Json::array();
    for (auto& peer : peers)
        list.push_back(Json{{"certificate", peer.certificate},
                            {"fingerprint", peer.fingerprint},
                            {"ips", peer.ips},
                            {"name", peer.name},
                            {"port", peer.port},
                            {"proven_ips", std::min(peer.proven_ips, peer.ips.size())}});
    return util::dump_json(Json{{"trusted", std::move(list)}}) + "\n";
}

std::expected<std::vector<TrustedPeer>, std::string> decode_trust_file(std::string_view text) {
    const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return std::unexpected("not valid JSON");
    if (!document.is_object()) return std::unexpected("not a JSON object");
    const Json* list = member(document, "trusted");
    if (!list || !list->is_array()) return std::unexpected("no \"trusted\" list");
    std::vector<TrustedPeer> peers;
    for (const Json& entry : *list) {
        const std::string where = "entry " + std::to_string(peers.size() + 1) + ": ";
        if (!entry.is_object()) return std::unexpected(where + "not an object");
        const Json* fingerprint = member(entry, "fingerprint");
        if (!fingerprint || !fingerprint->is_string() ||
            fingerprint->get_ref<const std::string&>().size() < min_fingerprint_length)
            return std::unexpected(where + "no usable \"fingerprint\"");
        const Json* name = member(entry, "name");
        if (!name || !name->is_string()) return std::unexpected(where + "no \"name\" text");
        const auto port = whole_number(member(entry, "port"));
        if (!port || *port > max_port) return std::unexpected(where + "no \"port\" from 0 to 65535");
        const Json* ips = member(entry, "ips");
        if (!ips || !ips->is_array()) return std::unexpected(where + "no \"ips\" list");
        TrustedPeer peer{
            fingerprint->get<std::string>(), name->get<std::string>(), {}, static_cast<std::uint16_t>(*port)};
        for (const Json& ip : *ips) {
            if (!ip.is_string() || ip.get_ref<const std::string&>().empty())
                return std::unexpected(where + "an address that is not a text");
            peer.ips.push_back(ip.get<std::string>());
        }
        // optional: absent in files written before they were kept
        if (const Json* certificate = member(entry, "certificate")) {
            if (!certificate->is_boolean())
                return std::unexpected(where + "\"certificate\" is not true or false");
            peer.certificate = certificate->get<bool>();
        }
        if (const Json* proven = member(entry, "proven_ips")) {
            const auto count = whole_number(proven);
            if (!count || *count > peer.ips.size())
                return std::unexpected(where + "\"proven_ips\" beyond the addresses");
            peer.proven_ips = static_cast<std::size_t>(*count);
        }
        peers.push_back(std::move(peer));
    }
    return peers;
}

std::string encode_received_index(const ReceivedIndex& index) {
    Json files = Json::object();
    for (const auto& [name, entry] : index)
        files[name] = Json{{"mime", entry.mime},
                           {"sender", entry.sender},
                           {"size", entry.size},
                           {"timestamp", entry.timestamp}};
    return util::dump_json(Json{{"files", std::move(files)}}) + "\n";
}

std::expected<ReceivedIndex, std::string> decode_received_index(std::string_view text) {
    const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return std::unexpected("not valid JSON");
    if (!document.is_object()) return std::unexpected("not a JSON object");
    const Json* files = member(document, "files");
    if (!files || !files->is_object()) return std::unexpected("no \"files\" object");
    ReceivedIndex index;
    for (const auto& [name, entry] : files->items()) {
        const std::string where = "\"" + name + "\": ";
        if (!entry.is_object()) return std::unexpected(where + "not an object");
        const Json* sender = member(entry, "sender");
        const Json* mime = member(entry, "mime");
        const auto size = whole_number(member(entry, "size"));
        const auto timestamp = whole_number(member(entry, "timestamp"));
        if (!sender || !sender->is_string() || !mime || !mime->is_string() || !size || !timestamp)
            return std::unexpected(where + "needs sender, mime, size and timestamp");
        index.emplace(name,
                      ReceivedEntry{sender->get<std::string>(), mime->get<std::string>(), *size, *timestamp});
    }
    return index;
}

std::vector<MediaItem> list_received_files(const std::string& folder, const ReceivedIndex& index) {
    std::vector<MediaItem> items;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return items;
    while (const dirent* found = ::readdir(dir)) {
        const std::string name = found->d_name;
        // hidden: ".", "..", partial files
        if (name.empty() || name.front() == '.') continue;
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        std::error_code resolve_error;
        const auto resolved = std::filesystem::canonical(path, resolve_error);
        MediaItem item;
        item.filename = name;
        item.saved_path = resolve_error ? path : resolved.string();
        item.size = static_cast<std::uint64_t>(info.st_size);
        if (const auto entry = index.find(name); entry != index.end()) {
            item.sender = entry->second.sender;
            item.mime = entry->second.mime;
            item.timestamp = entry->second.timestamp;
        } else {
            item.sender = unknown_sender;
            item.mime = std::string(served_media_type(name).value_or(octet_stream));
            item.timestamp = seconds_prefix(name).value_or(
                info.st_mtime > 0 ? static_cast<std::uint64_t>(info.st_mtime) : 0);
        }
        items.push_back(std::move(item));
    }
    ::closedir(dir);
    std::ranges::sort(items, [](const MediaItem& a, const MediaItem& b) {
        return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.filename > b.filename;
    });
    return items;
}

std::string received_index_path(const std::string& media_folder) {
    return (std::filesystem::path(folder_of(media_folder)) / received_index_name).string();
}

SavedState::SavedState(std::string trust_path, std::string media_folder, ReceivedIndex index)
    : trust_path(std::move(trust_path)), media_folder(std::move(media_folder)),
      index_path(received_index_path(this->media_folder)), index_(std::move(index)) {}

std::expected<void, std::string> SavedState::save_trust(const PeerTable& peers) {
    // The table is read after the turn is taken: whoever writes last writes the newest table.
    std::lock_guard turn(trust_mutex_);
    std::vector<TrustedPeer> trusted;
    for (auto& peer : peers.trusted())
        trusted.push_back(TrustedPeer{std::move(peer.fingerprint), std::move(peer.name), std::move(peer.ips),
                                      peer.port, peer.presents_certificate, peer.proven_ips});
    return write_file_atomically(trust_path, encode_trust_file(std::move(trusted)));
}

std::expected<void, std::string> SavedState::record_received(const MediaItem& item) {
    std::lock_guard turn(index_mutex_);
    index_[item.filename] = ReceivedEntry{item.sender, item.mime, item.size, item.timestamp};
    // Entries of files that are gone no longer need a place.
    const std::string& folder = media_folder;
    std::erase_if(index_, [&](const auto& entry) {
        struct stat info {};
        return entry.first != item.filename && ::stat((folder + "/" + entry.first).c_str(), &info) != 0 &&
               errno == ENOENT;
    });
    return write_file_atomically(index_path, encode_received_index(index_));
}

} // namespace tessaly::models
