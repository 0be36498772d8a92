// What the node keeps on disk besides its identity: the peers the user has trusted (one file per P2P port,
// beside the identity file) and a small index of the received files (beside the files), so that neither
// trust nor the received list is forgotten on restart. Both files are written whole and renamed into place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "util/files.hpp"

namespace tessaly::models {

class PeerTable; // app_state.hpp

inline constexpr mode_t saved_file_mode = 0600;
// Beside the folder of received files rather than in it, so that the folder holds only what was received.
inline constexpr const char* received_index_name = ".received_index.json";
// Shown for a received file that has no entry in the index (placed there by hand, or the index was lost).
inline constexpr const char* unknown_sender = "Неизвестный отправитель";

// ".trusted_{port}.json", in the working directory like the identity file.
std::string trust_file_name(std::uint16_t p2p_port);

struct TrustedPeer {
    std::string fingerprint;
    std::string name;
    std::vector<std::string> ips; // most recently seen first
    std::uint16_t port = 0;
    // Kept so that a restart does not lower the bar: a peer known to present its certificate is still
    // refused a text that only claims its fingerprint, and proven addresses stay ahead of claimed ones.
    bool certificate = false;
    std::size_t proven_ips = 0;
    bool operator==(const TrustedPeer&) const = default;
};

// {"trusted": [{"certificate", "fingerprint", "ips", "name", "port", "proven_ips"}, ...]}, sorted by
// fingerprint so that equal tables give equal files.
std::string encode_trust_file(std::vector<TrustedPeer> peers);
// The reason is a short English description for the log line; any damage refuses the whole file.
std::expected<std::vector<TrustedPeer>, std::string> decode_trust_file(std::string_view text);

struct ReceivedEntry {
    std::string sender;
    std::string mime;
    std::uint64_t size = 0;
    std::uint64_t timestamp = 0;
    bool operator==(const ReceivedEntry&) const = default;
};
using ReceivedIndex = std::map<std::string, ReceivedEntry>; // final file name -> what is known of it

std::string received_index_path(const std::string& media_folder);
std::string encode_received_index(const ReceivedIndex& index);
std::expected<ReceivedIndex, std::string> decode_received_index(std::string_view text);

// The received list as it stands on disk: every regular file of the folder that is not hidden, newest
// first, with the index's sender and type where it has an entry (else unknown_sender and the type of the
// name's extension) and the completion time of the entry, of the name's seconds prefix or of the file.
std::vector<MediaItem> list_received_files(const std::string& folder, const ReceivedIndex& index);

// The saved files are written whole and renamed into place (util/files.hpp), with saved_file_mode.
inline std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view text,
                                                              mode_t mode = saved_file_mode) {
    return util::write_file_atomically(path, text, mode);
}
using util::read_file_if_any;

// The two files of one node. The trust file is always rewritten from the peer table as it is at the time of
// writing, and writers take turns, so the last writer leaves the latest table on disk. Blocking: call it on
// the blocking pool.
class SavedState {
  public:
    SavedState(std::string trust_path, std::string media_folder, ReceivedIndex index = {});

    const std::string trust_path;
    const std::string media_folder;
    const std::string index_path; // received_index_name in the folder that holds media_folder

    std::expected<void, std::string> save_trust(const PeerTable& peers);
    std::expected<void, std::string> record_received(const MediaItem& item);

  private:
    std::mutex trust_mutex_;
    std::mutex index_mutex_;
    ReceivedIndex index_;
};

} // namespace tessaly::models
