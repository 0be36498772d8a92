/*
 * Keeps an in-memory account of partial files: one entry per path in entries_, the paths grouped
 * by sender in by_sender_, and running totals for strangers and for bytes under way.
 * ensure_loaded() fills these from the folder; after that admit() reserves a chunk's bytes,
 * settle() turns the reservation into held bytes, and remove() drops the file. Entries enter and
 * leave only through add_unlocked() and remove_unlocked(), which keep the map, the grouping and
 * the totals in step. The public methods take mutex_ themselves, and the *_unlocked helpers expect
 * it to be held.
 */
#include "p2p/partial_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "models/input.hpp"
#include "p2p/partial_names.hpp"

namespace tessaly::p2p {

namespace fs = std::filesystem;

namespace {

// Compared as an absolute path, a relative folder counts as a different one once the working
// directory changes. When the path cannot be resolved, the text as given is compared instead.
std::string absolute_folder(const std::string& folder) {
    std::error_code error;
    const auto path = fs::absolute(folder, error);
    return error ? folder : path.lexically_normal().string();
}

} // namespace

void PartialIndex::ensure_loaded(const std::string& folder, std::uint64_t now, const StrangerTest& stranger) {
    const std::string absolute = absolute_folder(folder);
    std::lock_guard lock(mutex_);
    if (absolute == folder_) return;
    // Set before the scan, so a folder that is missing or cannot be read leaves an empty index and
    // is not tried again until the folder changes.
    folder_ = absolute;
    entries_.clear();
    by_sender_.clear();
    strangers_ = {};
    pending_ = 0;

    // Records wait for a second pass because the directory's order is unspecified: a record may be
    // met before its partial file.
    std::vector<std::pair<std::string, PartialRecord>> records;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Keys are built from the folder as given, not from its absolute form; later lookups must
        // spell the path the same way to find the entry.
        const std::string path = (fs::path(folder) / name).string();
        if (name.starts_with(partial_file_prefix)) {
            struct stat info {};
            // lstat does not follow links, so a symbolic link under a partial file's name is
            // passed over, as is a directory.
            if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            IndexedPartial entry;
            entry.held = static_cast<std::uint64_t>(info.st_size);
            entry.first_chunk = now;
            // Until a record claims it, the file stands under no sender and counts as a
            // stranger's, the default of IndexedPartial.
            add_unlocked(path, std::move(entry));
        } else if (name.starts_with(partial_record_prefix) && !name.ends_with(record_suffix_new)) {
            if (auto record = load_partial_record(path)) records.emplace_back(path, std::move(*record));
        }
    }
    for (auto& [path, record] : records) {
        // the record must be the one of the partial file its own transfer writes
        const std::string partial =
            (fs::path(folder) /
             (partial_file_prefix + models::sanitize_filename(record.transfer_key) + "_" + record.filename))
                .string();
        if (record_path_for(partial) != path) continue;
        const auto found = entries_.find(partial);
        if (found == entries_.end()) continue;
        // Moving the entry leaves its numbers and its stranger flag in place, and
        // remove_unlocked() needs them to take the file out of the totals before it is added again
        // under its sender.
        IndexedPartial entry = std::move(found->second);
        remove_unlocked(partial);
        entry.sender_key = record.sender_key;
        entry.stranger = stranger(record.sender_key);
        entry.first_chunk = record.first_chunk != 0 ? record.first_chunk : now;
        entry.record = std::move(record);
        add_unlocked(partial, std::move(entry));
    }
}

// The path must not be in the index yet: insert_or_assign would replace the old entry while its
// bytes stayed in the totals.
void PartialIndex::add_unlocked(const std::string& partial, IndexedPartial entry) {
    if (entry.stranger) {
        strangers_.bytes += entry.held + entry.pending;
        ++strangers_.files;
    }
    pending_ += entry.pending;
    by_sender_[entry.sender_key].insert(partial);
    entries_.insert_or_assign(partial, std::move(entry));
}

