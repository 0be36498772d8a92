// The route tables of both listeners. Handlers live in the files of their endpoints; this file only names
// the paths and hands each handler the shared state (and the node's clients to those that talk to peers).
#include <utility>

#include "guest/handlers.hpp"
#include "main/startup.hpp"
#include "p2p/handlers.hpp"
#include "p2p/wire.hpp"
#include "ui/deliveries.hpp"
#include "ui/handlers.hpp"
#include "ui/secret.hpp"

namespace tessaly::node {

namespace {

using StateHandler = boost::asio::awaitable<http::Response> (*)(models::AppState&, const http::Request&);

// The closure owns a share of the state, so the state lives at least as long as the router that
// holds the route. The handler itself gets plain references to the state and the request, and both
// have to stay alive until its awaitable has finished.
http::Handler bind(std::shared_ptr<models::AppState> state, StateHandler handler) {
    return [state = std::move(state), handler](const http::Request& request) {
        return handler(*state, request);
    };
}

using ClientsHandler = boost::asio::awaitable<http::Response> (*)(models::AppState&, const p2p::PeerClients&,
                                                                  const http::Request&);

// The clients arrive by reference but are captured by value. The reference is to a parameter of
// control_router, which is gone once that function returns, while the routes go on being called;
// each closure therefore hands its handler a reference to its own copy.
http::Handler with_clients(std::shared_ptr<models::AppState> state, const p2p::PeerClients& clients,
                           ClientsHandler handler) {
    return [state = std::move(state), clients, handler](const http::Request& request) {
        return handler(*state, clients, request);
    };
}

using GuestHandler = boost::asio::awaitable<http::Response> (*)(guest::Host&, const http::Request&);

// The same adapter for handlers of the guest session. The compiler picks the overload by the
// shared pointer passed first, so a route table can write bind for either kind, and pairing a
// state with a guest handler does not compile.
http::Handler bind(std::shared_ptr<guest::Host> host, GuestHandler handler) {
    return
        [host = std::move(host), handler](const http::Request& request) { return handler(*host, request); };
}

} // namespace

std::shared_ptr<http::Router> peer_router(std::shared_ptr<models::AppState> state) {
    auto router = std::make_shared<http::Router>();
    // Each bind copies the shared pointer, which is why state is passed without a move. Text and
    // pairing name a body limit of their own; the streaming media route names none, so it gets the
    // default of add_streaming.
    router->add("GET", p2p::info_path, bind(state, p2p::p2p_info))
        .add("POST", p2p::text_path, bind(state, p2p::p2p_receive_text), p2p::max_text_body_bytes)
        .add_streaming("POST", p2p::media_path, bind(state, p2p::p2p_receive_media))
        .add("POST", p2p::media_resume_path, bind(state, p2p::p2p_media_resume))
        .add("POST", p2p::media_abort_path, bind(state, p2p::p2p_media_abort))
        .add("POST", p2p::pair_path, bind(state, p2p::p2p_pair), p2p::max_pair_body_bytes)
        .set_body_limit(http::body_limit);
    return router;
}

// The token is part of the literal paths, so a router answers for one session only and a new token
// needs a new router. With the token "abc" the state is served at "/g/abc/state".
std::shared_ptr<http::Router> guest_router(std::shared_ptr<guest::Host> host, const std::string& token) {
    const std::string base = guest::path_prefix + token;
    auto router = std::make_shared<http::Router>();
    // The page is registered with and without the closing slash, so that either spelling of the
    // address opens it.
    router->guard(guest::token_guard(host))
        .add("GET", base, bind(host, guest::guest_page))
        .add("GET", base + "/", bind(host, guest::guest_page))
        .add("GET", base + "/page.js", bind(host, guest::guest_script))
        .add("GET", base + "/page.css", bind(host, guest::guest_style))
        .add("GET", base + "/state", bind(host, guest::guest_state))
        .add("GET", base + "/file/:id", bind(host, guest::guest_download))
        .add("POST", base + "/offer", bind(host, guest::guest_offer_file))
        .add("POST", base + "/text", bind(host, guest::guest_offer_text))
        .add_streaming("POST", base + "/upload/:id", bind(host, guest::guest_upload), http::no_body_limit)
        .set_body_limit(guest::max_guest_body_bytes);
    return router;
}

// The clients come by value and are copied again into each route that talks to peers. Without a
// guest host the "/ui/guest" paths are not registered at all.
std::shared_ptr<http::Router> control_router(std::shared_ptr<models::AppState> state,
                                             p2p::PeerClients clients, std::uint16_t ui_port,
                                             std::string secret, std::shared_ptr<guest::Host> guest) {
    auto router = std::make_shared<http::Router>();
    router
        ->guard([ui_port, secret = std::move(secret)](const http::Request& request) {
            // The guard hands back the first refusal: a request turned away for its origin does
            // not get as far as the comparison with the secret. An empty result of the second
            // check lets the request through.
            if (auto refusal = ui::check_local_origin(request, ui_port)) return refusal;
            return ui::check_secret(request, secret, ui_port);
        })
        .add("GET", "/", bind(state, ui::ui_index))
        .add("GET", "/ui/state", bind(state, ui::ui_get_state))
        .add("POST", "/ui/manual-peer", with_clients(state, clients, ui::ui_add_manual_peer))
        .add("POST", "/ui/scan-range", with_clients(state, clients, ui::ui_scan_range))
        .add("POST", "/ui/ping", with_clients(state, clients, ui::ui_ping_peers))
        .add("POST", "/ui/trust", bind(state, ui::ui_trust_peer))
        .add("POST", "/ui/clear-ram", bind(state, ui::ui_clear_ram))
        .add("POST", "/ui/send-text",
             with_clients(state, clients, ui::recorded<ui::ui_send_text, ui::text_delivery_of>))
        .add_streaming("POST", "/ui/send-media",
                       with_clients(state, clients, ui::recorded<ui::ui_send_media, ui::file_delivery_of>),
                       http::no_body_limit)
        .add("POST", "/ui/cancel-media", bind(state, ui::ui_cancel_media))
        .add("POST", "/ui/forget-peer", bind(state, ui::ui_forget_peer))
        .add("POST", "/ui/delete-media", bind(state, ui::ui_delete_media))
        .add("GET", "/ui/files/:filename", bind(state, ui::ui_serve_saved_file))
        .add("POST", "/ui/pair-code", bind(state, ui::ui_show_pair_code))
        .add("GET", "/ui/pair-code", bind(state, ui::ui_pair_code_status))
        .add("POST", "/ui/pair", with_clients(state, clients, ui::ui_pair_by_code))
        .add("POST", "/ui/pair-decode", bind(state, ui::ui_decode_pair_frame), ui::max_pair_frame_bytes)
        .set_body_limit(http::body_limit);
    // Here bind resolves to the guest overload, so these handlers receive the host and not the
    // state.
    if (guest) {
        router->add("GET", "/ui/guest", bind(guest, guest::ui_guest_state))
            .add("POST", "/ui/guest/open", bind(guest, guest::ui_guest_open))
            .add("POST", "/ui/guest/close", bind(guest, guest::ui_guest_close))
            .add("POST", "/ui/guest/share", bind(guest, guest::ui_guest_share))
            .add("POST", "/ui/guest/unshare", bind(guest, guest::ui_guest_unshare))
            .add_streaming("POST", "/ui/guest/add-file", bind(guest, guest::ui_guest_add_file),
                           http::no_body_limit)
            .add("POST", "/ui/guest/answer", bind(guest, guest::ui_guest_answer));
    }
    return router;
}

} // namespace tessaly::node
