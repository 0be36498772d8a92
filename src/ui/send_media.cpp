// The page's request to deliver one file to a trusted peer: the upload is the delivery's source, and the
// outgoing progress record that the page shows as a bar is its sink. The delivery itself is p2p's.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "http/body.hpp"
#include "http/edge.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "models/state_tasks.hpp"
#include "p2p/partials.hpp"
#include "p2p/send_media.hpp"
#include "p2p/wire.hpp"
#include "ui/cancel.hpp"
#include "ui/handlers.hpp"
#include "ui/target.hpp"

namespace tessaly::ui {
namespace {

constexpr const char* media_no_target = "Не указан ID получателя";
constexpr const char* media_no_address = "У получателя нет IP";
constexpr const char* media_upload_broken = "Загрузка файла на узел прервалась, доставка остановлена";
constexpr const char* default_upload_name = "file.bin";

} // namespace

boost::asio::awaitable<http::Response> ui_send_media(models::AppState& state, const p2p::PeerClients& clients,
                                                     const http::Request& request) {
    auto target_id = http::readable_header(request, "X-Target-Id");
    if (!target_id) co_return http::text(400, media_no_target);
    const std::string upload_name(
        http::readable_header(request, p2p::filename_header).value_or(default_upload_name));
    // a file of a folder the page sends is named with the folder it sits in, as the receiver stores it
    const std::string folder = p2p::chunk_folder(request);
    const std::string display_name = models::sanitize_filename(upload_name);
    const std::string shown_name = folder.empty() ? display_name : folder + "/" + display_name;
    const std::string content_type(
        http::readable_header(request, p2p::content_type_header).value_or(http::content_type_bytes));

    auto target = find_send_target(state, *target_id, media_no_address);
    if (!target) co_return std::move(target.error());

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

    models::TransferProgress record;
    record.id = "tx_" + std::to_string(models::unix_now()) + "_" + std::to_string(total);
    record.filename = shown_name;
    record.peer_name = target->name;
    record.direction = models::direction_out;
    record.total_bytes = total;
    record.updated_at = models::unix_now();
    const std::string transfer_id = state.add_transfer_unique(record);
    record.id = transfer_id;
    const CancelTicket cancel(transfer_id,
                              std::string(http::readable_header(request, "X-Upload-Id").value_or("")));

    p2p::OutgoingMedia media{
        target->id,  target->name, target->ips,  target->port, transfer_id,
        upload_name, shown_name,   content_type, total,        models::encode_folder_path(folder)};
    p2p::RecordSink sink(state, record, [&cancel] { return cancel.cancelled(); });
    auto delivered = co_await p2p::deliver_media(state, clients, media, std::move(upload), sink);
    if (!delivered) {
        // the outgoing record goes; the receiver keeps its partial file
        state.remove_transfer(transfer_id);
        auto& failure = delivered.error();
        if (failure.kind == p2p::DeliveryFailure::Kind::source_broken)
            co_return http::text(failure.status, media_upload_broken);
        if (failure.kind == p2p::DeliveryFailure::Kind::refused && failure.status == untrusted_by_peer_status)
            failure.text += untrusted_by_peer_hint(state, target->name);
        co_return http::text(failure.status, std::move(failure.text));
    }
    models::remove_transfer_later(state, co_await boost::asio::this_coro::executor, transfer_id);
    co_return http::empty(200);
}

} // namespace tessaly::ui
