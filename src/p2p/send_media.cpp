// The sending half of the file protocol. A delivery first asks the peer whether it holds the start of this
// file from an interrupted delivery (the resume question); if the digest of those bytes matches the source's,
// it goes on from there, else it starts afresh. The source streams through a bounded window: each chunk goes
// to the peer as soon as its bytes have been read, while the next ones are read.
#include "p2p/send_media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "http/message.hpp"
#include "models/clock.hpp"
#include "models/detached.hpp"
#include "models/input.hpp"
#include "models/timings.hpp"
#include "p2p/failure_text.hpp"
#include "p2p/peer_calls.hpp"
#include "p2p/wire.hpp"
#include "tls/https_client.hpp"
#include "util/ascii.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace asio = boost::asio;

namespace tessaly::p2p {
namespace {

constexpr const char* media_network_failure = "Ошибка сети при передаче файла: ";
constexpr const char* media_cancelled = "Отправка файла отменена";
constexpr const char* media_resumed_log = "Доставка '{}' на '{}' возобновлена с {} байт из {}";
constexpr const char* media_delivered_log = "Медиафайл '{}' ({} байт) успешно доставлен на '{}'";
constexpr const char* media_spool_failure = "Не удалось сохранить начало файла для доставки заново: ";
constexpr const char* source_broken_text = "the source ended before its length";
constexpr const char* link_lost_log = "Связь с '{}' потеряна при доставке '{}' ({}), повтор через {} с";
constexpr const char* link_back_log = "Связь с '{}' восстановлена, доставка '{}' продолжается с {} байт";
constexpr const char* link_lost_notice = "Связь потеряна, повтор через {} с…";
constexpr const char* media_lost_by_peer =
    "Получатель хранит {} байт, а доставка может продолжить только с {}: отправьте файл заново";
constexpr unsigned not_found_status = 404;
constexpr unsigned cancelled_status = 409;
constexpr unsigned network_failure_status = 502;
constexpr unsigned source_broken_status = 400;
constexpr unsigned local_failure_status = 500;
// The source's start is read in pieces of this size while it is checked against the peer's partial file.
constexpr std::size_t prefix_piece_size = 512 * 1024;
constexpr std::size_t sha256_hex_length = 64;
// The answer to the question is one small object (an id of at most 64 bytes, a count, a digest): anything
// longer is no answer, and is not read further.
constexpr std::size_t max_resume_answer_bytes = 512;
// A peer answers 409 while a chunk of that partial file is still being written: after a broken link, the
// old chunk's connection lingers at the peer until its stall limit. The question is asked again meanwhile,
// up to a little beyond that limit (models/timings.hpp), rather than sending the whole file again.
using models::busy_retry_interval;
using models::max_busy_retries;
// A pause before a retry ends early when the delivery is cancelled: the cancel is looked at this often.
constexpr std::chrono::milliseconds cancel_look_interval{200};
// The abort never holds up the delivery's answer longer than this.
constexpr std::chrono::seconds abort_wait{2};

constexpr std::size_t small_file_limit = 1'048'576;   // 1 MiB
constexpr std::size_t medium_file_limit = 15'728'640; // 15 MiB
// A file below this goes on the pinned client's kept connections, request by request, as texts do: a
// folder of hundreds of small files then costs no handshake each, which the peer's ration of handshakes per
// address would refuse. A larger one keeps a connection of its own for its chunks.
constexpr std::uint64_t pooled_file_limit = small_file_limit;
constexpr std::size_t small_chunk = 32'768;
constexpr std::size_t medium_chunk = 131'072;
constexpr std::size_t large_chunk = 524'288;
// Chunks read from the source ahead of the one being delivered: reading and delivering overlap, and memory
// holds at most this many chunks (2 MiB of 512 KiB chunks) whatever the file's size.
constexpr std::size_t chunks_ahead = 4;
// Chunks that may await their answers at once towards a peer that reads pipelined requests: the next one is
// on the wire while the one before is being answered, which hides the round trip whenever a chunk takes
// longer to send than the round trip lasts (512 KiB at 50 MB/s: 10 ms, against 2-10 ms on Wi-Fi).
constexpr std::size_t max_chunks_in_flight = 2;

// The source read into chunks while earlier chunks are delivered. Both sides run on the handler's executor;
// each sleeps on its own timer, which the other cancels to wake it.
class ChunkWindow {
  public:
    ChunkWindow(const asio::any_io_executor& executor, http::BodySource& source, std::uint64_t total,
                std::size_t chunk_size)
        : source_(source), total_(total), chunk_size_(chunk_size), reader_wake_(executor),
          sender_wake_(executor) {}

