// What the node keeps on disk besides its identity: the peers the user has trusted (one file per P2P port,
// beside the identity file) and a small index of the received files (beside the files), so that neither
// trust nor the received list is forgotten on restart. The trust file is written whole and renamed into
// place; the index is a snapshot written the same way plus a journal that each received file appends one
// line to, folded into the snapshot at start-up and whenever it has grown long.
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

class PeerTable; // peer_table.hpp

inline constexpr mode_t saved_file_mode = 0600;
// Beside the folder of received files rather than in it, so that the folder holds only what was received.
inline constexpr const char* received_index_name = ".received_index.json";
// One JSON object a line, each an entry of the index with its "name", newest last.
inline constexpr const char* received_journal_name = ".received_index.journal";
// Lines the journal may gather before it is folded into the snapshot: a received file costs one appended
// line, and the whole index is read and written once per this many files.
inline constexpr std::size_t journal_fold_lines = 4096;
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
    // Addresses of ips that only another device named (PeerDevice::relayed_ips): they stay unpolled after a
    // restart. Written only when there are any, so files of peers without them read as before.
    std::vector<std::string> relayed_ips = {};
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
    // Absent in entries written before it was kept: such a file reads as not from a trusted device.
    bool trusted = false;
    std::string sender_fingerprint;
    bool operator==(const ReceivedEntry&) const = default;
};
using ReceivedIndex = std::map<std::string, ReceivedEntry>; // final file name -> what is known of it

std::string received_index_path(const std::string& media_folder);
std::string received_journal_path(const std::string& media_folder);
std::string encode_received_index(const ReceivedIndex& index);
std::expected<ReceivedIndex, std::string> decode_received_index(std::string_view text);
// One journal line, ended by a line feed.
std::string encode_journal_line(const std::string& name, const ReceivedEntry& entry);
// Puts every whole, readable line of the journal into the index, later lines over earlier ones; a line cut
// off by a crash, or damaged, is passed over. The number of lines taken.
std::size_t apply_journal(std::string_view text, ReceivedIndex& index);

// The received list as it stands on disk: every regular file of the folder that is not hidden, newest
// first, with the index's sender, type and trust where it has an entry (else unknown_sender, the type of the
// name's extension and not trusted) and the completion time of the entry, of the name's seconds prefix or of
// the file.
std::vector<MediaItem> list_received_files(const std::string& folder, const ReceivedIndex& index);

// The saved files are written whole and renamed into place (util/files.hpp), with saved_file_mode.
inline std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view text,
                                                              mode_t mode = saved_file_mode) {
    return util::write_file_atomically(path, text, mode);
}
using util::read_file_if_any;

// The files of one node. The trust file is always rewritten from the peer table as it is at the time of
// writing, and writers take turns, so the last writer leaves the latest table on disk. The index is not held
// in memory: a received file appends its line to the journal. Blocking: call it on the blocking pool.
class SavedState {
  public:
    SavedState(std::string trust_path, std::string media_folder, std::size_t fold_lines = journal_fold_lines);

    const std::string trust_path;
    const std::string media_folder;
    const std::string index_path;   // received_index_name in the folder that holds media_folder
    const std::string journal_path; // received_journal_name beside it
    const std::size_t fold_lines;

    std::expected<void, std::string> save_trust(const PeerTable& peers);
    // Appends the file's line to the journal; every fold_lines lines the journal is folded.
    std::expected<void, std::string> record_received(const MediaItem& item);
    // Writes the index (as read at start-up: snapshot and journal) as the new snapshot, without the entries
    // of files that are gone, and empties the journal.
    std::expected<void, std::string> fold_index(ReceivedIndex index);

  private:
    std::expected<void, std::string> fold_locked(ReceivedIndex index);
    std::mutex trust_mutex_;
    std::mutex index_mutex_;
    std::size_t journal_lines_ = 0;
};

// The index as the files hold it: the snapshot (nullopt, with the reason, when it is damaged or unreadable;
// an absent one is empty) with the journal's lines applied. A damaged snapshot leaves the journal's entries.
struct ReadIndex {
    ReceivedIndex index;
    std::optional<std::string> damage;
};
ReadIndex read_received_index(const std::string& index_path, const std::string& journal_path);

} // namespace tessaly::models
