// The record of an outgoing delivery, made from the page's request and closed with the handler's answer.
#include "ui/deliveries.hpp"

#include <atomic>

#include "http/body.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "p2p/partials.hpp"
#include "p2p/wire.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tessaly::ui {
namespace {

// Whole UTF-8 characters of the text, up to max_bytes; invalid bytes end it.
std::string cut_text(std::string_view text, std::size_t max_bytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        const auto step = util::utf8::next(text, end);
        if (step.code_point == util::utf8::invalid || end + step.length > max_bytes) break;
        end += step.length;
    }
    return std::string(text.substr(0, end));
}

models::OutgoingDelivery started(const models::AppState& state, const http::Request& request,
                                 std::string peer_id) {
    static std::atomic<std::uint64_t> counter{0};
    models::OutgoingDelivery delivery;
    const auto named = http::readable_header(request, delivery_id_header);
    if (named && !named->empty() && named->size() <= max_delivery_id_bytes)
        delivery.id = std::string(*named);
    else
        delivery.id = "d_" + std::to_string(models::unix_now()) + "_" + std::to_string(++counter);
    if (auto peer = state.peer(peer_id)) delivery.peer_name = peer->name;
    delivery.peer_id = std::move(peer_id);
    delivery.state = models::delivery_sending;
    delivery.started_at = models::unix_now();
    return delivery;
}

} // namespace

std::optional<models::OutgoingDelivery> text_delivery_of(const models::AppState& state,
                                                         const http::Request& request) {
    const auto document = util::parse_json_strict(request.body);
    if (!document || !document->is_object()) return std::nullopt;
    const auto peer = document->find("peer_id");
    const auto text = document->find("text");
    if (peer == document->end() || !peer->is_string() || text == document->end() || !text->is_string())
        return std::nullopt;
    auto delivery = started(state, request, peer->get<std::string>());
    const auto& whole = text->get_ref<const std::string&>();
    delivery.kind = models::delivery_text;
    delivery.name = cut_text(whole, delivery_text_preview_bytes);
    delivery.size = whole.size();
    return delivery;
}

std::optional<models::OutgoingDelivery> file_delivery_of(const models::AppState& state,
                                                         const http::Request& request) {
    auto delivery =
        started(state, request, std::string(http::readable_header(request, "X-Target-Id").value_or("")));
    delivery.kind = models::delivery_file;
    delivery.name =
        models::sanitize_filename(http::readable_header(request, p2p::filename_header).value_or(""));
    if (const std::string folder = p2p::chunk_folder(request); !folder.empty())
        delivery.name = folder + "/" + delivery.name;
    delivery.size = http::declared_length(request).value_or(0);
    return delivery;
}

void finish_delivery(models::AppState& state, const std::string& id, const http::Response& response) {
    const bool delivered = response.status >= 200 && response.status <= 299;
    state.end_delivery(id, delivered, delivered ? std::string() : util::utf8::make_valid(response.body));
}

} // namespace tessaly::ui