    // Reads the source chunk by chunk, never more than chunks_ahead ahead of the sender.
    asio::awaitable<void> read_all() {
        std::uint64_t offset = 0;
        do {
            while (ready_.size() >= chunks_ahead && !stopped_)
                co_await sleep(reader_wake_);
            if (stopped_) co_return;
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, total_ - offset));
            // a delivered chunk's buffer is used again: a fresh one of this size would be mapped anew
            std::string chunk;
            if (!spare_.empty()) {
                chunk = std::move(spare_.back());
                spare_.pop_back();
            }
            chunk.resize(size);
            // the source's bytes go straight into the chunk
            std::size_t filled = 0;
            while (filled < size) {
                auto got = co_await source_.read_into(chunk.data() + filled, size - filled);
                if (!got || *got == 0 || stopped_) {
                    // the source failed, or ended before its length
                    broken_ = !stopped_;
                    sender_wake_.cancel();
                    co_return;
                }
                filled += *got;
            }
            ready_.push_back(std::move(chunk));
            sender_wake_.cancel();
            offset += size;
        } while (offset < total_);
    }

    // The next chunk in order; nullopt when the source broke off before it.
    asio::awaitable<std::optional<std::string>> next() {
        while (ready_.empty() && !broken_)
            co_await sleep(sender_wake_);
        if (ready_.empty()) co_return std::nullopt;
        std::string chunk = std::move(ready_.front());
        ready_.pop_front();
        reader_wake_.cancel();
        co_return std::optional<std::string>(std::move(chunk));
    }

    // A chunk can be taken without waiting for the source.
    bool has_ready() const { return !ready_.empty(); }

    // The source broke off before its end: the file can no longer be completed.
    bool broken() const { return broken_; }

    // A chunk that has been delivered: its buffer takes a later chunk.
    void recycle(std::string chunk) {
        if (spare_.size() < chunks_ahead) spare_.push_back(std::move(chunk));
    }

    // The delivery ended (done or failed): the reader stops at its next step.
    void stop() {
        stopped_ = true;
        ready_.clear();
        reader_wake_.cancel();
    }

  private:
    static asio::awaitable<void> sleep(asio::steady_timer& timer) {
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(util::use_tuple);
    }

    http::BodySource& source_;
    const std::uint64_t total_;
    const std::size_t chunk_size_;
    std::deque<std::string> ready_;
    std::vector<std::string> spare_;
    bool stopped_ = false;
    bool broken_ = false;
    asio::steady_timer reader_wake_;
    asio::steady_timer sender_wake_;
};

