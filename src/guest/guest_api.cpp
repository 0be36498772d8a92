// The guest's endpoints on the guest listener. Every one runs behind token_guard: the path names the open
// session's token, or the request got 404 before it came here.
#include <memory>
#include <string>
#include <utility>

#include "guest/handlers.hpp"
#include "guest/page.hpp"
#include "http/json_body.hpp"
#include "models/clock.hpp"
#include "models/input.hpp"
#include "models/requests.hpp"
#include "p2p/handlers.hpp"
#include "p2p/wire.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace tessaly::guest {

namespace {

namespace asio = boost::asio;

// Nothing of the page comes from elsewhere, nothing runs but its own script, and no other site may frame it;
// the token in the address never leaves in a Referer.
constexpr const char* page_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";
constexpr const char* content_type_js = "text/javascript; charset=utf-8";
constexpr const char* content_type_css = "text/css; charset=utf-8";
// Goes before the offer's id to make the transfer id the receiver is given: an offer with id "7"
// arrives there as "guest_7".
constexpr const char* transfer_prefix = "guest_";
constexpr const char* offered_log = "Гость ({}) предлагает '{}' ({} МБ)";
constexpr const char* offered_text_log = "Гость ({}) предлагает текст ({} байт)";
constexpr const char* upload_failed_log = "Файл гостя '{}' не принят: {}";

// Appends and does not replace, so a response must pass through here only once; a second call
// would send each of these headers twice. The helpers below call it themselves, and a handler that
// builds its own response has to call it.
void guard_headers(http::Response& response) {
    response.headers.emplace_back("Content-Security-Policy", page_policy);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Cache-Control", "no-store");
}

// Copies the bytes into the body, so the response does not depend on how long the view's owner
// lives.
http::Response asset(std::string_view bytes, const char* type) {
    http::Response response;
    response.content_type = type;
    response.body = std::string(bytes);
    guard_headers(response);
    return response;
}

// Status and text both come from the session's refusal, so the handlers only pass its decision on.
http::Response refused(const Refusal& refusal) {
    auto response = http::text(refusal.status, refusal.text);
    guard_headers(response);
    return response;
}

http::Response answered(const nlohmann::json& document) {
    auto response = http::json(document);
    guard_headers(response);
    return response;
}

// The upload's body as the receiver reads it, counted into the offer for both pages' progress.
class CountedBody final : public http::BodySource {
  public:
    // Owning the host through a shared_ptr keeps its session usable for as long as the receiver
    // holds this body, whatever happens to the listener meanwhile.
    CountedBody(std::shared_ptr<http::BodySource> inner, std::shared_ptr<Host> host, std::string id)
        : inner_(std::move(inner)), host_(std::move(host)), id_(std::move(id)) {}

    // Counts only after the inner read has succeeded. A broken body is handed on unchanged and
    // leaves the total at the last bytes that really came.
    asio::awaitable<std::expected<std::string_view, http::BodyBroken>> read(std::size_t max) override {
        auto got = co_await inner_->read(max);
        if (got) count(got->size());
        co_return got;
    }
    // Same rule as read(), but here the result is itself the number of bytes written to out.
    asio::awaitable<std::expected<std::size_t, http::BodyBroken>> read_into(char* out,
                                                                            std::size_t max) override {
        auto got = co_await inner_->read_into(out, max);
        if (got) count(*got);
        co_return got;
    }
    // The inner body alone decides this; the running total is for progress and is not compared
    // with the offered size.
    bool complete() const override { return inner_->complete(); }

  private:
    // Reports the running total, not the step: reads of 1000 and then 500 bytes report 1000 and
    // then 1500.
    void count(std::size_t bytes) {
        received_ += bytes;
        host_->session().progress(id_, received_);
    }
    std::shared_ptr<http::BodySource> inner_;
    std::shared_ptr<Host> host_;
    std::string id_;
    std::uint64_t received_ = 0;
};

} // namespace

// An empty optional lets the request through, a response ends it. The guard holds the host weakly,
// so that it does not keep the host alive by itself; once the host is gone, each request gets 404.
http::Guard token_guard(std::shared_ptr<Host> host) {
    return [weak = std::weak_ptr<Host>(host)](const http::Request& request) -> std::optional<http::Response> {
        const auto host = weak.lock();
        if (!host) return http::empty(404);
        std::string_view path = request.path;
        const std::string_view prefix = path_prefix;
        // a browser's own requests (its icon) are no guesses
        if (!path.starts_with(prefix)) return http::empty(404);
        path.remove_prefix(prefix.size());
        // The token ends at the next slash: "/g/abc/x" leaves "abc/x" and then "abc". Without a
        // slash find() gives npos and substr() takes the whole rest, so "/g/abc" yields "abc" as
        // well. A bare "/g/" yields an empty token, which still goes to check().
        const std::string_view token = path.substr(0, path.find('/'));
        switch (host->session().check(token, request.remote_address, models::unix_now())) {
        case TokenCheck::passed:
            return std::nullopt;
        case TokenCheck::wrong:
            return http::empty(404);
        case TokenCheck::limited:
            return http::empty(429);
        }
        // Reached only by a value the switch has no case for, which is refused and not let
        // through.
        return http::empty(404);
    };
}

asio::awaitable<http::Response> guest_page(Host&, const http::Request&) {
    co_return asset(page_html, http::content_type_html);
}

