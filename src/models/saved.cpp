/*
 * Keeps the node's trusted peers and the details of its received files on disk, and lists the
 * media folder with those details. Trust is one file rewritten whole from the peer table. Received
 * files have a snapshot and a journal: record_received appends a line, and once enough lines have
 * gathered the two are read together, written as a new snapshot and the journal is emptied.
 * Readers take the snapshot first and replay the journal over it. One mutex orders the writers of
 * the trust file, another those of the snapshot and journal.
 */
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

#include "models/input.hpp"
#include "models/media_types.hpp"
#include "models/peer_table.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tessaly::models {
namespace {

using Json = nlohmann::json;

constexpr std::size_t min_fingerprint_length = 8;
constexpr std::uint64_t max_port = 65535;

// Takes the code as an argument so that a caller can keep errno from the failing call while later
// calls overwrite it.
std::string os_error(int code) {
    return std::system_category().message(code);
}

// "data/media" gives "data", and a bare "media" gives "." instead of an empty path. A trailing
// slash counts: "data/media/" gives "data/media".
std::string folder_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// The pointer leads into the object and is good only while that object lives unchanged. A member
// whose value is null gives a pointer, not nullptr, so it is treated as present with the wrong
// type.
const Json* member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Accepts nullptr, so the result of member can be passed straight in: a missing member, a negative
// number and 3.0 all give nothing.
std::optional<std::uint64_t> whole_number(const Json* value) {
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

// The seconds prefix of a received file's name ("1797829452_photo.png"), if it has one.
std::optional<std::uint64_t> seconds_prefix(std::string_view name) {
    const auto underscore = name.find('_');
    if (underscore == 0 || underscore == std::string_view::npos) return std::nullopt;
    std::uint64_t secs = 0;
    // from_chars takes no sign or space for an unsigned number and stops at the first non-digit.
    // "12a_x.png" therefore ends before the underscore and is refused, and a number beyond 64 bits
    // sets the error.
    const auto [end, error] = std::from_chars(name.data(), name.data() + underscore, secs);
    if (error != std::errc{} || end != name.data() + underscore) return std::nullopt;
    return secs;
}

} // namespace

// The port is part of the name, so nodes on different ports have separate files: 8443 gives
// ".trusted_8443.json".
std::string trust_file_name(std::uint16_t p2p_port) {
    return ".trusted_" + std::to_string(p2p_port) + ".json";
}

std::string encode_trust_file(std::vector<TrustedPeer> peers) {
    // The peer table is a hash map with no order to rely on; sorting makes the same set of peers
    // give the same text.
    std::ranges::sort(peers, {}, &TrustedPeer::fingerprint);
    Json list = Json::array();
    for (auto& peer : peers) {
        // proven_ips is capped at the number of addresses because decode_trust_file refuses the
        // whole file over a larger count: 3 proven of 2 addresses is written as 2.
        Json entry{{"certificate", peer.certificate},
                   {"fingerprint", peer.fingerprint},
                   {"ips", peer.ips},
                   {"name", peer.name},
                   {"port", peer.port},
                   {"proven_ips", std::min(peer.proven_ips, peer.ips.size())}};
        if (!peer.relayed_ips.empty()) entry["relayed_ips"] = peer.relayed_ips;
        list.push_back(std::move(entry));
    }
    return util::dump_json(Json{{"trusted", std::move(list)}}) + "\n";
}

// All or nothing: the first entry that breaks a rule ends the decoding, and no peers are returned.
// Repeated fingerprints are not looked for here.
std::expected<std::vector<TrustedPeer>, std::string> decode_trust_file(std::string_view text) {
    // The last argument turns exceptions off; broken text comes back as a discarded value.
    const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return std::unexpected("not valid JSON");
    if (!document.is_object()) return std::unexpected("not a JSON object");
    const Json* list = member(document, "trusted");
    if (!list || !list->is_array()) return std::unexpected("no \"trusted\" list");
    std::vector<TrustedPeer> peers;
    for (const Json& entry : *list) {
        // Each pass either returns or adds one peer, so the size plus one is the entry's position
        // counted from 1.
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
        // Checked after the addresses have been read, since the count is measured against them:
        // with two addresses 2 is accepted and 3 is refused.
        if (const Json* proven = member(entry, "proven_ips")) {
            const auto count = whole_number(proven);
            if (!count || *count > peer.ips.size())
                return std::unexpected(where + "\"proven_ips\" beyond the addresses");
            peer.proven_ips = static_cast<std::size_t>(*count);
        }
        // Only a mark on addresses of the entry: what is not one of them is passed over rather than costing
        // the peer its trust.
        if (const Json* relayed = member(entry, "relayed_ips"); relayed && relayed->is_array()) {
            // With ips "a" and "b", relayed_ips of "b" and "c" leaves just "b".
            for (const Json& ip : *relayed)
                if (ip.is_string() &&
                    std::ranges::find(peer.ips, ip.get_ref<const std::string&>()) != peer.ips.end())
                    peer.relayed_ips.push_back(ip.get<std::string>());
        }
        peers.push_back(std::move(peer));
    }
    return peers;
}

namespace {

// The file's name is not included: the snapshot uses it as the key of the entry, and the journal
// adds it as a member.
Json entry_json(const ReceivedEntry& entry) {
    return Json{{"mime", entry.mime},
                {"sender", entry.sender},
                {"sender_fingerprint", entry.sender_fingerprint},
                {"size", entry.size},
                {"timestamp", entry.timestamp},
                {"trusted", entry.trusted}};
}

// The members of one entry; "trusted" and "sender_fingerprint" are optional (older files lack them).
std::expected<ReceivedEntry, std::string> decode_entry(const Json& entry) {
    if (!entry.is_object()) return std::unexpected("not an object");
    const Json* sender = member(entry, "sender");
    const Json* mime = member(entry, "mime");
    const auto size = whole_number(member(entry, "size"));
    const auto timestamp = whole_number(member(entry, "timestamp"));
    // Serves snapshot entries and journal lines alike; the extra "name" of a journal line is
    // ignored. A size or timestamp of 0 is valid, since the test is for a missing number.
    if (!sender || !sender->is_string() || !mime || !mime->is_string() || !size || !timestamp)
        return std::unexpected("needs sender, mime, size and timestamp");
    ReceivedEntry decoded{sender->get<std::string>(), mime->get<std::string>(), *size, *timestamp};
    if (const Json* trusted = member(entry, "trusted")) {
        if (!trusted->is_boolean()) return std::unexpected("\"trusted\" is not true or false");
        decoded.trusted = trusted->get<bool>();
    }
    if (const Json* fingerprint = member(entry, "sender_fingerprint")) {
        if (!fingerprint->is_string()) return std::unexpected("\"sender_fingerprint\" is not a text");
        decoded.sender_fingerprint = fingerprint->get<std::string>();
    }
    return decoded;
}

} // namespace

std::string encode_received_index(const ReceivedIndex& index) {
    Json files = Json::object();
    for (const auto& [name, entry] : index)
        files[name] = entry_json(entry);
    return util::dump_json(Json{{"files", std::move(files)}}) + "\n";
}

// One bad entry makes the whole snapshot unusable, and the error names the file concerned. The
// journal is treated differently: apply_journal skips a bad line and goes on.
std::expected<ReceivedIndex, std::string> decode_received_index(std::string_view text) {
    const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return std::unexpected("not valid JSON");
    if (!document.is_object()) return std::unexpected("not a JSON object");
    const Json* files = member(document, "files");
    if (!files || !files->is_object()) return std::unexpected("no \"files\" object");
    ReceivedIndex index;
    for (const auto& [name, entry] : files->items()) {
        auto decoded = decode_entry(entry);
        if (!decoded) return std::unexpected("\"" + name + "\": " + decoded.error());
        index.emplace(name, std::move(*decoded));
    }
    return index;
}

// A line break inside a name is escaped by JSON, so the newline added at the end is the one that
// closes the record, which apply_journal depends on.
std::string encode_journal_line(const std::string& name, const ReceivedEntry& entry) {
    Json line = entry_json(entry);
    line["name"] = name;
    return util::dump_json(line) + "\n";
}

// Returns the number of lines that were applied. For a good line, a broken one, a good one and an
// unfinished tail that is 2. Replaying the same journal again gives the same index.
std::size_t apply_journal(std::string_view text, ReceivedIndex& index) {
    std::size_t taken = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) break; // cut off by a crash while it was appended
        const std::string_view line = text.substr(0, end);
        // Moved on before the line is parsed, so that each continue below goes to the next line.
        // The view in line still points into the same buffer.
        text.remove_prefix(end + 1);
        const Json document = Json::parse(line.begin(), line.end(), nullptr, false);
        if (document.is_discarded() || !document.is_object()) continue;
        const Json* name = member(document, "name");
        if (!name || !name->is_string()) continue;
        auto entry = decode_entry(document);
        if (!entry) continue;
        // Lines are in the order they were appended, so the latest one for a name replaces what
        // the snapshot or an earlier line said.
        index.insert_or_assign(name->get<std::string>(), std::move(*entry));
        ++taken;
    }
    return taken;
}