// A partial file of this upload that the peer holds from an earlier delivery, as it answered.
struct HeldPartial {
    std::string transfer_id;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// How many chunks the peer takes unanswered, as its answer to a chunk says (chunks_in_flight_header), within
// this node's own bound; one when it says nothing usable, as a node of the original protocol.
std::size_t chunks_in_flight(const tls::ClientResponse& answer) {
    for (const auto& [name, value] : answer.headers) {
        if (!util::iequals(name, chunks_in_flight_header)) continue;
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (value.empty() || value.size() > 4 || !std::all_of(value.begin(), value.end(), digit)) return 1;
        return std::clamp<std::size_t>(std::stoul(value), 1, max_chunks_in_flight);
    }
    return 1;
}

// Reads the peer's answer about its partial file; anything but a well-formed "found" is none.
std::optional<HeldPartial> read_held_partial(const tls::ClientResponse& answer, std::uint64_t total) {
    if (answer.status != 200) return std::nullopt;
    const auto parsed = util::parse_json_strict(answer.body);
    if (!parsed) return std::nullopt;
    const auto& document = *parsed;
    if (!document.is_object() || document.value("found", nlohmann::json()) != true) return std::nullopt;
    const auto id = document.find("transfer_id");
    const auto bytes = document.find("bytes_held");
    const auto digest = document.find("sha256");
    if (id == document.end() || !id->is_string() || bytes == document.end() || !bytes->is_number_unsigned() ||
        digest == document.end() || !digest->is_string())
        return std::nullopt;
    HeldPartial held{id->get<std::string>(), bytes->get<std::uint64_t>(), digest->get<std::string>()};
    // an id that cleans to another would make the peer write another file than the one it offered
    if (held.transfer_id.empty() || models::sanitize_filename(held.transfer_id) != held.transfer_id)
        return std::nullopt;
    if (held.bytes == 0 || held.bytes >= total) return std::nullopt;
    if (held.sha256.size() != sha256_hex_length || !util::is_lower_hex(held.sha256)) return std::nullopt;
    return held;
}

// The start of the source, kept on disk (an unnamed file) while it is checked, so that a delivery afresh
// can still send it when the peer's partial file turns out to be another file's.
struct Spool {
    int fd = -1;
    std::string failure; // why the start could not be kept
    Spool() = default;
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool() {
        if (fd >= 0) ::close(fd);
    }
};

int open_spool() {
    int fd = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
    char name[] = ".send_spool_XXXXXX";
    fd = ::mkostemp(name, O_CLOEXEC);
    if (fd >= 0) ::unlink(name);
    return fd;
}

struct PrefixCheck {
    bool broken = false; // the source ended before the prefix
    bool matches = false;
};

// Reads the first `bytes` of the source, hashing them and keeping them in the spool.
asio::awaitable<PrefixCheck> check_prefix(http::BodySource& source, std::uint64_t bytes,
                                          const std::string& digest, Spool& spool) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) co_return PrefixCheck{};
    auto open_job = [] { return open_spool(); };
    spool.fd = co_await util::run_blocking(std::move(open_job));
    if (spool.fd < 0) spool.failure = std::system_category().message(errno);
    std::uint64_t read = 0;
    while (read < bytes) {
        auto piece = co_await source.read(
            static_cast<std::size_t>(std::min<std::uint64_t>(prefix_piece_size, bytes - read)));
        if (!piece || piece->empty()) co_return PrefixCheck{true, false};
        auto job = [ctx = hash.get(), data = *piece, fd = spool.fd, at = read]() -> int {
            EVP_DigestUpdate(ctx, data.data(), data.size());
            if (fd < 0) return 0;
            for (std::string_view left = data; !left.empty();) {
                const auto written = ::pwrite(fd, left.data(), left.size(),
                                              static_cast<off_t>(at + (data.size() - left.size())));
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) return written < 0 ? errno : EIO;
                left.remove_prefix(static_cast<std::size_t>(written));
            }
            return 0;
        };
        if (const int code = co_await util::run_blocking(std::move(job));
            code != 0 && spool.failure.empty()) {
            spool.failure = std::system_category().message(code);
            ::close(spool.fd);
            spool.fd = -1;
        }
        read += piece->size();
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(hash.get(), out, &length) != 1) co_return PrefixCheck{};
    const std::string text = util::to_hex(std::string_view(reinterpret_cast<const char*>(out), length));
    co_return PrefixCheck{false, text == digest};
}

// The source again from its start: the spooled bytes, then the rest as it arrives.
class SpoolThenRest final : public http::BodySource {
  public:
    SpoolThenRest(int fd, std::uint64_t size, std::shared_ptr<http::BodySource> rest)
        : fd_(fd), size_(size), rest_(std::move(rest)) {}
    asio::awaitable<std::expected<std::string_view, http::BodyBroken>> read(std::size_t max) override {
        if (position_ >= size_) co_return co_await rest_->read(max);
        buffer_.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>({max, size_ - position_, prefix_piece_size})));
        auto job = [fd = fd_, data = buffer_.data(), size = buffer_.size(), at = position_]() -> ssize_t {
            for (;;) {
                const auto got = ::pread(fd, data, size, static_cast<off_t>(at));
                if (got >= 0 || errno != EINTR) return got;
            }
        };
        const auto got = co_await util::run_blocking(std::move(job));
        if (got <= 0) co_return std::unexpected(http::BodyBroken{media_spool_failure + std::string("read")});
        position_ += static_cast<std::uint64_t>(got);
        co_return std::string_view(buffer_.data(), static_cast<std::size_t>(got));
    }
    bool complete() const override { return position_ >= size_ && rest_->complete(); }

  private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::shared_ptr<http::BodySource> rest_;
    std::string buffer_;
};

