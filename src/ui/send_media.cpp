// Delivers one file to a trusted peer as a sequence of chunks over one pinned connection, publishing an
// outgoing progress record that the page shows as a bar. The file streams through: each chunk goes to the
// peer as soon as its bytes have come from the page, while the next ones are read.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/body.hpp"
#include "http/edge.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "p2p/peer_calls.hpp"
#include "tls/https_client.hpp"
#include "ui/cancel.hpp"
#include "ui/handlers.hpp"
#include "ui/send_media.hpp"
#include "ui/target.hpp"

namespace asio = boost::asio;

namespace tessaly::ui {
namespace {

constexpr const char* media_no_target = "Не указан ID получателя";
constexpr const char* media_no_address = "У получателя нет IP";
constexpr const char* media_network_failure = "Ошибка сети при передаче файла: ";
constexpr const char* media_upload_broken = "Загрузка файла на узел прервалась, доставка остановлена";
constexpr const char* default_upload_name = "file.bin";
constexpr std::chrono::seconds finished_record_lifetime{4};
constexpr unsigned forbidden = 403;
constexpr unsigned cancelled_status = 409;
constexpr const char* media_cancelled = "Отправка файла отменена";

constexpr std::size_t small_file_limit = 1'048'576;   // 1 MiB
constexpr std::size_t medium_file_limit = 15'728'640; // 15 MiB
constexpr std::size_t small_chunk = 32'768;
constexpr std::size_t medium_chunk = 131'072;
constexpr std::size_t large_chunk = 524'288;
// Chunks read from the upload ahead of the one being delivered: the upload and the delivery overlap, and
// memory holds at most this many chunks (2 MiB of 512 KiB chunks) whatever the file's size.
constexpr std::size_t chunks_ahead = 4;

// The upload read into chunks while earlier chunks are delivered. Both sides run on the handler's executor;
// each sleeps on its own timer, which the other cancels to wake it.
class ChunkWindow {
  public:
    ChunkWindow(const asio::any_io_executor& executor, http::BodySource& upload, std::uint64_t total,
                std::size_t chunk_size)
        : upload_(upload), total_(total), chunk_size_(chunk_size), reader_wake_(executor),
          sender_wake_(executor) {}

    // Reads the upload chunk by chunk, never more than chunks_ahead ahead of the sender.
    asio::awaitable<void> read_all() {
        std::uint64_t offset = 0;
        do {
            while (ready_.size() >= chunks_ahead && !stopped_)
                co_await sleep(reader_wake_);
            if (stopped_) co_return;
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, total_ - offset));
            std::string chunk;
            chunk.reserve(size);
            while (chunk.size() < size) {
                auto piece = co_await upload_.read(size - chunk.size());
                if (!piece || piece->empty() || stopped_) {
                    // the page went away, or the upload ended before its length
                    broken_ = !stopped_;
                    sender_wake_.cancel();
                    co_return;
                }
                chunk.append(*piece);
            }
            ready_.push_back(std::move(chunk));
            sender_wake_.cancel();
            offset += size;
        } while (offset < total_);
    }

    // The next chunk in order; nullopt when the upload broke off before it.
    asio::awaitable<std::optional<std::string>> next() {
        while (ready_.empty() && !broken_)
            co_await sleep(sender_wake_);
        if (ready_.empty()) co_return std::nullopt;
        std::string chunk = std::move(ready_.front());
        ready_.pop_front();
        reader_wake_.cancel();
        co_return std::optional<std::string>(std::move(chunk));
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
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    http::BodySource& upload_;
    const std::uint64_t total_;
    const std::size_t chunk_size_;
    std::deque<std::string> ready_;
    bool stopped_ = false;
    bool broken_ = false;
    asio::steady_timer reader_wake_;
    asio::steady_timer sender_wake_;
};

std::string chunk_refusal(unsigned status) {
    std::string code = std::to_string(status);
    if (auto phrase = http::reason_phrase(status); !phrase.empty()) code += " " + std::string(phrase);
    return "Узел отклонил чанк (код " + code + ")";
}

asio::awaitable<void> remove_later(std::shared_ptr<models::AppState> state, std::string id) {
    asio::steady_timer timer(co_await asio::this_coro::executor, finished_record_lifetime);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    state->remove_transfer(id);
}

} // namespace

std::size_t media_chunk_size(std::uint64_t total) {
    if (total < small_file_limit) return small_chunk;
    if (total < medium_file_limit) return medium_chunk;
    return large_chunk;
}

