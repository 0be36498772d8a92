// SHA256_Init and friends are deprecated in OpenSSL 3, but they are its only interface whose state is a plain
// structure that can be saved and taken up again (EVP contexts cannot): this file alone asks for them.
#undef OPENSSL_NO_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "p2p/partial_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "models/records.hpp"
#include "p2p/partial_names.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace tessaly::p2p {

namespace {

// A record larger than this is not one of ours.
constexpr std::uintmax_t max_record_bytes = 64 * 1024;
// as a stream would create it: the umask decides
constexpr mode_t record_file_mode = 0666;
// Where Linux names the boot: a fresh random id at every start of the kernel.
constexpr const char* boot_id_path = "/proc/sys/kernel/random/boot_id";
// A boot id is a UUID; anything longer than this is not one.
constexpr std::size_t max_boot_id_bytes = 64;

std::atomic<std::uint64_t> hashed_in_process{0};

std::string read_boot_id() {
    std::ifstream in(boot_id_path);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty() || line.size() > max_boot_id_bytes) return {};
    for (const char c : line)
        if (c <= ' ' || c > '~') return {};
    return line;
}

std::mutex boot_override_mutex;
std::optional<std::string> boot_override;

} // namespace

static_assert(sizeof(SHA256_CTX) == sizeof(std::array<std::uint32_t, 28>));

namespace {
SHA256_CTX* context_of(std::array<std::uint32_t, 28>& state) {
    return reinterpret_cast<SHA256_CTX*>(state.data());
}
const SHA256_CTX* context_of(const std::array<std::uint32_t, 28>& state) {
    return reinterpret_cast<const SHA256_CTX*>(state.data());
}
} // namespace

ResumableSha256::ResumableSha256() {
    SHA256_Init(context_of(state_));
}

void ResumableSha256::update(std::string_view bytes) {
    SHA256_Update(context_of(state_), bytes.data(), bytes.size());
    hashed_in_process.fetch_add(bytes.size(), std::memory_order_relaxed);
}

std::uint64_t ResumableSha256::bytes_hashed_in_process() {
    return hashed_in_process.load(std::memory_order_relaxed);
}

std::string ResumableSha256::hex_digest() const {
    auto copy = state_;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, context_of(copy));
    return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string ResumableSha256::serialise() const {
    return util::to_hex(std::string_view(reinterpret_cast<const char*>(state_.data()), sizeof state_));
}

std::uint64_t ResumableSha256::bytes_hashed() const {
    const SHA256_CTX* context = context_of(state_);
    return ((std::uint64_t{context->Nh} << 32) | context->Nl) / 8; // the context counts bits
}

std::optional<ResumableSha256> ResumableSha256::parse(std::string_view text) {
    ResumableSha256 result;
    // as serialise() writes it: lower-case digits only
    if (text.size() != sizeof result.state_ * 2 || !util::is_lower_hex(text)) return std::nullopt;
    const auto bytes = util::from_hex(text);
    if (!bytes) return std::nullopt;
    std::memcpy(result.state_.data(), bytes->data(), sizeof result.state_);
    // The buffered tail must lie within one block, or the state is not one SHA256_Update left.
    const SHA256_CTX* context = context_of(result.state_);
    if (context->num >= SHA256_CBLOCK || context->md_len != SHA256_DIGEST_LENGTH) return std::nullopt;
    return result;
}

std::string current_boot() {
    static const std::string real = read_boot_id();
    const std::lock_guard lock(boot_override_mutex);
    return boot_override ? *boot_override : real;
}

void set_boot_for_tests(std::optional<std::string> boot) {
    const std::lock_guard lock(boot_override_mutex);
    boot_override = std::move(boot);
}

bool adopt_boot(PartialRecord& record) {
    if (!record.hashed() || record.acked > record.bytes) return false;
    std::string boot = current_boot();
    if (boot.empty()) return false;
    record.boot = std::move(boot);
    record.acked = record.bytes;
    record.digest = record.hash;
    return true;
}