// Takes off exactly what add_unlocked() put on, so an entry's held, pending, stranger and
// sender_key must not be edited in place. The subtractions stop at zero because an unsigned total
// would otherwise wrap to a huge one.
void PartialIndex::remove_unlocked(const std::string& partial) {
    const auto found = entries_.find(partial);
    if (found == entries_.end()) return;
    const IndexedPartial& entry = found->second;
    if (entry.stranger) {
        strangers_.bytes -= std::min(strangers_.bytes, entry.held + entry.pending);
        strangers_.files -= std::min<std::size_t>(strangers_.files, 1);
    }
    pending_ -= std::min(pending_, entry.pending);
    if (const auto sender = by_sender_.find(entry.sender_key); sender != by_sender_.end()) {
        sender->second.erase(partial);
        if (sender->second.empty()) by_sender_.erase(sender);
    }
    entries_.erase(found);
}

Held PartialIndex::held_by_unlocked(const std::string& key) const {
    Held held;
    const auto sender = by_sender_.find(key);
    if (sender == by_sender_.end()) return held;
    for (const auto& partial : sender->second) {
        // at() throws on a path without an entry, so by_sender_ may name only paths that entries_
        // has.
        const auto& entry = entries_.at(partial);
        held.bytes += entry.held + entry.pending;
        ++held.files;
    }
    return held;
}

// The file is taken out of the index first, so that the sums put to judge_share() hold the other
// files only, and its own bytes are then added once under the present sender. For a sender holding
// files of 100 and 50 bytes who continues the second with 10, the ask says 150 bytes in 2 files,
// with 10 incoming.
PartialIndex::Admission PartialIndex::admit(const std::string& partial, const std::string& key, bool stranger,
                                            std::uint64_t incoming, const Room& room,
                                            std::uint64_t byte_reserve, std::uint64_t now,
                                            std::optional<std::uint64_t> admitted_at_measure) {
    std::lock_guard lock(mutex_);
    IndexedPartial entry;
    const auto found = entries_.find(partial);
    const bool new_file = found == entries_.end();
    if (!new_file) {
        entry = found->second;
        remove_unlocked(partial);
    } else {
        entry.first_chunk = now;
    }
    // the file is counted as its present sender's, whoever wrote it before
    entry.sender_key = key;
    entry.stranger = stranger;
    entry.pending = 0;
    ShareAsk ask;
    ask.stranger = stranger;
    ask.new_file = new_file;
    ask.incoming = incoming;
    ask.sender = held_by_unlocked(key);
    ask.strangers = strangers_;
    ask.pending = pending_;
    // If the count was 7 when the room was measured and is 9 now, two new files' worth of inodes
    // is reported as unmeasured.
    if (admitted_at_measure && new_files_admitted_ > *admitted_at_measure)
        ask.inodes_unmeasured = (new_files_admitted_ - *admitted_at_measure) * inodes_per_partial;
    // the file's own bytes belong to its sender, and to the strangers when it is a stranger's
    ask.sender.bytes += entry.held;
    if (!new_file) ++ask.sender.files;
    if (stranger) {
        ask.strangers.bytes += entry.held;
        if (!new_file) ++ask.strangers.files;
    }
    Admission admission{judge_share(room, byte_reserve, ask), {}};
    if (admission.answer.verdict == ShareVerdict::fits) {
        if (new_file) ++new_files_admitted_;
        entry.pending = incoming;
        add_unlocked(partial, std::move(entry));
        return admission;
    }
    // A refused chunk leaves an existing file indexed with nothing pending, now under the sender
    // who asked; a refused new file leaves no entry.
    if (!new_file) add_unlocked(partial, std::move(entry));
    if (!stranger && admission.answer.verdict == ShareVerdict::no_room)
        admission.evictable = evictable_unlocked(partial);
    return admission;
}

std::uint64_t PartialIndex::new_files_admitted() const {
    std::lock_guard lock(mutex_);
    return new_files_admitted_;
}