// damage speaks of the snapshot alone. When it is set, index holds just what the journal could
// supply, and a caller must not take that for the full record.
ReadIndex read_received_index(const std::string& index_path, const std::string& journal_path) {
    ReadIndex read;
    // There are three outcomes: a read error, no text, or a text. No text leaves the index empty
    // and is not damage.
    if (auto text = read_file_if_any(index_path); !text) {
        read.damage = text.error();
    } else if (*text) {
        auto index = decode_received_index(**text);
        if (index)
            read.index = std::move(*index);
        else
            read.damage = index.error();
    }
    if (auto journal = read_file_if_any(journal_path); journal && *journal)
        apply_journal(**journal, read.index);
    return read;
}

namespace {

// The regular files of folder/prefix and, to max_folder_depth, of its folders: what the node received there.
void list_folder(const std::string& folder, const std::string& prefix, std::size_t depth,
                 const ReceivedIndex& index, std::vector<MediaItem>& items) {
    // prefix is the path below the media folder, "" at the top. Names are built from it, such as
    // "trip/a.jpg", and have to match the keys of the index. A folder that cannot be opened adds
    // nothing to the list.
    DIR* dir = ::opendir((prefix.empty() ? folder : folder + "/" + prefix).c_str());
    if (!dir) return;
    while (const dirent* found = ::readdir(dir)) {
        const std::string entry = found->d_name;
        // hidden: ".", "..", partial files
        if (entry.empty() || entry.front() == '.') continue;
        const std::string name = prefix.empty() ? entry : prefix + "/" + entry;
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            // a received folder; a link to one is not followed
            if (depth < max_folder_depth) list_folder(folder, name, depth + 1, index, items);
            continue;
        }
        // stat follows links where lstat above did not: a link to a regular file is listed with
        // its target's size, while a dangling link, a socket or a pipe is passed over.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        std::error_code resolve_error;
        // The form with an error code does not throw when the path cannot be resolved, so the loop
        // goes on to closedir and the plain joined path is used.
        const auto resolved = std::filesystem::canonical(path, resolve_error);
        MediaItem item;
        item.filename = name;
        item.saved_path = resolve_error ? path : resolved.string();
        item.size = static_cast<std::uint64_t>(info.st_size);
        // The size comes from the disk, the other details from the index. A file the index does
        // not know keeps trusted at false, so it is not shown inline.
        if (const auto known = index.find(name); known != index.end()) {
            item.sender = known->second.sender;
            item.mime = known->second.mime;
            item.timestamp = known->second.timestamp;
            item.trusted = known->second.trusted;
            item.sender_fingerprint = known->second.sender_fingerprint;
        } else {
            item.sender = unknown_sender;
            item.mime = std::string(served_media_type(name).value_or(octet_stream));
            // The prefix is looked for in the last part of the path, so "trip/1797829452_a.png"
            // gives 1797829452. Without one the modification time stands in, and a time before
            // 1970 becomes 0.
            item.timestamp = seconds_prefix(entry).value_or(
                info.st_mtime > 0 ? static_cast<std::uint64_t>(info.st_mtime) : 0);
        }
        items.push_back(std::move(item));
    }
    ::closedir(dir);
}

} // namespace

