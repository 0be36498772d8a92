// The owner's side of the guest session, on the control listener (behind the page's secret): open and close
// it, put received files into it or upload the owner's own, answer what the guest offers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <string>
#include <utility>

#include "guest/handlers.hpp"
#include "http/body.hpp"
#include "http/json_body.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "p2p/disk_share.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partials.hpp"
#include "p2p/wire.hpp"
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
constexpr const char* upload_no_length = "Нужна длина тела (Content-Length)";
// The three placeholders are filled in order with the file's declared bytes, the bytes available
// on the disk and the reserve, so a translation must keep that order.
constexpr const char* upload_no_room = "Недостаточно места на диске: файлу нужно {} байт, а свободно только "
                                       "{} байт (на диске должно оставаться {} байт)";
constexpr const char* upload_broken = "Загрузка файла на узел прервалась";
constexpr const char* upload_disk_failure = "Не удалось записать файл для гостя: {}";
constexpr const char* default_upload_name = "file.bin";
// How much of an upload is read and written in one step.
constexpr std::size_t upload_piece_bytes = 256 * 1024;

// The document that the handlers here answer with on success, so that the page can redraw from any
// of them. owner_view() may itself mark a stale accepted offer as failed, so even a plain state
// request can change the session. With no address, or when no QR code can be made of it, qr_svg is
// an empty string.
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

// Puts a received file into the session where it lies: nothing is copied, and the entry is not
// marked owned, so a later unshare leaves the file in the media folder. An unsuitable name, an
// unlisted one and a file missing from the disk get the same 404.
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
    // The list alone does not prove that the file is still on the disk, so it is looked up there
    // too. The size found now is the one the entry keeps.
    const auto size = co_await util::run_blocking(std::move(look));
    if (!size) co_return http::text(404, not_received);
    auto shared = host.session().share(name, std::move(path), *size, models::unix_now());
    if (!shared) co_return http::text(shared.error().status, shared.error().text);
    host.state().add_log(util::fill(shared_log, name));
    co_return http::json(owner_document(host));
}

// The entry leaves the session first, so no new lookup finds it while its file is being removed.
// Only an owned file is unlinked; the others belong to the media folder.
asio::awaitable<http::Response> ui_guest_unshare(Host& host, const http::Request& request) {
    auto body = http::read_json_body<models::UiGuestUnshareRequest>(request);
    if (!body) co_return std::move(body.error());
    auto taken = host.session().unshare(body->id);
    if (!taken) co_return http::text(404, no_entry);
    if (taken->owned) {
        auto remove = [path = taken->path] { ::unlink(path.c_str()); };
        co_await util::run_blocking(std::move(remove));
    }
    co_return http::json(owner_document(host));
}

