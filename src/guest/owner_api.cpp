// The owner's side of the guest session, on the control listener (behind the page's secret): open and close
// it, put received files into it, answer what the guest offers.
#include <sys/stat.h>

#include <string>
#include <utility>

#include "guest/handlers.hpp"
#include "http/json_body.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "p2p/handlers.hpp"
#include "util/blocking.hpp"
#include "util/qr_svg.hpp"
#include "util/text.hpp"

namespace tessaly::guest {

namespace {

namespace asio = boost::asio;

constexpr const char* not_received = "Такого файла нет в списке принятых";
constexpr const char* no_entry = "Такого файла нет в гостевом доступе";
constexpr const char* text_too_large = "Текст гостя не поместился в буфер текстов";
constexpr const char* accepted_log = "Предложение гостя '{}' принято";
constexpr const char* declined_log = "Предложение гостя '{}' отклонено";
constexpr const char* shared_log = "В гостевой доступ добавлен файл '{}'";

nlohmann::json owner_document(Host& host) {
    auto view = host.session().owner_view(models::unix_now());
    const std::string address = host.address();
    view["address"] = address;
    // the code a guest's camera reads; the address as text stays beside it
    view["qr_svg"] = address.empty() ? std::string() : util::qr_svg(address).value_or("");
    view["port"] = host.port();
    return view;
}

} // namespace

asio::awaitable<http::Response> ui_guest_state(Host& host, const http::Request&) {
    co_return http::json(owner_document(host));
}

asio::awaitable<http::Response> ui_guest_open(Host& host, const http::Request&) {
    if (auto opened = host.open(); !opened) co_return http::text(409, opened.error());
    co_return http::json(owner_document(host));
}

asio::awaitable<http::Response> ui_guest_close(Host& host, const http::Request&) {
    host.close();
    co_return http::json(owner_document(host));
}

asio::awaitable<http::Response> ui_guest_share(Host& host, const http::Request& request) {
    auto body = http::read_json_body<models::UiGuestShareRequest>(request);
    if (!body) co_return std::move(body.error());
    // Only a file of the received list, by its name there: a name that cleaning would change names a
    // folder or a hidden file, which the list never has.
    const std::string& name = body->filename;
    if (name.empty() || name != models::clean_filename(name) || name.starts_with('.'))
        co_return http::text(404, not_received);
    bool listed = false;
    for (const auto& item : host.state().media())
        if (item.filename == name) listed = true;
    if (!listed) co_return http::text(404, not_received);
    std::string path = std::string(p2p::media_folder) + "/" + name;
    // a regular file itself, not a link that points elsewhere
    auto look = [path] {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                   ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(info.st_size))
                   : std::nullopt;
    };
    const auto size = co_await util::run_blocking(std::move(look));
    if (!size) co_return http::text(404, not_received);
    auto shared = host.session().share(name, std::move(path), *size, models::unix_now());
    if (!shared) co_return http::text(shared.error().status, shared.error().text);
    host.state().add_log(util::fill(shared_log, name));
    co_return http::json(owner_document(host));
}

asio::awaitable<http::Response> ui_guest_unshare(Host& host, const http::Request& request) {
    auto body = http::read_json_body<models::UiGuestUnshareRequest>(request);
    if (!body) co_return std::move(body.error());
    if (!host.session().unshare(body->id)) co_return http::text(404, no_entry);
    co_return http::json(owner_document(host));
}

asio::awaitable<http::Response> ui_guest_answer(Host& host, const http::Request& request) {
    auto body = http::read_json_body<models::UiGuestAnswerRequest>(request);
    if (!body) co_return std::move(body.error());
    const std::uint64_t now = models::unix_now();
    auto offer = host.session().answer(body->id, body->accept, now);
    if (!offer) co_return http::text(offer.error().status, offer.error().text);
    const std::string what = offer->kind == OfferKind::file ? offer->name : "текст";
    host.state().add_log(util::fill(body->accept ? accepted_log : declined_log, what));
    if (body->accept && offer->kind == OfferKind::text) {
        const bool kept =
            host.state().add_text(models::TextItem{guest_sender_name, std::move(offer->text), now});
        host.session().text_delivered(offer->id,
                                      kept ? std::nullopt : std::optional<std::string>(text_too_large));
    }
    co_return http::json(owner_document(host));
}

} // namespace tessaly::guest