std::string chunk_refusal(unsigned status) {
    std::string code = std::to_string(status);
    if (auto phrase = http::reason_phrase(status); !phrase.empty()) code += " " + std::string(phrase);
    return "Узел отклонил чанк (код " + code + ")";
}

} // namespace

std::size_t media_chunk_size(std::uint64_t total) {
    if (total < small_file_limit) return small_chunk;
    if (total < medium_file_limit) return medium_chunk;
    return large_chunk;
}

void RecordSink::resumed(std::uint64_t bytes) {
    record_.transferred_bytes = bytes;
    record_.percent = models::transfer_percent(bytes, record_.total_bytes);
    record_.resumed_from = bytes;
    record_.updated_at = models::unix_now();
    state_.upsert_transfer(record_);
}

void RecordSink::delivered(std::uint64_t bytes) {
    record_.transferred_bytes = bytes;
    record_.percent = models::transfer_percent(bytes, record_.total_bytes);
    record_.done = bytes >= record_.total_bytes;
    record_.notice.reset();
    record_.updated_at = models::unix_now();
    state_.upsert_transfer(record_);
}

void RecordSink::retrying(std::chrono::seconds pause) {
    record_.notice = util::fill(link_lost_notice, pause.count());
    record_.updated_at = models::unix_now();
    state_.upsert_transfer(record_);
}

namespace {

using Failure = std::unexpected<DeliveryFailure>;

Failure network_failure(const tls::ClientError& error) {
    return Failure(DeliveryFailure{DeliveryFailure::Kind::network, network_failure_status,
                                   media_network_failure + failure_text(error)});
}

DeliveryFailure cancelled_failure() {
    return DeliveryFailure{DeliveryFailure::Kind::cancelled, cancelled_status, media_cancelled};
}

// A failure of the link, which a later try may not meet: the peer was unreachable, refused the connection,
// did not answer in time, or the connection broke. A refusal by the peer, a certificate that fails the pin
// or an answer the client cannot read are not.
bool link_failure(const tls::ClientError& error) {
    switch (error.kind) {
    case tls::ErrorKind::unreachable:
    case tls::ErrorKind::refused:
    case tls::ErrorKind::timed_out:
    case tls::ErrorKind::tls:
    case tls::ErrorKind::connection_lost:
        return true;
    default:
        return false;
    }
}

// What the question found: a partial file, nothing (any answer but a usable one), or no answer at all.
struct Asked {
    std::optional<HeldPartial> held;
    std::optional<tls::ClientError> failed;
    unsigned status = 0; // of the answer, when there was one (an older node answers 404)
};

// The headers every request of one delivery carries.
struct DeliveryHeaders {
    std::string sender;
    std::string total;
};

asio::awaitable<Asked> ask_held_partial(models::AppState& state, tls::Delivery& delivery,
                                        const OutgoingMedia& media, const DeliveryHeaders& headers,
                                        const std::string& transfer_id = {}) {
    // the peer's addresses in order, as for the chunks
    DeliveryRoute route(media.peer_fingerprint, media.addresses, media.port, media_resume_path);
    tls::ClientRequest question;
    question.method = "POST";
    question.max_answer_bytes = max_resume_answer_bytes;
    question.headers = {{sender_header, headers.sender},
                        {filename_header, media.filename},
                        {total_size_header, headers.total}};
    if (!transfer_id.empty()) question.headers.emplace_back(transfer_id_header, transfer_id);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 0;; ++attempt) {
        tls::ClientRequest asking = question; // named: g++ 12 and temporaries inside co_await
        auto answer = co_await route.send(state, delivery, std::move(asking));
        if (!answer) co_return Asked{std::nullopt, std::move(answer.error()), 0};
        if (answer->status != 409 || attempt >= max_busy_retries)
            co_return Asked{read_held_partial(*answer, media.total), std::nullopt, answer->status};
        pause.expires_after(busy_retry_interval);
        co_await pause.async_wait(util::use_tuple);
    }
}

// Sleeps for `pause`, looking between slices whether to give up (`stop`); false when it said so.
template <class Stop> asio::awaitable<bool> wait_unless(std::chrono::milliseconds pause, Stop stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (stop()) co_return false;
        timer.expires_at(std::min(until, std::chrono::steady_clock::now() + cancel_look_interval));
        co_await timer.async_wait(util::use_tuple);
    }
    co_return !stop();
}