std::vector<Evictable> PartialIndex::evictable_unlocked(const std::string& partial) const {
    std::vector<Evictable> evictable;
    for (const auto& [path, other] : entries_)
        if (other.stranger && other.pending == 0 && path != partial)
            evictable.push_back(Evictable{path, other.held, other.first_chunk});
    // The path breaks ties, since the map's own order is unspecified.
    std::ranges::sort(evictable, [](const Evictable& a, const Evictable& b) {
        return a.first_chunk != b.first_chunk ? a.first_chunk < b.first_chunk : a.partial < b.partial;
    });
    return evictable;
}

std::vector<Evictable> PartialIndex::evictable(const std::string& partial) const {
    std::lock_guard lock(mutex_);
    return evictable_unlocked(partial);
}

// With 100 bytes held and 20 pending, settle(120) leaves 120 held, while no value leaves 100. A
// file left with 0 bytes drops out, and so does a new one whose chunk wrote nothing. An unknown
// path is ignored, as after remove().
void PartialIndex::settle(const std::string& partial, std::optional<std::uint64_t> held) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(partial);
    if (found == entries_.end()) return;
    IndexedPartial entry = found->second;
    remove_unlocked(partial);
    entry.pending = 0;
    if (held) entry.held = *held;
    if (entry.held > 0) add_unlocked(partial, std::move(entry));
}

void PartialIndex::recorded(const std::string& partial, const PartialRecord& record) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(partial);
    // Edited in place, which is sound because no total or grouping depends on the record.
    if (found != entries_.end()) found->second.record = record;
}

void PartialIndex::unrecorded(const std::string& partial) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(partial);
    if (found != entries_.end()) found->second.record.reset();
}

void PartialIndex::remove(const std::string& partial) {
    std::lock_guard lock(mutex_);
    remove_unlocked(partial);
}

std::uint64_t PartialIndex::first_chunk_of(const std::string& partial) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(partial);
    // 0 stands for an unknown file; ChunkRecord::commit() then keeps the time its record already
    // has.
    return found == entries_.end() ? 0 : found->second.first_chunk;
}

std::vector<std::pair<std::string, PartialRecord>>
PartialIndex::records_of(const std::string& key, const std::string& filename) const {
    std::vector<std::pair<std::string, PartialRecord>> found;
    std::lock_guard lock(mutex_);
    const auto sender = by_sender_.find(key);
    if (sender == by_sender_.end()) return found;
    for (const auto& partial : sender->second) {
        const auto& entry = entries_.at(partial);
        // The grouping follows the latest sender admitted, while the record may still be an
        // earlier sender's, so its own key is checked too.
        if (entry.record && entry.record->sender_key == key && entry.record->filename == filename)
            found.emplace_back(partial, *entry.record);
    }
    return found;
}

std::vector<std::string> PartialIndex::expired_strangers(std::uint64_t now) const {
    std::vector<std::string> expired;
    std::lock_guard lock(mutex_);
    // The test against first_chunk comes before the subtraction, which would wrap if the clock had
    // been set back. A file with a chunk under way is not listed, however old.
    for (const auto& [partial, entry] : entries_)
        if (entry.stranger && entry.pending == 0 && now >= entry.first_chunk &&
            now - entry.first_chunk >= stranger_partial_lifetime_secs)
            expired.push_back(partial);
    return expired;
}

Held PartialIndex::strangers() const {
    std::lock_guard lock(mutex_);
    return strangers_;
}

std::size_t PartialIndex::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// A key without the certificate prefix, such as the address form from sender_key(), is a
// stranger's without a lookup; a fingerprint must belong to a known peer that is verified.
bool stranger_key(const models::AppState& state, const std::string& key) {
    if (!key.starts_with(certified_key_prefix)) return true;
    const auto peer = state.peer(key.substr(certified_key_prefix.size()));
    return !peer || !peer->verified;
}

PartialIndex& partial_index() {
    static auto* index = new PartialIndex; // never destroyed: a handler may settle a chunk during exit
    return *index;
}

} // namespace tessaly::p2p