std::vector<MediaItem> list_received_files(const std::string& folder, const ReceivedIndex& index) {
    std::vector<MediaItem> items;
    list_folder(folder, "", 0, index, items);
    // Newest first, and names in descending order when the timestamps are equal. Names are unique
    // within the list, so the result does not depend on the order in which readdir gave them.
    std::ranges::sort(items, [](const MediaItem& a, const MediaItem& b) {
        return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.filename > b.filename;
    });
    return items;
}

// The index lies beside the media folder, not in it: "data/media" puts it in "data".
std::string received_index_path(const std::string& media_folder) {
    return (std::filesystem::path(folder_of(media_folder)) / received_index_name).string();
}

std::string received_journal_path(const std::string& media_folder) {
    return (std::filesystem::path(folder_of(media_folder)) / received_journal_name).string();
}

// The paths are made from this->media_folder because the parameter of the same name has been moved
// from. Members are initialised in the order of their declaration, so media_folder has to be
// declared before index_path and journal_path.
SavedState::SavedState(std::string trust_path, std::string media_folder, std::size_t fold_lines)
    : trust_path(std::move(trust_path)), media_folder(std::move(media_folder)),
      index_path(received_index_path(this->media_folder)),
      journal_path(received_journal_path(this->media_folder)), fold_lines(fold_lines) {}