std::string sender_key(const http::Request& request, std::string_view decoded_sender) {
    if (!request.client_fingerprint.empty())
        return std::string(certified_key_prefix) + request.client_fingerprint;
    return "addr " + request.remote_address + " " + std::string(decoded_sender);
}

namespace {

// A record file's text, nullopt when there is none or it is larger than a record can be. Read with plain
// system calls: every chunk loads its record, and the streams of the standard library cost it more than the
// reading.
std::optional<std::string> read_record_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > max_record_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    // one byte of room more than the file has: its end is seen in the first read
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t done = 0;
    bool read_whole = false;
    for (;;) {
        if (done == text.size()) {
            // it grew since: read on, as far as a record may be long
            if (text.size() > max_record_bytes) break;
            text.resize(std::min<std::size_t>(2 * text.size(), max_record_bytes + 1));
        }
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            read_whole = true;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!read_whole) return std::nullopt;
    text.resize(done);
    return text;
}

} // namespace

std::optional<PartialRecord> load_partial_record(const std::string& path) {
    const auto text = read_record_text(path);
    if (!text) return std::nullopt;
    const auto document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    try {
        PartialRecord record;
        record.sender_key = document.at("sender").get<std::string>();
        record.transfer_key = document.at("transfer").get<std::string>();
        record.filename = document.at("filename").get<std::string>();
        record.total = document.at("total").get<std::uint64_t>();
        record.bytes = document.at("bytes").get<std::uint64_t>();
        if (record.bytes > record.total) return std::nullopt;
        if (const auto boot = document.find("boot"); boot != document.end()) {
            // the boot form
            record.boot = boot->get<std::string>();
            record.acked = document.at("acked_bytes").get<std::uint64_t>();
            if (record.boot.empty() || record.acked < record.bytes || record.acked > record.total)
                return std::nullopt;
            if (const auto digest = document.find("digest_state"); digest != document.end()) {
                auto state = ResumableSha256::parse(digest->get<std::string>());
                if (!state || state->bytes_hashed() > record.bytes) return std::nullopt;
                record.digest = *state;
            }
            // What was acknowledged in another boot may have been lost with its page cache: only the
            // flushed bytes are known to be there.
            if (const std::string now = current_boot(); record.boot != now) {
                record.acked = record.bytes;
                record.moved_to_this_boot = !now.empty();
                if (!now.empty()) record.boot = now;
            }
        } else {
            auto hash = ResumableSha256::parse(document.at("sha256_state").get<std::string>());
            // A record torn by a crash while it was rewritten can join one chunk's count to another's state.
            if (!hash || hash->bytes_hashed() != record.bytes) return std::nullopt;
            record.hash = *hash;
            // records written before the acknowledged point was kept have only the one point
            record.acked = record.bytes;
            record.acked_hash = *hash;
            if (document.contains("acked_bytes") || document.contains("acked_sha256_state")) {
                record.acked = document.at("acked_bytes").get<std::uint64_t>();
                auto acked = ResumableSha256::parse(document.at("acked_sha256_state").get<std::string>());
                if (!acked || record.acked < record.bytes || record.acked > record.total ||
                    acked->bytes_hashed() != record.acked)
                    return std::nullopt;
                record.acked_hash = *acked;
            }
        }
        if (const auto first = document.find("first_chunk"); first != document.end())
            record.first_chunk = first->get<std::uint64_t>();
        return record;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

bool save_partial_record(const std::string& path, const PartialRecord& record) {
    nlohmann::json document = {
        {"sender", record.sender_key}, {"transfer", record.transfer_key},
        {"filename", record.filename}, {"total", record.total},
        {"bytes", record.bytes},       {"acked_bytes", std::max(record.acked, record.bytes)}};
    if (record.hashed()) {
        document["sha256_state"] = record.hash.serialise();
        document["acked_sha256_state"] =
            (record.acked < record.bytes ? record.hash : record.acked_hash).serialise();
    } else {
        // Without "sha256_state", which an earlier version requires: such a node takes this for no record
        // and offers nothing from it, rather than trusting bytes it has no hash of.
        document["boot"] = record.boot;
        if (record.digest && record.digest->bytes_hashed() <= record.bytes)
            document["digest_state"] = record.digest->serialise();
    }
    if (record.first_chunk != 0) document["first_chunk"] = record.first_chunk;
    std::string text = util::dump_json(document);
    // Rewritten in place, not written beside and renamed over: the record follows every chunk, and a rename
    // cost each chunk half a millisecond before its answer. A shorter text is padded with spaces to the old
    // length, so that no step between the write and a truncation can leave the old one's tail behind; a
    // record that a crash leaves torn does not parse, which is no record.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, record_file_mode);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) > text.size() &&
        static_cast<std::uint64_t>(info.st_size) <= max_record_bytes)
        text.resize(static_cast<std::size_t>(info.st_size), ' ');
    bool written = true;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            written = false;
    }
    written = ::close(fd) == 0 && written;
    if (!written) ::unlink(path.c_str());
    return written;
}