// Takes an upload in steps: reserve its bytes, check the room and create the file, write the
// pieces, flush, then turn the reservation into an entry. Each failure after reserve_upload() must
// call drop_upload(), or the reservation would go on counting against the owner's limits until the
// session is closed or reopened.
asio::awaitable<http::Response> ui_guest_add_file(Host& host, const http::Request& request) {
    // The length is needed before the first byte, since both the session's byte limit and the disk
    // check are decided from it.
    const auto length = http::declared_length(request);
    if (!length) co_return http::text(411, upload_no_length);
    // This name is only shown and logged. On the disk the file is called by its id, so two uploads
    // with the same name do not collide.
    std::string name = models::fit_filename(
        models::sanitize_filename(
            http::readable_header(request, p2p::filename_header).value_or(default_upload_name)),
        p2p::max_stored_filename_bytes);
    const std::string folder = host.owner_folder();
    if (folder.empty()) co_return http::text(409, session_closed_text);
    Session& session = host.session();
    auto id = session.reserve_upload(*length, models::unix_now());
    if (!id) co_return http::text(id.error().status, id.error().text);
    const std::string path = folder + "/" + *id;

    // The receiver's room rule, before a byte is written: the disk keeps its reserve after the whole file.
    auto prepare = [folder, path, bytes = *length]() -> std::expected<int, http::Response> {
        std::error_code made;
        // create_directories() also returns false when the folder already exists, so the error
        // code is tested and not the result.
        std::filesystem::create_directories(folder, made);
        if (made) return std::unexpected(http::text(500, util::fill(upload_disk_failure, made.message())));
        const auto room = p2p::room_of(folder.c_str());
        if (!room)
            return std::unexpected(
                http::text(500, util::fill(upload_disk_failure, std::strerror(room.error()))));
        const std::uint64_t reserve = p2p::disk_reserve_bytes(room->size_bytes);
        // Room below the reserve counts as zero, as the unsigned subtraction would otherwise wrap
        // to a huge number. With 10 GB available and a reserve of 2 GB, a file of up to 8 GB fits.
        const std::uint64_t free = room->available_bytes > reserve ? room->available_bytes - reserve : 0;
        if (bytes > free)
            return std::unexpected(
                http::text(507, util::fill(upload_no_room, bytes, room->available_bytes, reserve)));
        // O_EXCL makes the call fail if anything, a symbolic link included, already has this path;
        // mode 0600 leaves the file to the node's own user.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(http::text(500, util::fill(upload_disk_failure, std::strerror(errno))));
        return fd;
    };
    auto opened = co_await util::run_blocking(std::move(prepare));
    // A failed prepare leaves no open descriptor, so only the reservation has to be undone.
    if (!opened) {
        session.drop_upload(*id);
        co_return std::move(opened.error());
    }
    const int fd = *opened;

    auto upload = http::body_source_of(request);
    std::uint64_t written = 0;
    std::optional<http::Response> failure;
    // The loop leaves in one of two ways: an empty piece is the end of the body, anything else
    // sets failure. It does not return directly, because the descriptor still has to be closed
    // below.
    for (;;) {
        auto piece = co_await upload->read(upload_piece_bytes);
        if (!piece) {
            failure = http::text(400, upload_broken);
            break;
        }
        if (piece->empty()) break;
        // written never exceeds the length, so the subtraction cannot wrap. For a declared 300000
        // bytes, a first piece of 262144 leaves 37856, and a second one of 40000 is refused before
        // any of it is written.
        if (piece->size() > *length - written) {
            failure = http::text(400, upload_broken);
            break;
        }
        // write() may take only part of the piece, so the rest is tried again, as is a call
        // interrupted by a signal. A result of zero is reported as a full disk; otherwise the loop
        // could spin forever.
        auto write = [fd, bytes = *piece]() -> int {
            std::string_view left = bytes;
            while (!left.empty()) {
                const auto put = ::write(fd, left.data(), left.size());
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) return put < 0 ? errno : ENOSPC;
                left.remove_prefix(static_cast<std::size_t>(put));
            }
            return 0;
        };
        if (const int code = co_await util::run_blocking(std::move(write)); code != 0) {
            failure = http::text(500, util::fill(upload_disk_failure, std::strerror(code)));
            break;
        }
        written += piece->size();
    }
    // The body may also end early; a short file must not be offered under the declared size.
    if (!failure && written != *length) failure = http::text(400, upload_broken);
    // Closes the descriptor in both cases and keeps the file only if it is complete and fsync()
    // succeeded. For an upload that already failed it returns true, so that the earlier reason
    // stands.
    auto finish = [fd, path, keep = !failure] {
        const bool flushed = keep && ::fsync(fd) == 0;
        ::close(fd);
        if (!flushed) ::unlink(path.c_str());
        return flushed || !keep;
    };
    // The awaited call must stay on the left of &&: it has to run even when failure is already
    // set, or the descriptor would leak.
    if (!co_await util::run_blocking(std::move(finish)) && !failure)
        failure = http::text(500, util::fill(upload_disk_failure, std::strerror(EIO)));
    if (failure) {
        session.drop_upload(*id);
        co_return std::move(*failure);
    }
    // name and path are passed as copies because both are still needed below, for the log and for
    // removing the file.
    auto added = session.add_upload(*id, name, path, models::unix_now());
    if (!added) {
        // the session ended while the file arrived: its folder is going, and this file with it
        auto remove = [path] { ::unlink(path.c_str()); };
        co_await util::run_blocking(std::move(remove));
        co_return http::text(added.error().status, added.error().text);
    }
    host.state().add_log(util::fill(shared_log, name));
    co_return http::json(owner_document(host));
}

// Records the owner's answer and, for an accepted text, delivers it at once. An accepted file only
// changes its status here; its bytes come later, when the guest begins the upload.
asio::awaitable<http::Response> ui_guest_answer(Host& host, const http::Request& request) {
    auto body = http::read_json_body<models::UiGuestAnswerRequest>(request);
    if (!body) co_return std::move(body.error());
    const std::uint64_t now = models::unix_now();
    auto offer = host.session().answer(body->id, body->accept, now);
    if (!offer) co_return http::text(offer.error().status, offer.error().text);
    // A text offer has no name, so the log gets a fixed word in its place.
    const std::string what = offer->kind == OfferKind::file ? offer->name : "текст";
    host.state().add_log(util::fill(body->accept ? accepted_log : declined_log, what));
    if (body->accept && offer->kind == OfferKind::text) {
        // answer() has already wiped the session's copy, so this is the last one. The offer stays
        // accepted, and counts as open, until text_delivered() settles it as done or failed.
        const bool kept =
            host.state().add_text(models::TextItem{guest_sender_name, std::move(offer->text), now});
        host.session().text_delivered(offer->id,
                                      kept ? std::nullopt : std::optional<std::string>(text_too_large));
    }
    co_return http::json(owner_document(host));
}

} // namespace tessaly::guest
