// The guest session's endpoints: the guest's, served on the guest listener under "/g/{token}", and the
// owner's, served on the control listener under "/ui/guest" behind the page's secret.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "guest/host.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace tessaly::guest {

// The guest listener's guard: a request whose path is not "/g/{the session's token}" (compared in constant
// time) is 404 with nothing else, and a path under "/g/" with a wrong token counts against its address;
// an address past max_wrong_tokens gets 429 for every request until its window ends.
http::Guard token_guard(std::shared_ptr<Host> host);

// The guest's page ("/g/{token}/"), its script and its style.
boost::asio::awaitable<http::Response> guest_page(Host& host, const http::Request& request);
boost::asio::awaitable<http::Response> guest_script(Host& host, const http::Request& request);
boost::asio::awaitable<http::Response> guest_style(Host& host, const http::Request& request);
// What the guest's page shows: the files of the session and the guest's offers with their state.
boost::asio::awaitable<http::Response> guest_state(Host& host, const http::Request& request);
// One file of the session by its id, as an attachment.
boost::asio::awaitable<http::Response> guest_download(Host& host, const http::Request& request);
// {"name", "size"} / {"text"}: an offer the owner answers on the page; 200 {"id"}.
boost::asio::awaitable<http::Response> guest_offer_file(Host& host, const http::Request& request);
boost::asio::awaitable<http::Response> guest_offer_text(Host& host, const http::Request& request);
// The body of an accepted file offer (its id in the path), streamed into the media folder.
boost::asio::awaitable<http::Response> guest_upload(Host& host, const http::Request& request);

// The owner's side: the session's state (with its address), opening and closing it, putting a received file
// into it or taking one out, and answering an offer.
boost::asio::awaitable<http::Response> ui_guest_state(Host& host, const http::Request& request);
boost::asio::awaitable<http::Response> ui_guest_open(Host& host, const http::Request& request);
boost::asio::awaitable<http::Response> ui_guest_close(Host& host, const http::Request& request);
boost::asio::awaitable<http::Response> ui_guest_share(Host& host, const http::Request& request);
boost::asio::awaitable<http::Response> ui_guest_unshare(Host& host, const http::Request& request);
// A file of the owner's device, streamed from the page (its name in X-Filename, percent-encoded, and a
// Content-Length), kept for the session only and offered to the guest by id.
boost::asio::awaitable<http::Response> ui_guest_add_file(Host& host, const http::Request& request);
boost::asio::awaitable<http::Response> ui_guest_answer(Host& host, const http::Request& request);

} // namespace tessaly::guest