// The abort: the receiver ends its record of the transfer at once instead of after its idle limit. Sent on
// the delivery's own connection (its client certificate names the owner), in a task of its own, waited for
// at most abort_wait; any answer is as good as none.
asio::awaitable<void> tell_abort(models::AppState& state, tls::Delivery delivery, const OutgoingMedia& media,
                                 const DeliveryHeaders& headers, const std::string& transfer_id,
                                 DeliveryRoute route) {
    struct Call {
        explicit Call(const asio::any_io_executor& executor) : finished(executor) {}
        asio::steady_timer finished;
        bool done = false;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto call = std::make_shared<Call>(executor);
    tls::ClientRequest request;
    request.method = "POST";
    request.max_answer_bytes = max_resume_answer_bytes;
    request.headers = {{sender_header, headers.sender},
                       {filename_header, media.filename},
                       {transfer_id_header, transfer_id},
                       {total_size_header, headers.total}};
    auto send = [](std::shared_ptr<Call> call, models::AppState& state, tls::Delivery delivery,
                   DeliveryRoute route, tls::ClientRequest request) -> asio::awaitable<void> {
        auto answer = co_await route.send(state, delivery, std::move(request));
        (void)answer; // 204, or an older node's 404: nothing to do either way
        call->done = true;
        call->finished.cancel();
    };
    asio::co_spawn(executor, send(call, state, std::move(delivery), std::move(route), std::move(request)),
                   models::log_escaped("the abort of a delivery"));
    if (!call->done) {
        call->finished.expires_after(abort_wait);
        co_await call->finished.async_wait(util::use_tuple);
    }
}

// The ids in SendingTransfer, each with who holds it: one delivery at a time, and a few at most.
struct SendingIds {
    std::mutex mutex;
    std::multimap<std::pair<std::string, std::string>, const SendingTransfer*> held;
};

SendingIds& sending_ids() {
    static SendingIds ids;
    return ids;
}

// Under the ids' mutex.
void drop_holder(SendingIds& ids, const std::pair<std::string, std::string>& key,
                 const SendingTransfer* self) {
    auto [first, last] = ids.held.equal_range(key);
    const auto held = std::find_if(first, last, [self](const auto& entry) { return entry.second == self; });
    if (held != last) ids.held.erase(held);
}

// One delivery's run: the question, then the chunks, asking again when the link drops.
class MediaSender {
  public:
    MediaSender(models::AppState& state, const PeerClients& clients, const OutgoingMedia& media,
                DeliverySink& sink, const RetryPauses& pauses)
        : state_(state), media_(media), sink_(sink),
          pauses_(pauses), headers_{models::percent_encode_name(state.device_name),
                                    std::to_string(media.total)},
          delivery_(clients.pinned, media.total < pooled_file_limit ? tls::Delivery::Reuse::pooled_once
                                                                    : tls::Delivery::Reuse::own_connection),
          route_(media.peer_fingerprint, media.addresses, media.port, media_path),
          chunk_transfer_id_(media.transfer_id), sending_(media.peer_fingerprint, media.transfer_id) {}

    asio::awaitable<std::expected<void, DeliveryFailure>> run(std::shared_ptr<http::BodySource> source) {
        auto result = co_await deliver(std::move(source));
        if (!result && told_peer_) {
            // the peer holds part of it: it ends the transfer on its side now (its partial file stays)
            DeliveryRoute route(media_.peer_fingerprint, media_.addresses, media_.port, media_abort_path);
            co_await tell_abort(state_, std::move(delivery_), media_, headers_, chunk_transfer_id_,
                                std::move(route));
        }
        co_return result;
    }

  private:
    asio::awaitable<std::expected<void, DeliveryFailure>> deliver(std::shared_ptr<http::BodySource> source) {
        // Before the first chunk: does the peer hold the start of this file from an interrupted delivery?
        std::uint64_t start = 0;
        Spool spool;
        Asked asked = co_await ask_held_partial(state_, delivery_, media_, headers_);
        if (asked.failed && asked.failed->kind == tls::ErrorKind::timed_out)
            co_return network_failure(*asked.failed);
        peer_asks_ = asked.status != not_found_status;
        peer_answered_ = !asked.failed;
        // another upload of this file is still sending that partial file: this one starts its own
        if (asked.held &&
            SendingTransfer::sent_by_another(media_.peer_fingerprint, asked.held->transfer_id, &sending_))
            asked.held.reset();
        if (auto& held = asked.held) {
            const auto check = co_await check_prefix(*source, held->bytes, held->sha256, spool);
            if (check.broken)
                co_return Failure(DeliveryFailure{DeliveryFailure::Kind::source_broken, source_broken_status,
                                                  source_broken_text});
            if (check.matches) {
                chunk_transfer_id_ = held->transfer_id;
                sending_.rename(chunk_transfer_id_);
                start = held->bytes;
                told_peer_ = true;
                sink_.resumed(start);
                state_.add_log(util::fill(media_resumed_log, media_.display_name, media_.peer_name, start,
                                          media_.total));
            } else if (spool.fd < 0) {
                co_return Failure(DeliveryFailure{DeliveryFailure::Kind::local, local_failure_status,
                                                  media_spool_failure + spool.failure});
            } else {
                // another file of that name and size: afresh, and never into the peer's stale partial file
                source = std::make_shared<SpoolThenRest>(spool.fd, held->bytes, source);
                if (chunk_transfer_id_ == held->transfer_id) {
                    chunk_transfer_id_ += "_2";
                    sending_.rename(chunk_transfer_id_);
                }
            }
        }
        if (sink_.cancelled()) // while the source's start was being checked
            co_return Failure(cancelled_failure());
        ChunkWindow window(co_await asio::this_coro::executor, *source, media_.total - start,
                           media_chunk_size(media_.total));

        std::optional<DeliveryFailure> failure;
        auto delivering = deliver_chunks(window, start, failure);
        {
            using namespace asio::experimental::awaitable_operators;
            // named first: g++ 12 and temporaries inside co_await
            auto reading = window.read_all();
            co_await (std::move(reading) && std::move(delivering));
        }
        if (failure) co_return Failure(std::move(*failure));
        state_.add_log(util::fill(media_delivered_log, media_.display_name, media_.total, media_.peer_name));
        co_return std::expected<void, DeliveryFailure>{};
    }

    // A chunk of the file, from `offset` on: sent and awaiting its answer, or still to be sent.
    struct Piece {
        std::uint64_t offset = 0;
        std::string bytes;
        std::uint64_t end() const { return offset + bytes.size(); }
    };

    tls::ClientRequest chunk_request(const Piece& piece) const {
        tls::ClientRequest request;
        request.method = "POST";
        request.headers = {
            {sender_header, headers_.sender},         {filename_header, media_.filename},
            {transfer_id_header, chunk_transfer_id_}, {offset_header, std::to_string(piece.offset)},
            {total_size_header, headers_.total},      {content_type_header, media_.content_type}};
        if (!media_.folder.empty()) request.headers.emplace_back(folder_path_header, media_.folder);
        request.body = piece.bytes;
        return request;
    }

    // Delivers the chunks in order as they come; the first failure that is not the link's ends the delivery.
    // Every chunk sent is kept until the peer has acknowledged it, so that a dropped link costs nothing.
    // Towards a peer that reads pipelined requests (it says so on its answers), the next chunk is written
    // while the one before is being answered, at most in_flight_ unanswered; towards any other, one at a
    // time.
    asio::awaitable<void> deliver_chunks(ChunkWindow& window, std::uint64_t offset,
                                         std::optional<DeliveryFailure>& failure) {
        std::deque<Piece> sent;       // written, their answers awaited, oldest first
        std::deque<Piece> to_send;    // sent again first: what a dropped link left unacknowledged
        std::uint64_t taken = offset; // the end of what the window has given
        bool any_taken = false;       // an empty file is one empty chunk
        for (;;) {
            if (sink_.cancelled()) {
                failure = cancelled_failure();
                break;
            }
            const bool more = !to_send.empty() || taken < media_.total || !any_taken;
            // a chunk is written ahead only when it is at hand: the oldest answer is never left waiting
            const bool write_ahead = more && in_flight_ > 1 && sent.size() < in_flight_ && route_.passed() &&
                                     delivery_.can_write_ahead() && (!to_send.empty() || window.has_ready());
            if (!write_ahead && !sent.empty()) {
                auto answer = co_await delivery_.read_answer();
                if (!co_await take_answer(std::move(answer), sent, to_send, window, failure)) break;
                continue;
            }
            if (!more) break;
            if (to_send.empty()) {
                auto chunk = co_await window.next();
                if (!chunk) {
                    failure = DeliveryFailure{DeliveryFailure::Kind::source_broken, source_broken_status,
                                              source_broken_text};
                    break;
                }
                to_send.push_back(Piece{taken, std::move(*chunk)});
                taken = to_send.back().end();
                any_taken = true;
            }
            sent.push_back(std::move(to_send.front()));
            to_send.pop_front();
            tls::ClientRequest request = chunk_request(sent.back());
            told_peer_ = true;
            if (write_ahead) {
                route_.aim(request);
                auto written = co_await delivery_.write_ahead(std::move(request));
                if (!written &&
                    !co_await after_lost(std::move(written.error()), sent, to_send, window, failure))
                    break;
                continue;
            }
            // one at a time: the answer is read at once (and the connection made again if it must be)
            auto answer = co_await route_.send(state_, delivery_, std::move(request));
            if (!co_await take_answer(std::move(answer), sent, to_send, window, failure)) break;
        }
        window.stop();
    }

    // The oldest chunk sent was answered, or its answer failed to come. False when the delivery is over:
    // the last chunk acknowledged, or `failure` set.
    asio::awaitable<bool> take_answer(tls::ClientResult answer, std::deque<Piece>& sent,
                                      std::deque<Piece>& to_send, ChunkWindow& window,
                                      std::optional<DeliveryFailure>& failure) {
        if (!answer) co_return co_await after_lost(std::move(answer.error()), sent, to_send, window, failure);
        if (answer->status < 200 || answer->status > 299) {
            // the chunks behind it are not counted: the peer judges each against what it holds
            failure = DeliveryFailure{DeliveryFailure::Kind::refused, answer->status,
                                      chunk_refusal(answer->status) + with_peer_reason(answer->body)};
            co_return false;
        }
        peer_answered_ = true;
        in_flight_ = chunks_in_flight(*answer);
        Piece done = std::move(sent.front());
        sent.pop_front();
        const std::uint64_t end = done.end();
        window.recycle(std::move(done.bytes));
        sink_.delivered(end);
        co_return end < media_.total;
    }

    // A chunk's request or answer failed on the link: every chunk sent and not acknowledged is sent again
    // from what the peer holds, once it can be asked. False when the delivery is over (`failure` set).
    asio::awaitable<bool> after_lost(tls::ClientError error, std::deque<Piece>& sent,
                                     std::deque<Piece>& to_send, const ChunkWindow& window,
                                     std::optional<DeliveryFailure>& failure) {
        // only a peer met in this delivery is waited for: one never reached fails at once, as before
        if (!peer_answered_ || !peer_asks_ || !link_failure(error)) {
            if (is_no_answer(error)) state_.note_answer(media_.peer_fingerprint, false);
            failure = network_failure(error).error();
            co_return false;
        }
        while (!sent.empty()) {
            to_send.push_front(std::move(sent.back()));
            sent.pop_back();
        }
        auto held = co_await ask_after_link_loss(std::move(error), to_send.front().offset,
                                                 to_send.back().end(), window);
        if (!held) {
            failure = std::move(held.error());
            co_return false;
        }
        // go on from what the peer holds: the rest of the chunk it broke off in, or the next one
        while (!to_send.empty() && to_send.front().end() <= *held)
            to_send.pop_front();
        if (!to_send.empty() && to_send.front().offset < *held) {
            to_send.front().bytes.erase(0, static_cast<std::size_t>(*held - to_send.front().offset));
            to_send.front().offset = *held;
        }
        sink_.delivered(*held);
        co_return *held < media_.total;
    }

    // The link dropped while the chunk [offset, end) was on its way: waits, with growing pauses, and asks
    // the peer what it holds, until it answers or the time for retries has passed. The bytes to go on from,
    // which are within the chunk still held.
    asio::awaitable<std::expected<std::uint64_t, DeliveryFailure>>
    ask_after_link_loss(tls::ClientError error, std::uint64_t offset, std::uint64_t end,
                        const ChunkWindow& window) {
        const auto given_up_at = std::chrono::steady_clock::now() + pauses_.total;
        auto pause = pauses_.first;
        for (;;) {
            if (std::chrono::steady_clock::now() + pause > given_up_at) co_return network_failure(error);
            const auto shown = std::chrono::ceil<std::chrono::seconds>(pause);
            state_.add_log(util::fill(link_lost_log, media_.peer_name, media_.display_name, error.description,
                                      shown.count()));
            sink_.retrying(shown);
            // a source that broke off meanwhile (the page went away) leaves a file that cannot be completed
            const auto stop = [&] { return sink_.cancelled() || window.broken(); };
            if (!co_await wait_unless(pause, stop))
                co_return Failure(sink_.cancelled()
                                      ? cancelled_failure()
                                      : DeliveryFailure{DeliveryFailure::Kind::source_broken,
                                                        source_broken_status, source_broken_text});
            pause = std::min(pause * 2, pauses_.longest);

            // about this transfer only: another of this file (sent beside it) is no place to go on from
            Asked asked = co_await ask_held_partial(state_, delivery_, media_, headers_, chunk_transfer_id_);
            if (asked.failed) {
                if (!link_failure(*asked.failed)) co_return network_failure(*asked.failed);
                error = std::move(*asked.failed);
                continue;
            }
            // a peer that no longer knows the question cannot say where to go on from
            if (asked.status == not_found_status) co_return network_failure(error);
            std::uint64_t held = 0;
            if (asked.held && asked.held->transfer_id == chunk_transfer_id_) held = asked.held->bytes;
            // only what the window still holds can be sent again
            if (held < offset || held > end)
                co_return Failure(DeliveryFailure{DeliveryFailure::Kind::network, network_failure_status,
                                                  util::fill(media_lost_by_peer, held, offset)});
            state_.add_log(util::fill(link_back_log, media_.peer_name, media_.display_name, held));
            co_return held;
        }
    }

    models::AppState& state_;
    const OutgoingMedia& media_;
    DeliverySink& sink_;
    const RetryPauses pauses_;
    const DeliveryHeaders headers_;
    tls::Delivery delivery_;
    DeliveryRoute route_;
    std::string chunk_transfer_id_;
    SendingTransfer sending_;    // chunk_transfer_id_, as this node's deliveries see it
    bool peer_asks_ = true;      // the peer knows the question (an older node answers it 404)
    bool told_peer_ = false;     // a chunk went out, or the peer's partial file was taken up
    bool peer_answered_ = false; // the peer answered a request of this delivery
    std::size_t in_flight_ = 1; // chunks that may await their answers at once, as the peer's last answer said
};

} // namespace

