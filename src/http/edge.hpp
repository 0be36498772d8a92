// The request edge that both servers (HTTP/1.1 and HTTP/2) stand on: what a connection tells its requests,
// how a request whose head is complete is handed to the router (the buffered body under the process budget,
// the 413 and 503 refusals, the catch-all 500), which answer headers go out, and file answers read in pieces.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/body.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace tessaly::http {

inline constexpr const char* body_limit_text = "Failed to buffer the request body: length limit exceeded";
inline constexpr const char* body_budget_text =
    "Узел сейчас занят приёмом других запросов: тело запроса не принято, повторите попытку позже";

// What one connection tells every request on it, built once per connection.
struct ConnectionContext {
    std::string remote_address;     // IPv4 peers as dotted quads, also when they reach an IPv6 socket
    std::string client_fingerprint; // of the TLS client certificate, "" when none (set by the server)
    std::shared_ptr<BodyBudget::Account> account; // what the connection holds of the body budget
};
ConnectionContext connection_context(const boost::asio::ip::tcp::socket::lowest_layer_type& socket);
void apply_context(Request& request, const ConnectionContext& context);

struct Served {
    Response response;
    bool body_refused = false; // the body was refused unread (413, 503): answer, then close the connection
};

// Routes one request whose head is complete. A streaming route gets the body source as it is; any other gets
// its body buffered first (the declared length over the router's limit is 413 before any byte, one over
// what the budget or the connection's share can hold 503; room is taken as the bytes arrive and waited
// for until the head time is up, then 503). A handler's exception is answered 500.
boost::asio::awaitable<Served> serve_request(const Router& router, Request& request,
                                             std::shared_ptr<BodySource> body, const ServerLimits& limits,
                                             std::shared_ptr<BodyBudget::Account> account = nullptr);

// 1xx, 204 and 304 answers carry neither a body nor its length.
bool answer_has_body(unsigned status);
std::uint64_t answer_length(const Response& response);
// The answer's headers after Content-Type as both servers send them: a header that would split the answer
// or that belongs to the connection (its framing is the server's own) is left out, and so is a second
// Content-Type.
std::vector<std::pair<std::string, std::string>> answer_headers(const Response& response);

// Exactly want bytes of a file answer from offset, read on the blocking pool; a short or failed read (the
// file shrank, an I/O error) is an error, and the answer must then be cut off rather than padded.
boost::asio::awaitable<std::expected<std::string, int>>
read_file_piece(const FileBody& file, std::uint64_t offset, std::size_t want);

} // namespace tessaly::http
