// The page itself, an immediate polling pass, clearing the texts, and the download of a received file.

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "models/detached.hpp"
#include "models/input.hpp"
#include "models/media_types.hpp"
#include "p2p/handlers.hpp"
#include "p2p/polling.hpp"
#include "ui/handlers.hpp"
#include "ui/page.hpp"
#include "util/blocking.hpp"

namespace asio = boost::asio;

namespace tessaly::ui {
namespace {

constexpr const char* texts_cleared = "Текстовый буфер в ОЗУ очищен";
constexpr const char* saved_file_missing = "Файл не найден на диске";

} // namespace

boost::asio::awaitable<http::Response> ui_index(models::AppState&, const http::Request&) {
    http::Response response;
    response.status = 200;
    response.content_type = http::content_type_html;
    response.body = std::string(page_html);
    co_return response;
}

boost::asio::awaitable<http::Response> ui_ping_peers(models::AppState& state, const p2p::PeerClients& clients,
                                                     const http::Request&) {
    // The pass lives on after the answer, holding its own reference to the state and the clients.
    auto pass = p2p::ping_all_peers(state.shared_from_this(), clients);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(pass),
                   models::log_escaped("опрос устройств", state.weak_from_this()));
    co_return http::empty(200);
}

boost::asio::awaitable<http::Response> ui_clear_ram(models::AppState& state, const http::Request&) {
    state.clear_texts();
    state.add_log(texts_cleared);
    co_return http::empty(200);
}

boost::asio::awaitable<http::Response> ui_serve_saved_file(models::AppState& state,
                                                           const http::Request& request) {
    // The router has already percent-decoded the segment. A file of a received folder is named part by part,
    // each part as the cleaning leaves it; any other name is cleaned whole, which leaves no folder part. So
    // nothing outside the media folder, and nothing hidden in it, can be named.
    const std::string& asked = request.path_param;
    const std::string name =
        models::clean_received_name(asked) == asked ? asked : models::clean_filename(asked);
    std::string path = std::string(p2p::media_folder) + "/" + name;
    // A named function object: g++ 12 destroys a capturing lambda temporary twice inside co_await.
    auto open = [path = std::move(path)] { return http::open_file_body(path); };
    auto file = co_await util::run_blocking(std::move(open));
    if (!file) co_return http::text(404, saved_file_missing);
    http::Response response;
    response.status = 200;
    response.file = std::move(file);
    // Anyone on the LAN can place a file here: only allow-listed media from a trusted device open in the
    // browser, everything else downloads, and nothing served runs as a page of this origin.
    // A stranger's picture is served as plain bytes to save, not as a picture to open.
    auto inline_type = models::served_media_type(name);
    if (inline_type && !state.media_is_trusted(name)) inline_type.reset();
    response.content_type = std::string(inline_type.value_or(http::content_type_bytes));
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Content-Security-Policy", "sandbox");
    response.headers.emplace_back("Content-Disposition",
                                  http::content_disposition(inline_type ? "inline" : "attachment", name));
    co_return response;
}

} // namespace tessaly::ui