asio::awaitable<http::Response> guest_script(Host&, const http::Request&) {
    co_return asset(page_js, content_type_js);
}

asio::awaitable<http::Response> guest_style(Host&, const http::Request&) {
    co_return asset(page_css, content_type_css);
}

// The no-store header added by answered() makes the browser ask anew each time, so a changed offer
// shows at the next request.
asio::awaitable<http::Response> guest_state(Host& host, const http::Request&) {
    co_return answered(host.session().guest_view(models::unix_now()));
}

// The request gives only an id; the path and the shown name come from the session's own record. An
// id the session does not share and a file that cannot be opened both end in 404, so the guest
// cannot tell them apart.
asio::awaitable<http::Response> guest_download(Host& host, const http::Request& request) {
    const auto file = host.session().shared(request.path_param);
    if (!file) co_return http::empty(404);
    // The lambda carries its own copy of the path, and the file is opened through run_blocking so
    // that disk work does not hold up the connection's thread.
    auto open = [path = file->path] { return http::open_file_body(path); };
    auto body = co_await util::run_blocking(std::move(open));
    if (!body) co_return http::empty(404);
    http::Response response;
    response.file = std::move(body);
    response.content_type = http::content_type_bytes;
    guard_headers(response);
    response.headers.emplace_back("Content-Disposition", http::content_disposition("attachment", file->name));
    co_return response;
}

// Only registers the offer; the bytes come later through guest_upload. A body that cannot be read
// as the record is answered before the session is touched.
asio::awaitable<http::Response> guest_offer_file(Host& host, const http::Request& request) {
    auto body = http::read_json_body<models::GuestOfferRequest>(request);
    if (!body) co_return std::move(body.error());
    auto offer = host.session().offer_file(body->name, body->size, models::unix_now());
    if (!offer) co_return refused(offer.error());
    // Logs the name held in the offer, not the one in the request body, as the session may have
    // changed it.
    host.state().add_log(
        util::fill(offered_log, request.remote_address, offer->name, megabytes(offer->size)));
    co_return answered({{"id", offer->id}, {"name", offer->name}});
}

asio::awaitable<http::Response> guest_offer_text(Host& host, const http::Request& request) {
    auto body = http::read_json_body<models::GuestTextRequest>(request);
    if (!body) co_return std::move(body.error());
    // The text is moved into the session, so body->text must not be used after this; the log line
    // takes its size from the offer.
    auto offer = host.session().offer_text(std::move(body->text), models::unix_now());
    if (!offer) co_return refused(offer.error());
    host.state().add_log(util::fill(offered_text_log, request.remote_address, offer->size));
    co_return answered({{"id", offer->id}});
}

// Turns the guest's request into the request a peer would send and passes it to the p2p receiver.
// Once begin_upload has succeeded, both outcomes below report to finish_upload: no reason for
// success, a text for failure.
asio::awaitable<http::Response> guest_upload(Host& host, const http::Request& request) {
    Session& session = host.session();
    // Comes before any of the body is read, so a refused upload costs no streaming.
    auto offer = session.begin_upload(request.path_param, http::declared_length(request), models::unix_now());
    if (!offer) co_return refused(offer.error());

    // The accepted file goes the way a peer's one-chunk file goes: its cleaned name, the receiver's room
    // rule (refused before a byte is written), a partial file renamed when complete, the received list.
    http::Request chunk;
    chunk.method = "POST";
    chunk.target = chunk.path = p2p::media_path;
    // Offset 0 with the total equal to the content length makes this one chunk the whole file: an
    // offer of 5000 bytes gives offset 0, total 5000 and length 5000. Names are percent-encoded
    // because they travel as header values and may hold any UTF-8 text.
    chunk.headers = {
        {p2p::sender_header, models::percent_encode_name(guest_sender_name)},
        {p2p::filename_header, models::percent_encode_name(offer->name)},
        {p2p::transfer_id_header, transfer_prefix + offer->id},
        {p2p::offset_header, "0"},
        {p2p::total_size_header, std::to_string(offer->size)},
        {p2p::content_type_header, http::content_type_bytes},
    };
    chunk.remote_address = request.remote_address;
    chunk.content_length = offer->size;
    // The body is not gathered in memory: the receiver pulls it from the guest's connection
    // through the counter.
    chunk.body_source =
        std::make_shared<CountedBody>(http::body_source_of(request), host.shared_from_this(), offer->id);
    auto answer = co_await p2p::receive_accepted_file(host.state(), chunk);
    // Only 200 counts as done; any other status from the receiver takes the failure path.
    if (answer.status == 200) {
        session.finish_upload(offer->id, std::nullopt);
        co_return answered({{"id", offer->id}, {"status", status_name(OfferStatus::done)}});
    }
    // The receiver's own text is preferred as the reason; with an empty body the standard phrase
    // for the status stands in, so the log and the offer still get one.
    const std::string why =
        answer.body.empty() ? std::string(http::reason_phrase(answer.status)) : answer.body;
    session.finish_upload(offer->id, why);
    host.state().add_log(util::fill(upload_failed_log, offer->name, why));
    // This answer was made by the receiver and not by a helper here, so it still lacks the page's
    // headers.
    guard_headers(answer);
    co_return answer;
}

} // namespace tessaly::guest