std::string claim_transfer_id(models::AppState& state, models::TransferProgress record) {
    const std::string base = std::move(record.id);
    std::unique_lock lock(state.transfers_mutex);
    auto listed = [&](const std::string& id) {
        return std::ranges::any_of(state.transfers, [&](const auto& other) { return other.id == id; });
    };
    std::string id = base;
    for (unsigned suffix = 2; listed(id); ++suffix)
        id = base + "_" + std::to_string(suffix);
    record.id = id;
    // A new record goes first, as upsert_transfer puts it; claiming and publishing are one step so that two
    // deliveries that start together cannot pick the same identifier.
    state.transfers.insert(state.transfers.begin(), std::move(record));
    return id;
}

boost::asio::awaitable<http::Response> ui_send_media(models::AppState& state, const http::Request& request) {
    auto target_id = http::readable_header(request, "X-Target-Id");
    if (!target_id) co_return http::text(400, media_no_target);
    const std::string upload_name(http::readable_header(request, "X-Filename").value_or(default_upload_name));
    const std::string display_name = models::sanitize_filename(upload_name);
    const std::string content_type(
        http::readable_header(request, "Content-Type").value_or(http::content_type_bytes));

    auto target = find_send_target(state, *target_id, media_no_address);
    if (!target) co_return std::move(target.error());

    p2p::DeliveryRoute route(target->id, target->ips, target->port, p2p::media_path);

    // The file as it arrives from the page; an upload without a length is read whole first, as before.
    auto upload = http::body_source_of(request);
    std::optional<std::uint64_t> length = http::declared_length(request);
    std::string whole;
    if (!length) {
        auto read = co_await http::read_whole(*upload, http::body_limit);
        if (!read) co_return http::text(400, media_upload_broken);
        if (!*read) co_return http::text(413, http::body_limit_text);
        whole = std::move(**read);
        upload = std::make_shared<http::MemoryBody>(whole);
        length = whole.size();
    }
    const std::uint64_t total = *length;
    const std::size_t chunk_size = media_chunk_size(total);

    models::TransferProgress record;
    record.id = "tx_" + std::to_string(models::unix_now()) + "_" + std::to_string(total);
    record.filename = display_name;
    record.peer_name = target->name;
    record.direction = models::direction_out;
    record.total_bytes = total;
    record.updated_at = models::unix_now();
    const std::string transfer_id = claim_transfer_id(state, record);
    record.id = transfer_id;
    const CancelTicket cancel(transfer_id, std::string(http::readable_header(request, "X-Upload-Id").value_or("")));

    const std::string sender = models::percent_encode_name(state.device_name);
    const std::string total_text = std::to_string(total);
    tls::Delivery delivery(state.pinned_client);
    ChunkWindow window(co_await asio::this_coro::executor, *upload, total, chunk_size);

    // Delivers the chunks in order as they come; the first failure ends the delivery with its answer.
    std::optional<http::Response> failure;
    auto deliver = [&]() -> asio::awaitable<void> {
        std::uint64_t offset = 0;
        while (true) {
            if (cancel.cancelled()) {
                failure = http::text(cancelled_status, media_cancelled);
                break;
            }
            auto chunk = co_await window.next();
            if (!chunk) {
                failure = http::text(400, media_upload_broken);
                break;
            }
            const std::uint64_t end = offset + chunk->size();
            tls::ClientRequest request;
            request.method = "POST";
            request.headers = {{"X-Sender", sender},           {"X-Filename", upload_name},
                               {"X-Transfer-Id", transfer_id}, {"X-Offset", std::to_string(offset)},
                               {"X-Total-Size", total_text},   {"Content-Type", content_type}};
            request.body = *chunk;

            auto answer = co_await route.send(state, delivery, std::move(request));
            if (!answer) {
                failure = http::text(502, media_network_failure + answer.error().description);
                break;
            }
            if (answer->status < 200 || answer->status > 299) {
                std::string refusal = chunk_refusal(answer->status);
                if (answer->status == forbidden) refusal += untrusted_by_peer_hint(state, target->name);
                failure = http::text(answer->status, std::move(refusal));
                break;
            }

            record.transferred_bytes = end;
            record.percent = models::transfer_percent(end, total);
            record.done = end >= total;
            record.updated_at = models::unix_now();
            state.upsert_transfer(record);
            if (end >= total) break;
            offset = end;
        }
        window.stop();
    };
    {
        using namespace asio::experimental::awaitable_operators;
        // named first: g++ 12 and temporaries inside co_await
        auto reading = window.read_all();
        auto delivering = deliver();
        co_await (std::move(reading) && std::move(delivering));
    }
    if (failure) {
        // the outgoing record goes; the receiver keeps its partial file
        state.remove_transfer(transfer_id);
        co_return std::move(*failure);
    }

    state.add_log("Медиафайл '" + display_name + "' (" + total_text + " байт) успешно доставлен на '" +
                  target->name + "'");
    asio::co_spawn(co_await asio::this_coro::executor, remove_later(state.shared_from_this(), transfer_id),
                   asio::detached);
    co_return http::empty(200);
}

} // namespace tessaly::ui
