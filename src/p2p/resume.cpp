// POST /p2p/media-resume: a sender asks, before the first chunk of a file, whether this node holds a partial
// file of it from an earlier, interrupted delivery; and the life of partial files: one left untouched for
// partial_file_lifetime_secs is removed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "models/clock.hpp"
#include "models/detached.hpp"
#include "models/input.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partial_state.hpp"
#include "p2p/wire.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace tessaly::p2p {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr auto partial_sweep_period = std::chrono::hours(1);
constexpr const char* bad_total_message = "Неверный X-Total-Size: нужен размер файла в байтах";
constexpr const char* bad_id_message = "Неверный X-Transfer-Id: после очистки он стал бы другим";
constexpr const char* other_total_message = "У незавершённого файла этой передачи другой размер: ";
constexpr const char* being_written_message = "Этот незавершённый файл сейчас записывается";
constexpr const char* stale_partial_log = "Удалён незавершённый файл '{}': ни один чанк не приходил {} дн.";
// Records were once written beside under this suffix and renamed into place; a node stopped between the two
// left one behind, which is never an answer and goes with its partial file.
constexpr const char* record_suffix_new = ".new";

// The latest offer per partial file; a few at most are ever waiting for their first chunk.
class ResumeOffers {
  public:
    static constexpr std::size_t max_offers = 256;
    void offer(const std::string& partial, std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        if (offers_.size() >= max_offers) offers_.clear();
        offers_[partial] = bytes;
    }
    std::optional<std::uint64_t> take(const std::string& partial, std::uint64_t offset) {
        std::lock_guard lock(mutex_);
        const auto found = offers_.find(partial);
        if (found == offers_.end() || found->second != offset) return std::nullopt;
        offers_.erase(found);
        return offset;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> offers_;
};

ResumeOffers& resume_offers() {
    static ResumeOffers offers;
    return offers;
}

struct Candidate {
    std::string partial;
    PartialRecord record;
    fs::file_time_type modified;
    bool consistent = false; // the file holds exactly the bytes the record covers
};

struct Question {
    std::string key;
    std::string filename;
    std::uint64_t total = 0;
    std::optional<std::string> transfer_key; // only this transfer
};

// The resume records of this asker's partial files of this name whose partial file exists (a chunk may be
// writing into it). Newest first. Blocking.
std::vector<Candidate> find_candidates(const Question& question, std::optional<std::uint64_t>& other_total) {
    std::vector<Candidate> found;
    std::error_code error;
    for (fs::directory_iterator it(media_folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(partial_record_prefix) || name.ends_with(record_suffix_new)) continue;
        auto record = load_partial_record(it->path().string());
        if (!record || record->sender_key != question.key || record->filename != question.filename) continue;
        if (question.transfer_key && record->transfer_key != *question.transfer_key) continue;
        // the record must be the one of the partial file its transfer writes
        const std::string id = models::sanitize_filename(record->transfer_key);
        const std::string partial =
            (fs::path(media_folder) / (partial_file_prefix + id + "_" + record->filename)).string();
        if (record_path_for(partial) != it->path().string()) continue;
        if (record->total != question.total) {
            if (question.transfer_key) other_total = record->total;
            continue;
        }
        struct stat info {};
        if (::stat(partial.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto held = static_cast<std::uint64_t>(info.st_size);
        const bool consistent = held == record->bytes && held > 0 && held < record->total;
        std::error_code time_error;
        const auto modified = fs::last_write_time(partial, time_error);
        if (time_error) continue;
        found.push_back(Candidate{partial, std::move(*record), modified, consistent});
    }
    std::ranges::sort(found, [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    return found;
}

} // namespace

asio::awaitable<http::Response> p2p_media_resume(models::AppState& state, const http::Request& request) {
    // in the strict mode only a sender with a verified certificate is answered, as with the chunks
    if (!request.client_fingerprint.empty()) {
        const auto known = state.note_client_certificate(request.client_fingerprint);
        if (state.trusted_only && !known.verified) co_return http::empty(403);
    } else if (state.trusted_only) {
        co_return http::empty(403);
    }
    Question question;
    const auto total =
        http::readable_header(request, total_size_header).and_then(util::parse_decimal<std::uint64_t>);
    if (!total) co_return http::text(400, bad_total_message);
    question.total = *total;
    question.filename = chunk_filename(request);
    if (const auto id = http::readable_header(request, transfer_id_header)) {
        // chunks of an id that cleans to something else would write another partial file than this one
        if (id->empty() || models::sanitize_filename(*id) != *id) co_return http::text(400, bad_id_message);
        if (auto refusal = long_transfer_id_refusal(*id)) co_return std::move(*refusal);
        question.transfer_key = std::string(*id);
    }
    const std::string sender = chunk_sender(request);
    question.key = sender_key(request, sender);

    std::optional<std::uint64_t> other_total;
    auto find_job = [&question, &other_total] { return find_candidates(question, other_total); };
    const auto candidates = co_await util::run_blocking(std::move(find_job));

    const std::uint64_t now = models::unix_now();
    for (const auto& candidate : candidates) {
        const auto use = partial_use(candidate.partial, request, sender, candidate.record.transfer_key, now);
        if (use == PartialUse::writing) co_return http::text(409, being_written_message);
        if (use == PartialUse::held_by_other || !candidate.consistent) continue;
        resume_offers().offer(candidate.partial, candidate.record.bytes);
        co_return http::json(nlohmann::json{{"found", true},
                                            {"transfer_id", candidate.record.transfer_key},
                                            {"bytes_held", candidate.record.bytes},
                                            {"sha256", candidate.record.hash.hex_digest()}});
    }
    if (other_total) co_return http::text(409, other_total_message + std::to_string(*other_total));
    co_return http::json(nlohmann::json{{"found", false}});
}

std::optional<std::uint64_t> take_resume_offer(const std::string& partial, std::uint64_t offset) {
    return resume_offers().take(partial, offset);
}

std::size_t remove_stale_partial_files(models::AppState& state, std::uint64_t now) {
    const http::Request nobody;
    std::size_t removed = 0;
    std::error_code error;
    std::vector<fs::path> partials;
    std::vector<fs::path> records;
    for (fs::directory_iterator it(media_folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(partial_file_prefix)) partials.push_back(it->path());
        if (name.starts_with(partial_record_prefix)) records.push_back(it->path());
    }
    for (const auto& path : partials) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto touched = static_cast<std::uint64_t>(std::max<time_t>(info.st_mtime, 0));
        if (touched > now || now - touched < partial_file_lifetime_secs) continue;
        // a transfer that holds it (asked as nobody) keeps it, whatever its age on disk
        if (partial_use(path.string(), nobody, "", "", now) != PartialUse::free) continue;
        if (::unlink(path.c_str()) != 0) continue;
        ::unlink(record_path_for(path.string()).c_str());
        ++removed;
        state.add_log(util::fill(stale_partial_log, path.filename().string(), (now - touched) / 86400));
    }
    // records whose partial file is gone (finished elsewhere, removed by hand) are only bookkeeping
    for (const auto& path : records) {
        std::string name = path.filename().string();
        if (name.ends_with(record_suffix_new))
            name.resize(name.size() - std::string_view(record_suffix_new).size());
        const auto partial =
            path.parent_path() /
            (partial_file_prefix + name.substr(std::string_view(partial_record_prefix).size()));
        std::error_code exists_error;
        if (!fs::exists(partial, exists_error) && !exists_error) ::unlink(path.c_str());
    }
    return removed;
}

namespace {

asio::awaitable<void> sweep_partial_files(std::weak_ptr<models::AppState> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            auto state = weak.lock();
            if (!state) co_return;
            auto job = [&state] { return remove_stale_partial_files(*state, models::unix_now()); };
            co_await util::run_blocking(std::move(job));
        }
        timer.expires_after(partial_sweep_period);
        const auto [error] = co_await timer.async_wait(util::use_tuple);
        if (error) co_return;
    }
}

} // namespace

void start_partial_file_sweep(const asio::any_io_executor& executor,
                              std::shared_ptr<models::AppState> state) {
    auto sweep = sweep_partial_files(state);
    asio::co_spawn(executor, std::move(sweep), models::log_escaped("очистка незавершённых файлов", state));
}

} // namespace tessaly::p2p