std::expected<void, std::string> SavedState::save_trust(const PeerTable& peers) {
    // The table is read after the turn is taken: whoever writes last writes the newest table.
    std::lock_guard turn(trust_mutex_);
    std::vector<TrustedPeer> trusted;
    // trusted() returns copies, so the moves leave the table as it is, and its lock is not held
    // while the file is written. The values are given by position and have to follow the order of
    // TrustedPeer's fields.
    for (auto& peer : peers.trusted())
        trusted.push_back(TrustedPeer{std::move(peer.fingerprint), std::move(peer.name), std::move(peer.ips),
                                      peer.port, peer.presents_certificate, peer.proven_ips,
                                      std::move(peer.relayed_ips)});
    return write_file_atomically(trust_path, encode_trust_file(std::move(trusted)));
}

// Success means that the line has reached the disk. An error can also come from the folding at the
// end, when the line is already in the journal.
std::expected<void, std::string> SavedState::record_received(const MediaItem& item) {
    const std::string line =
        encode_journal_line(item.filename, ReceivedEntry{item.sender, item.mime, item.size, item.timestamp,
                                                         item.trusted, item.sender_fingerprint});
    std::lock_guard turn(index_mutex_);
    const int fd = ::open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, saved_file_mode);
    if (fd < 0) return std::unexpected(os_error(errno));
    // A line that does not get written whole is taken back, so that the next one starts a line of its own.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    // Holds the first failure, since ftruncate and close may change errno before it is reported.
    int code = 0;
    // The sync belongs to the write: without it a power loss could take a line that had been
    // reported as saved.
    if (!util::write_all(fd, line) || ::fdatasync(fd) != 0) {
        code = errno;
        if (before >= 0) (void)::ftruncate(fd, before);
    }
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) return std::unexpected(os_error(code));
    // With fold_lines at 3, the third line since the last fold starts the next one. The count is
    // reset only by a completed fold, so after a failed or skipped one the next line tries again.
    if (++journal_lines_ < fold_lines) return {};
    // Read while the turn is held, so no line can be appended between this reading and the
    // emptying of the journal.
    auto read = read_received_index(index_path, journal_path);
    // A damaged snapshot is not folded over: start-up reports it, and the journal keeps what it has.
    if (read.damage) return {};
    return fold_locked(std::move(read.index));
}

// The index passed in has to contain the journal's lines already, because the journal is emptied
// afterwards and anything missing from the index would be lost.
std::expected<void, std::string> SavedState::fold_index(ReceivedIndex index) {
    std::lock_guard turn(index_mutex_);
    return fold_locked(std::move(index));
}

// The caller must hold index_mutex_. The snapshot is written before the journal is emptied, so a
// failed write leaves every line in place.
std::expected<void, std::string> SavedState::fold_locked(ReceivedIndex index) {
    // Entries of files that are gone no longer need a place.
    std::erase_if(index, [&](const auto& entry) {
        struct stat info {};
        // Only a file that is certainly absent loses its entry; a stat that fails for another
        // reason, such as a missing permission, keeps it.
        return ::stat((media_folder + "/" + entry.first).c_str(), &info) != 0 && errno == ENOENT;
    });
    if (auto written = write_file_atomically(index_path, encode_received_index(index)); !written)
        return written;
    // The snapshot holds every line now; a crash before this point only replays them once more.
    if (::truncate(journal_path.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    journal_lines_ = 0;
    return {};
}

} // namespace tessaly::models