int ChunkFileLayer::write_at(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const auto written = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return 0;
}

int ChunkFileLayer::data_sync(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

bool ChunkFileLayer::write_record(const std::string& path, const PartialRecord& record) {
    return save_partial_record(path, record);
}

namespace {
std::atomic<ChunkFileLayer*> test_layer{nullptr};
} // namespace

ChunkFileLayer& chunk_file_layer() {
    static ChunkFileLayer real;
    ChunkFileLayer* layer = test_layer.load(std::memory_order_acquire);
    return layer ? *layer : real;
}

void set_chunk_file_layer_for_tests(ChunkFileLayer* layer) {
    test_layer.store(layer, std::memory_order_release);
}

ChunkRecord ChunkRecord::begin(RecordWatcher& watcher, const std::string& record_path, std::uint64_t offset,
                               std::string sender_key, std::string transfer_key, std::string filename,
                               std::uint64_t total) {
    ChunkRecord chunk;
    chunk.watcher = &watcher;
    if (offset == 0) {
        // starting afresh is the one write that is not an append: the old record goes with the old bytes
        ::unlink(record_path.c_str());
        watcher.unrecorded(partial_for_record(record_path));
        chunk.record =
            PartialRecord{std::move(sender_key), std::move(transfer_key), std::move(filename), total};
        // where the boot cannot be told, the hash states are what vouch for acknowledged bytes
        chunk.record->boot = current_boot();
        return chunk;
    }
    auto record = load_partial_record(record_path);
    if (record && record->acked == offset && record->total == total && record->sender_key == sender_key &&
        record->transfer_key == transfer_key && record->filename == filename) {
        adopt_boot(*record);
        // a boot-form record with no boot to write it in cannot be carried on
        if (!record->hashed() && current_boot() != record->boot) return chunk;
        chunk.record = std::move(record);
    }
    return chunk;
}

bool ChunkRecord::commit(const std::string& record_path, const std::optional<FlushedPoint>& flushed) {
    const std::string partial = partial_for_record(record_path);
    if (!record) {
        ::unlink(record_path.c_str());
        watcher->unrecorded(partial);
        return false;
    }
    // the index knows when the file's first chunk came, and the record keeps it for a restart
    if (const auto first = watcher->first_chunk_of(partial); first != 0) record->first_chunk = first;
    if (flushed && flushed->bytes > record->bytes && flushed->bytes <= record->acked &&
        (!record->hashed() || flushed->hash.bytes_hashed() == flushed->bytes)) {
        record->bytes = flushed->bytes;
        if (record->hashed()) record->hash = flushed->hash;
    }
    if (chunk_file_layer().write_record(record_path, *record)) {
        watcher->recorded(partial, *record);
    } else {
        ::unlink(record_path.c_str());
        watcher->unrecorded(partial);
    }
    return record->acked - record->bytes >= flush_batch_bytes;
}

} // namespace tessaly::p2p
