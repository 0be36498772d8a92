// The resume protocol: POST /p2p/media-resume, where a sender asks before the first chunk of a file whether
// this node holds a partial file of it from an earlier, interrupted delivery; and POST /p2p/media-abort,
// where a sender ends a transfer it will not finish.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "models/clock.hpp"
#include "models/input.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partial_index.hpp"
#include "p2p/partial_state.hpp"
#include "p2p/partials.hpp"
#include "p2p/wire.hpp"
#include "util/blocking.hpp"
#include "util/decimal.hpp"
#include "util/rate_limit.hpp"
#include "util/text.hpp"

namespace tessaly::p2p {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* bad_total_message = "Неверный X-Total-Size: нужен размер файла в байтах";
constexpr const char* bad_id_message = "Неверный X-Transfer-Id: после очистки он стал бы другим";
constexpr const char* other_total_message = "У незавершённого файла этой передачи другой размер: ";
constexpr const char* being_written_message = "Этот незавершённый файл сейчас записывается";
constexpr const char* missing_id_message = "Нужен X-Transfer-Id: какую передачу прервать";
constexpr const char* sender_ended_message =
    "Отправитель отменил передачу или она у него не удалась; принятая часть сохранена для продолжения";
constexpr const char* too_many_questions_message =
    "Слишком много вопросов о незавершённых файлах с этого адреса: не больше {} за {} с";
// Questions one address may ask per window: a sender asks once per file, a flood is refused.
constexpr std::size_t max_questions_per_address = 100;
constexpr std::uint64_t questions_window_secs = 10;
constexpr std::size_t questions_followed_addresses = 4096;
// The questions' own thread, for the few files an answer looks at: a flood of questions never waits behind
// chunk writes on the blocking pool, nor holds them up.
constexpr std::size_t question_threads = 1;

util::RateLimiter& question_rate() {
    static util::RateLimiter limiter(max_questions_per_address, questions_window_secs,
                                     questions_followed_addresses);
    return limiter;
}

asio::thread_pool& question_pool() {
    static auto* pool = new asio::thread_pool(question_threads); // never destroyed, as the blocking pool
    return *pool;
}

struct Candidate {
    std::string partial;
    PartialRecord record;
    fs::file_time_type modified;
    PartialUse use = PartialUse::free;
    bool consistent = false; // the file holds exactly the bytes the record covers, neither none nor all
    std::string digest;      // of those bytes, when consistent
};

struct Question {
    std::string key;
    std::string filename;
    std::uint64_t total = 0;
    std::optional<std::string> transfer_key; // only this transfer
};

// The resume records of this asker's partial files of this name whose partial file exists, each file
// settled against its record unless a chunk is writing into it or another's live transfer holds it. Newest
// first. The index names the asker's files (one lookup); only their records are read. Blocking.
std::vector<Candidate> find_candidates(const Question& question, const http::Request& asker,
                                       const std::string& sender, std::optional<std::uint64_t>& other_total) {
    const std::uint64_t now = models::unix_now();
    std::vector<Candidate> found;
    for (const auto& [indexed, _] : partial_index().records_of(question.key, question.filename)) {
        auto record = load_partial_record(record_path_for(indexed));
        if (!record || record->sender_key != question.key || record->filename != question.filename) continue;
        if (question.transfer_key && record->transfer_key != *question.transfer_key) continue;
        // the record must be the one of the partial file its transfer writes
        const std::string partial =
            partial_path_for(models::sanitize_filename(record->transfer_key), record->filename);
        if (partial != indexed) continue;
        if (record->total != question.total) {
            if (question.transfer_key) other_total = record->total;
            continue;
        }
        struct stat info {};
        if (::stat(partial.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        std::error_code time_error;
        const auto modified = fs::last_write_time(partial, time_error);
        if (time_error) continue;
        Candidate candidate{partial, std::move(*record), modified};
        const Owner owner = Owner::of(asker, sender, candidate.record.transfer_key);
        candidate.use = partials().use(partial, owner, now);
        if (candidate.use == PartialUse::delivering) {
            // The asker's own transfer wrote this file and its record between two chunks, and goes on: there
            // is nothing to settle, and holding the file for it would refuse that transfer's next chunk.
            // The digest is read from the file without being kept: only the transfer's own chunks write its
            // record now.
            const std::uint64_t held = std::max(candidate.record.acked, candidate.record.bytes);
            candidate.consistent =
                static_cast<std::uint64_t>(info.st_size) == held && held > 0 && held < candidate.record.total;
            if (candidate.consistent) {
                auto digest = offer_digest(partial, candidate.record, held);
                candidate.consistent = digest.has_value();
                if (digest) candidate.digest = std::move(*digest);
            }
            candidate.record.bytes = held;
            candidate.use = PartialUse::free;
            found.push_back(std::move(candidate));
            continue;
        }
        if (candidate.use == PartialUse::free && partials().hold_for_settling(partial)) {
            auto settled = settle_partial(partial);
            candidate.consistent = settled && settled->bytes > 0 && settled->bytes < settled->total;
            // the digest is read here, while the file is held, and kept in its record for the next question
            if (candidate.consistent) {
                auto digest = keep_offer_digest(partial, *settled);
                candidate.consistent = digest.has_value();
                if (digest) candidate.digest = std::move(*digest);
            }
            partials().end_settling(partial);
            if (settled) candidate.record = std::move(*settled);
        } else if (candidate.use == PartialUse::free) {
            // taken between the two looks: settled by someone else for a moment, or a chunk got there first
            candidate.use = partials().use(partial, owner, now) == PartialUse::settling ? PartialUse::settling
                                                                                        : PartialUse::writing;
        }
        found.push_back(std::move(candidate));
    }
    std::ranges::sort(found, [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    return found;
}

// The senders the chunks take: in the strict mode only one with a verified certificate.
bool refused_sender(models::AppState& state, const http::Request& request) {
    if (request.client_fingerprint.empty()) return state.trusted_only;
    const auto known = state.note_client_certificate(request.client_fingerprint);
    return state.trusted_only && !known.verified;
}

} // namespace

asio::awaitable<http::Response> p2p_media_resume(models::AppState& state, const http::Request& request) {
    if (refused_sender(state, request)) co_return http::empty(403);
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
    if (!question_rate().allow(request.remote_address, models::unix_now()))
        co_return http::text(
            429, util::fill(too_many_questions_message, max_questions_per_address, questions_window_secs));
    const std::string sender = chunk_sender(request);
    question.key = sender_key(request, sender);

    std::optional<std::uint64_t> other_total;
    auto find_job = [&question, &request, &sender, &other_total, &state] {
        other_total.reset();
        partial_index().ensure_loaded(media_folder, models::unix_now(),
                                      [&](const std::string& key) { return stranger_key(state, key); });
        return find_candidates(question, request, sender, other_total);
    };
    // a file being settled (by another question, or the flush after an abort) is looked at again once it is
    const auto settling = [](const Candidate& candidate) { return candidate.use == PartialUse::settling; };
    std::vector<Candidate> candidates;
    std::chrono::milliseconds waited{0};
    while (true) {
        auto job = find_job; // named: g++ 12 and temporaries across co_await
        candidates = co_await util::run_blocking_on(question_pool(), std::move(job));
        if (!std::ranges::any_of(candidates, settling)) break;
        const bool paused = co_await pause_for_settling(waited); // not behind &&: see media.cpp's claim
        if (!paused) break;
    }

    for (const auto& candidate : candidates) {
        if (candidate.use == PartialUse::writing || candidate.use == PartialUse::settling)
            co_return http::text(409, being_written_message);
        if (candidate.use == PartialUse::held_by_other || !candidate.consistent) continue;
        partials().offer(candidate.partial, candidate.record.bytes);
        co_return http::json(nlohmann::json{{"found", true},
                                            {"transfer_id", candidate.record.transfer_key},
                                            {"bytes_held", candidate.record.bytes},
                                            {"sha256", candidate.digest}});
    }
    if (other_total) co_return http::text(409, other_total_message + std::to_string(*other_total));
    co_return http::json(nlohmann::json{{"found", false}});
}

void forget_receiver_rates() {
    question_rate().clear();
    forget_completed_rates();
}

asio::awaitable<http::Response> p2p_media_abort(models::AppState& state, const http::Request& request) {
    if (refused_sender(state, request)) co_return http::empty(403);
    const auto id = http::readable_header(request, transfer_id_header);
    if (!id || id->empty()) co_return http::text(400, missing_id_message);
    // only the owner of the transfer may end it: the key its chunks claimed the file with
    const auto ended = partials().end_transfer(Owner::of(request, chunk_sender(request), std::string(*id)));
    if (!ended) co_return http::empty(404);
    // what it acknowledged reaches the disk now, so that a resume after a power loss loses nothing of it
    auto flush_job = [partial = ended->partial] {
        if (partials().hold_for_settling(partial)) {
            make_durable(partial, false); // the question that follows reads the digest
            partials().end_settling(partial);
        }
    };
    co_await util::run_blocking(std::move(flush_job));
    if (auto record = state.transfer(ended->record_id)) {
        record->done = false;
        record->error = sender_ended_message;
        record->updated_at = models::unix_now();
        end_incoming_record(state, co_await asio::this_coro::executor, std::move(*record));
    }
    co_return http::empty(204);
}

} // namespace tessaly::p2p
