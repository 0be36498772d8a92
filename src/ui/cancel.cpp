// POST /ui/cancel-media: stops the running delivery that the page names.
#include "ui/cancel.hpp"

#include <utility>

#include "http/json_body.hpp"
#include "models/requests.hpp"
#include "ui/handlers.hpp"

namespace tessaly::ui {
namespace {
constexpr const char* cancel_unknown = "Отправка не найдена: она уже завершилась или ещё не началась";
}

// Both keys point at one shared flag, so cancelling by either id reaches the same delivery.
// Opening a key that is already present replaces its flag, and the earlier holder can no longer be
// reached through that key.
OutgoingCancels::Flag OutgoingCancels::open(const std::string& transfer_id, const std::string& upload_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    flags_[transfer_id] = flag;
    // Without this test, deliveries that bring no upload id would all land on the empty key and
    // overwrite each other's entry.
    if (!upload_id.empty()) flags_[upload_id] = flag;
    return flag;
}

void OutgoingCancels::close(const std::string& transfer_id, const std::string& upload_id) {
    std::lock_guard lock(mutex_);
    flags_.erase(transfer_id);
    if (!upload_id.empty()) flags_.erase(upload_id);
}

bool OutgoingCancels::cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = flags_.find(key);
    if (found == flags_.end()) return false;
    // The entry stays in the map until close, so a repeated cancel also returns true.
    found->second->store(true);
    return true;
}

OutgoingCancels& outgoing_cancels() {
    static OutgoingCancels cancels;
    return cancels;
}

boost::asio::awaitable<http::Response> ui_cancel_media(models::AppState&, const http::Request& request) {
    auto body = http::read_json_body<models::UiCancelMediaRequest>(request);
    if (!body) co_return std::move(body.error());
    // The lookup covers both kinds of key, so the page may put its own upload id in this field.
    if (!outgoing_cancels().cancel(body->transfer_id)) co_return http::text(404, cancel_unknown);
    co_return http::empty(200);
}

} // namespace tessaly::ui
