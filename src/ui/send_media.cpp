// Delivers one file to a trusted peer as a sequence of chunks over one pinned connection, publishing an
// outgoing progress record that the page shows as a bar.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

std::size_t media_chunk_size(std::size_t total) {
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

    const std::string_view file = request.body;
    const std::uint64_t total = file.size();
    const std::size_t chunk_size = media_chunk_size(file.size());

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
    std::size_t offset = 0;
    while (true) {
        if (cancel.cancelled()) {
            state.remove_transfer(transfer_id);
            co_return http::text(cancelled_status, media_cancelled);
        }
        const std::size_t end = std::min(offset + chunk_size, file.size());
        tls::ClientRequest chunk;
        chunk.method = "POST";
        chunk.headers = {{"X-Sender", sender},           {"X-Filename", upload_name},
                         {"X-Transfer-Id", transfer_id}, {"X-Offset", std::to_string(offset)},
                         {"X-Total-Size", total_text},   {"Content-Type", content_type}};
        chunk.body = file.substr(offset, end - offset);

        auto answer = co_await route.send(state, delivery, std::move(chunk));
        if (!answer) {
            state.remove_transfer(transfer_id);
            co_return http::text(502, media_network_failure + answer.error().description);
        }
        if (answer->status < 200 || answer->status > 299) {
            state.remove_transfer(transfer_id);
            std::string refusal = chunk_refusal(answer->status);
            if (answer->status == forbidden) refusal += untrusted_by_peer_hint(state, target->name);
            co_return http::text(answer->status, std::move(refusal));
        }

        record.transferred_bytes = end;
        record.percent = models::transfer_percent(end, total);
        record.done = end >= total;
        record.updated_at = models::unix_now();
        state.upsert_transfer(record);
        if (end >= file.size()) break;
        offset = end;
    }

    state.add_log("Медиафайл '" + display_name + "' (" + total_text + " байт) успешно доставлен на '" +
                  target->name + "'");
    asio::co_spawn(co_await asio::this_coro::executor, remove_later(state.shared_from_this(), transfer_id),
                   asio::detached);
    co_return http::empty(200);
}

} // namespace tessaly::ui