SendingTransfer::SendingTransfer(std::string peer_fingerprint, std::string transfer_id)
    : peer_fingerprint_(std::move(peer_fingerprint)), transfer_id_(std::move(transfer_id)) {
    auto& ids = sending_ids();
    std::lock_guard lock(ids.mutex);
    ids.held.emplace(std::pair{peer_fingerprint_, transfer_id_}, this);
}

SendingTransfer::~SendingTransfer() {
    auto& ids = sending_ids();
    std::lock_guard lock(ids.mutex);
    drop_holder(ids, {peer_fingerprint_, transfer_id_}, this);
}

void SendingTransfer::rename(std::string transfer_id) {
    auto& ids = sending_ids();
    std::lock_guard lock(ids.mutex);
    drop_holder(ids, {peer_fingerprint_, transfer_id_}, this);
    transfer_id_ = std::move(transfer_id);
    ids.held.emplace(std::pair{peer_fingerprint_, transfer_id_}, this);
}

bool SendingTransfer::sent_by_another(const std::string& peer_fingerprint, const std::string& transfer_id,
                                      const SendingTransfer* self) {
    auto& ids = sending_ids();
    std::lock_guard lock(ids.mutex);
    auto [first, last] = ids.held.equal_range({peer_fingerprint, transfer_id});
    return std::any_of(first, last, [self](const auto& entry) { return entry.second != self; });
}

asio::awaitable<std::expected<void, DeliveryFailure>>
deliver_media(models::AppState& state, const PeerClients& clients, const OutgoingMedia& media,
              std::shared_ptr<http::BodySource> source, DeliverySink& sink, RetryPauses pauses) {
    MediaSender sender(state, clients, media, sink, pauses);
    co_return co_await sender.run(std::move(source));
}

} // namespace tessaly::p2p
