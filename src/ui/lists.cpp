// Keeping the page's lists clean: forgetting a peer, and deleting a received file from the media folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "http/json_body.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "models/state_tasks.hpp"
#include "p2p/handlers.hpp"
#include "ui/handlers.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace tessaly::ui {
namespace {

constexpr const char* forget_unknown_device = "Устройство не найдено";
constexpr const char* forget_trusted_online =
    "Заверенное устройство в сети нельзя забыть: сначала отзовите доверие («Отозвать»)";
constexpr const char* forget_log = "Устройство '{}' [{}] забыто";
constexpr const char* delete_bad_name =
    "Недопустимое имя файла: можно удалить только файл из списка полученных (без «..» и скрытых папок)";
constexpr const char* delete_missing = "Файл не найден на диске";
constexpr const char* delete_failed = "Не удалось удалить файл: ";
constexpr const char* delete_log = "Полученный файл '{}' удалён";

enum class Removal { removed, missing, failed };
struct Removed {
    Removal outcome = Removal::failed;
    int error = 0;
};

// Only a regular file or a link is removed (unlink never follows a link); a folder counts as missing. The
// received folders it leaves empty go with it (rmdir removes only an empty one).
Removed remove_received(const std::string& name) {
    const std::string path = std::string(p2p::media_folder) + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return {errno == ENOENT ? Removal::missing : Removal::failed, errno};
    if (S_ISDIR(info.st_mode)) return {Removal::missing, 0};
    if (::unlink(path.c_str()) != 0) return {errno == ENOENT ? Removal::missing : Removal::failed, errno};
    for (auto slash = name.rfind('/'); slash != std::string::npos && slash > 0;
         slash = name.rfind('/', slash - 1))
        if (::rmdir((std::string(p2p::media_folder) + "/" + name.substr(0, slash)).c_str()) != 0) break;
    return {Removal::removed, 0};
}

} // namespace

boost::asio::awaitable<http::Response> ui_forget_peer(models::AppState& state, const http::Request& request) {
    auto body = http::read_json_body<models::UiForgetPeerRequest>(request);
    if (!body) co_return std::move(body.error());

    const auto peer = state.peer(body->peer_id);
    const auto outcome = co_await models::forget_peer(state, body->peer_id);
    switch (outcome) {
    case models::ForgetOutcome::unknown:
        co_return http::text(404, forget_unknown_device);
    case models::ForgetOutcome::trusted_and_online:
        co_return http::text(409, forget_trusted_online);
    case models::ForgetOutcome::forgotten:
        break;
    }
    if (peer) state.add_log(util::fill(forget_log, peer->name, peer->pin_code));
    co_return http::empty(200);
}

boost::asio::awaitable<http::Response> ui_delete_media(models::AppState& state,
                                                       const http::Request& request) {
    auto body = http::read_json_body<models::UiDeleteMediaRequest>(request);
    if (!body) co_return std::move(body.error());

    // The name is read as /ui/files/ reads it; one that the cleaning would change ("..", an empty or hidden
    // part, a partial file, a control character) names nothing this endpoint may remove.
    const std::string& name = body->filename;
    if (name.empty() || models::clean_received_name(name) != name) co_return http::text(400, delete_bad_name);

    auto remove = [name] { return remove_received(name); };
    const Removed removed = co_await util::run_blocking(std::move(remove));
    if (removed.outcome == Removal::failed)
        co_return http::text(500, delete_failed + std::string(std::strerror(removed.error)));
    const bool listed = state.remove_media(name);
    if (removed.outcome == Removal::missing && !listed) co_return http::text(404, delete_missing);
    state.add_log(util::fill(delete_log, name));
    co_return http::empty(200);
}

} // namespace tessaly::ui
