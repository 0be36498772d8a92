#include "tls/https_client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tls/identity.hpp"
#include "tls/verifiers.hpp"
#include "tls/write_coalescing.hpp"
#include "util/ascii.hpp"
#include "util/awaitable.hpp"
#include "util/header_field.hpp"
#include "util/openssl.hpp"

namespace tessaly::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Completion errors come back as tuple elements, so each step below tests its own error code and
// does not rely on exceptions.
constexpr auto no_throw = util::use_tuple;
constexpr const char* bad_address_message = "Некорректный адрес узла: ";

// Where a checked request goes.
struct Target {
    std::string authority; // for the Host header: "host:port", an IPv6 literal in brackets
};

// An IPv6 literal without a zone: a zone ("%eth0") names an interface of this device, not a peer.
bool is_ipv6_literal(std::string_view host) {
    // The address parser would accept a zone, so it has to be ruled out before parsing.
    if (host.find('%') != std::string_view::npos) return false;
    error_code error;
    asio::ip::make_address_v6(std::string(host), error);
    return !error;
}

// The space is excluded too: in a request line it would end the path early.
bool is_visible_ascii(unsigned char c) {
    return c > 0x20 && c < 0x7f;
}

ClientError invalid(std::string description) {
    return ClientError{ErrorKind::invalid_request, std::move(description)};
}

// Everything about the request that can be refused before a connection is made.
std::expected<Target, ClientError> check_request(const ClientRequest& request) {
    const std::string_view host = request.host;
    Target target;
    if (host.find(':') != std::string_view::npos) {
        if (!is_ipv6_literal(host)) return std::unexpected(invalid(bad_address_message + request.host));
        target.authority = "[" + request.host + "]:" + std::to_string(request.port);
    } else {
        // A dotted-quad IPv4 literal only: a name is never resolved, and inet_pton's strict form leaves no
        // "127.1" or "0x7f.0.0.1" that some resolvers would read as loopback.
        error_code error;
        asio::ip::make_address_v4(request.host, error);
        if (error) return std::unexpected(invalid(bad_address_message + request.host));
        target.authority = request.host + ":" + std::to_string(request.port);
    }
    if (request.port == 0) return std::unexpected(invalid("invalid port 0"));
    if (!request.path.starts_with('/') ||
        !std::all_of(request.path.begin(), request.path.end(), is_visible_ascii))
        return std::unexpected(invalid("invalid request path '" + request.path + "'"));
    for (const auto& [name, value] : request.headers)
        if (!util::is_header_name(name) || !util::is_header_value(value))
            return std::unexpected(invalid("invalid request header '" + name + "'"));
    return target;
}

// One step of a request as its failure texts name it, with the authority it went to or came from, if any.
struct Step {
    const char* name;
    // When null, the failure text leaves the authority out.
    const char* toward = nullptr;
};
constexpr Step connect_step{"connect", "to"};
constexpr Step handshake_step{"TLS handshake"};
constexpr Step write_step{"sending the request", "to"};
constexpr Step read_step{"reading the answer", "from"};

bool deadline_passed(Clock::time_point deadline) {
    return Clock::now() >= deadline;
}

// The one wording of a failed step: "connect timed out (limit 4000 ms)" once the deadline has passed,
// whatever the error says; otherwise "connect to 10.0.0.7:8443 failed: Connection refused".
ClientError step_failure(const Step& step, ErrorKind kind, std::string_view cause, const Target& target,
                         bool timed_out, std::chrono::milliseconds limit) {
    // A timeout overrides the kind the caller passed in, so callers need not sort timeouts out
    // themselves.
    if (timed_out)
        return ClientError{ErrorKind::timed_out, std::string(step.name) + " timed out (limit " +
                                                     std::to_string(limit.count()) + " ms)"};
    std::string text = step.name;
    if (step.toward) text += std::string(" ") + step.toward + " " + target.authority;
    return ClientError{kind, text + " failed: " + std::string(cause)};
}

ClientError step_failure(const Step& step, ErrorKind kind, const error_code& error, const Target& target,
                         Clock::time_point deadline, std::chrono::milliseconds limit) {
    // The clock is consulted as well as the error, because a step may end with some other error
    // once time is up: with a limit of 4000 ms, a connection reset seen at 4001 ms is reported as
    // a timeout.
    const bool timed_out = error == beast::error::timeout || deadline_passed(deadline);
    return step_failure(step, kind, error.message(), target, timed_out, limit);
}

// A refusal means something at the address answered the attempt; every other connect error counts
// as unreachable.
ErrorKind connect_failure_kind(const error_code& error) {
    return error == asio::error::connection_refused ? ErrorKind::refused : ErrorKind::unreachable;
}

ErrorKind read_failure_kind(const error_code& error) {
    // The specific codes must be tested before the category below: they belong to the same Beast
    // HTTP category and would otherwise all come out as protocol errors.
    if (error == http::error::body_limit || error == http::error::header_limit)
        return ErrorKind::answer_too_large;
    if (error == http::error::end_of_stream || error == http::error::partial_message)
        return ErrorKind::connection_lost;
    // Any code of the category serves for the comparison; bad_version merely stands for the
    // parser's errors as a whole.
    if (error.category() == http::make_error_code(http::error::bad_version).category())
        return ErrorKind::protocol;
    // What remains comes from the socket or TLS layer. A timeout may get this kind too, but
    // step_failure replaces it.
    return ErrorKind::connection_lost;
}

} // namespace

struct ClientConnection {
    ClientConnection(const asio::any_io_executor& executor, asio::ssl::context& context)
        : stream(executor, context) {}

    asio::ssl::stream<WriteCoalescing<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;
    std::string authority;          // the host and port it is connected to
    std::string target_fingerprint; // the peer its handshake was checked against
    std::string server_fingerprint; // the certificate the server proved it holds
    bool keep_alive = false;        // the last answer allows a further request
    bool session_held = false;      // its TLS session is held for resuming (once per connection is enough)

    // Idle and untouched by the server: no bytes waiting (a close_notify, stray data) and no end of stream.
    bool still_open() {
        auto& socket = beast::get_lowest_layer(stream).socket();
        if (!keep_alive || !socket.is_open() || buffer.size() != 0) return false;
        // Bytes OpenSSL has already decrypted no longer show up on the socket, so they are asked
        // for separately.
        if (SSL_pending(stream.native_handle()) > 0) return false;
        char byte = 0;
        // The peek neither consumes nor blocks. A result of 1 means waiting bytes, 0 means the
        // server closed its side, and only "would block" shows a quiet, open connection.
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    void close() {
        // Errors are ignored because the socket may already be closed or reset. No TLS
        // close_notify is sent.
        error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).close();
    }
};

namespace {

// Connects and completes the handshake, under the request's deadline, resuming `session` if there is one.
asio::awaitable<std::expected<std::unique_ptr<ClientConnection>, ClientError>>
open(asio::ssl::context& context, bool pinned, const ClientRequest& request, const Target& target,
     const std::string& fingerprint, SSL_SESSION* session, Clock::time_point deadline,
     std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_unique<ClientConnection>(executor, context);
    connection->authority = target.authority;
    connection->target_fingerprint = fingerprint;

    auto& tcp_layer = beast::get_lowest_layer(connection->stream);
    tcp_layer.expires_at(deadline);
    auto [connect_error] = co_await tcp_layer.async_connect(
        tcp::endpoint(asio::ip::make_address(request.host), request.port), no_throw);
    if (connect_error)
        co_return std::unexpected(step_failure(connect_step, connect_failure_kind(connect_error),
                                               connect_error, target, deadline, limit));
    error_code option_error;
    tcp_layer.socket().set_option(tcp::no_delay(true), option_error);

    SSL* ssl = connection->stream.native_handle();
    if (pinned) set_pin_target(ssl, fingerprint);
    if (session) SSL_set_session(ssl, session); // a session the server no longer knows means a full handshake

    auto [handshake_error] =
        co_await connection->stream.async_handshake(asio::ssl::stream_base::client, no_throw);
    if (handshake_error) {
        if (auto rejection = handshake_rejection(ssl))
            co_return std::unexpected(step_failure(handshake_step, ErrorKind::certificate_rejected,
                                                   *rejection, target, false, limit));
        co_return std::unexpected(
            step_failure(handshake_step, ErrorKind::tls, handshake_error, target, deadline, limit));
    }
    connection->server_fingerprint = util::fingerprint_of_certificate(SSL_get0_peer_certificate(ssl));
    co_return std::move(connection);
}

// Writes the request on an open connection, under the request's deadline; the answer is read apart.
asio::awaitable<std::expected<void, ClientError>>
write_request(ClientConnection& connection, const Target& target, const ClientRequest& request,
              Clock::time_point deadline, std::chrono::milliseconds limit) {
    auto& tcp_layer = beast::get_lowest_layer(connection.stream);
    tcp_layer.expires_at(deadline);

    // The body goes out as a view of the caller's bytes.
    http::request<http::span_body<const char>> message;
    message.method_string(request.method);
    message.target(request.path);
    message.version(11);
    bool has_host = false;
    for (const auto& [name, value] : request.headers) {
        if (util::iequals(name, "Host")) has_host = true;
        message.insert(name, value);
    }
    if (!has_host) message.set(http::field::host, target.authority);
    message.body() = beast::span<const char>(request.body.data(), request.body.size());
    message.prepare_payload();

    auto [write_error, written] = co_await http::async_write(connection.stream, message, no_throw);
    (void)written;
    if (!write_error) std::tie(write_error) = co_await connection.stream.next_layer().async_flush(no_throw);
    if (write_error)
        co_return std::unexpected(
            step_failure(write_step, ErrorKind::connection_lost, write_error, target, deadline, limit));
    tcp_layer.expires_never();
    co_return std::expected<void, ClientError>{};
}

// Reads the whole answer to the oldest request written on the connection and not yet answered.
asio::awaitable<ClientResult> read_answer(ClientConnection& connection, const Target& target,
                                          std::size_t max_answer_bytes, Clock::time_point deadline,
                                          std::chrono::milliseconds limit) {
    auto& tcp_layer = beast::get_lowest_layer(connection.stream);
    tcp_layer.expires_at(deadline);
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_answer_bytes);
    auto [read_error, read] =
        co_await http::async_read(connection.stream, connection.buffer, parser, no_throw);
    (void)read;
    if (read_error)
        co_return std::unexpected(
            step_failure(read_step, read_failure_kind(read_error), read_error, target, deadline, limit));
    tcp_layer.expires_never();

    auto& answer = parser.get();
    connection.keep_alive = answer.keep_alive();
    ClientResponse response;
    response.status = answer.result_int();
    response.reason = std::string(answer.reason());
    for (const auto& field : answer)
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    response.body = std::move(answer.body());
    response.server_fingerprint = connection.server_fingerprint;
    co_return response;
}

// Writes the request and reads the whole answer on an open connection, under the request's deadline.
asio::awaitable<ClientResult> exchange(ClientConnection& connection, const Target& target,
                                       const ClientRequest& request, Clock::time_point deadline,
                                       std::chrono::milliseconds limit) {
    auto written = co_await write_request(connection, target, request, deadline, limit);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return co_await read_answer(connection, target, request.max_answer_bytes, deadline, limit);
}

// Leaves the pointer null, which send reads as "no connection". Null is accepted, so dropping
// twice is harmless.
void drop(std::unique_ptr<ClientConnection>& connection) {
    if (!connection) return;
    connection->close();
    connection.reset();
}

} // namespace

// The probe client's TLS sessions, by the authority they were made with. A session is only ever offered
// to the address that issued it; the pinned client keeps none.
struct HttpsClient::Sessions {
    struct Free {
        void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
    };
    using Held = std::unique_ptr<SSL_SESSION, Free>;

    mutable std::mutex mutex;
    std::unordered_map<std::string, Held> by_authority;
    std::uint64_t next_age = 0;
    std::unordered_map<std::string, std::uint64_t> ages;

    // A new reference to the session held for the authority, or none.
    Held find(const std::string& authority) const {
        std::lock_guard lock(mutex);
        const auto found = by_authority.find(authority);
        if (found == by_authority.end()) return nullptr;
        SSL_SESSION_up_ref(found->second.get());
        return Held(found->second.get());
    }

    // Takes the session of a connection whose request has completed: by then a TLS 1.3 server's tickets
    // have arrived with the answer. False when it cannot be resumed.
    bool remember(const std::string& authority, SSL* ssl) {
        Held session(SSL_get1_session(ssl));
        if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return false;
        std::lock_guard lock(mutex);
        if (by_authority.size() >= max_held_sessions && !by_authority.contains(authority))
            forget_oldest_half();
        by_authority[authority] = std::move(session);
        ages[authority] = next_age++;
        return true;
    }

    void forget(const std::string& authority) {
        std::lock_guard lock(mutex);
        by_authority.erase(authority);
        ages.erase(authority);
    }

  private:
    void forget_oldest_half() {
        std::vector<std::uint64_t> all;
        all.reserve(ages.size());
        for (const auto& [authority, age] : ages)
            all.push_back(age);
        auto middle = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
        std::nth_element(all.begin(), middle, all.end());
        const std::uint64_t cut = *middle;
        for (auto entry = ages.begin(); entry != ages.end();) {
            if (entry->second < cut) {
                by_authority.erase(entry->first);
                entry = ages.erase(entry);
            } else {
                ++entry;
            }
        }
    }
};

// The idle connections of pooled deliveries on one I/O context, by client, address and peer. A service of
// the context, so that they are closed when the context shuts down, before the sockets' services go. Only
// taking and giving back happen under the lock; closing happens outside it.
struct HttpsClient::Pool : asio::execution_context::service {
    using key_type = Pool;
    static inline asio::execution_context::id id;
    explicit Pool(asio::execution_context& context) : asio::execution_context::service(context) {}

    struct Idle {
        std::unique_ptr<ClientConnection> connection;
        Clock::time_point since;
    };
    using Closing = std::vector<std::unique_ptr<ClientConnection>>;

    // The connection idle the shortest time for the key, if any; every one idle too long goes to `closing`.
    std::unique_ptr<ClientConnection> take(const std::string& key, Clock::time_point now, Closing& closing) {
        std::lock_guard lock(mutex);
        expire(now, closing);
        const auto found = by_key.find(key);
        if (found == by_key.end()) return nullptr;
        auto connection = std::move(found->second.back().connection);
        found->second.pop_back();
        if (found->second.empty()) by_key.erase(found);
        return connection;
    }

    // Keeps the connection, unless the key has its share already (then it goes to `closing`).
    void give_back(const std::string& key, std::unique_ptr<ClientConnection> connection,
                   Clock::time_point now, Closing& closing) {
        std::lock_guard lock(mutex);
        auto& idle = by_key[key];
        if (idle.size() >= max_kept_per_address)
            closing.push_back(std::move(connection));
        else
            idle.push_back(Idle{std::move(connection), now});
    }

    void forget(const std::string& key, Closing& closing) {
        std::lock_guard lock(mutex);
        const auto found = by_key.find(key);
        if (found == by_key.end()) return;
        for (auto& idle : found->second)
            closing.push_back(std::move(idle.connection));
        by_key.erase(found);
    }

    void shutdown() override {
        Closing closing;
        {
            std::lock_guard lock(mutex);
            expire(Clock::time_point::max(), closing);
        }
        close_all(closing);
    }

    static void close_all(Closing& closing) {
        for (auto& connection : closing)
            drop(connection);
        closing.clear();
    }

  private:
    // The oldest idle connections are at the front of each key's list.
    void expire(Clock::time_point now, Closing& closing) {
        for (auto entry = by_key.begin(); entry != by_key.end();) {
            auto& idle = entry->second;
            auto fresh = idle.begin();
            while (fresh != idle.end() && now - fresh->since >= kept_idle_limit) {
                closing.push_back(std::move(fresh->connection));
                ++fresh;
            }
            idle.erase(idle.begin(), fresh);
            entry = idle.empty() ? by_key.erase(entry) : std::next(entry);
        }
    }

    std::mutex mutex;
    std::unordered_map<std::string, std::vector<Idle>> by_key; // "client authority fingerprint"
};

namespace {
std::atomic<std::uint64_t> next_pool_id{0};
} // namespace

HttpsClient::HttpsClient(asio::ssl::context context, std::unique_ptr<CertVerifier> verifier,
                         std::chrono::milliseconds timeout, bool pinned)
    : context_(std::move(context)), verifier_(std::move(verifier)), timeout_(timeout), pinned_(pinned),
      pool_id_(next_pool_id++), sessions_(pinned ? nullptr : std::make_unique<Sessions>()) {}

HttpsClient::~HttpsClient() = default;

std::size_t HttpsClient::held_sessions() const {
    if (!sessions_) return 0;
    std::lock_guard lock(sessions_->mutex);
    return sessions_->by_authority.size();
}

asio::awaitable<ClientResult> HttpsClient::request(ClientRequest request) {
    // Keeps the context and the verifier alive while the coroutine is suspended, even if the
    // caller lets go of the client. This requires the client to be owned by a shared_ptr, as build
    // arranges.
    auto self = shared_from_this();
    std::unique_ptr<ClientConnection> connection;
    ClientResult result = co_await send(connection, request, /*keep=*/false);
    // send leaves the connection open when the server allows another request, so it is ended here.
    drop(connection);
    co_return result;
}

asio::awaitable<ClientResult> HttpsClient::send(std::unique_ptr<ClientConnection>& connection,
                                                const ClientRequest& request, bool keep) {
    co_return co_await send(connection, request, keep, Clock::now() + timeout_);
}

asio::awaitable<ClientResult> HttpsClient::send(std::unique_ptr<ClientConnection>& connection,
                                                const ClientRequest& request, bool keep,
                                                Clock::time_point deadline, bool found_open) {
    try {
        auto target = check_request(request);
        if (!target) co_return std::unexpected(std::move(target.error()));
        const std::string wanted_fingerprint = pinned_ ? request.target_fingerprint : std::string();
        if (connection && !(keep && connection->authority == target->authority &&
                            connection->target_fingerprint == wanted_fingerprint &&
                            (found_open || connection->still_open())))
            drop(connection);
        if (!connection) {
            auto session = sessions_ ? sessions_->find(target->authority) : nullptr;
            auto opened = co_await open(context_, pinned_, request, *target, wanted_fingerprint,
                                        session.get(), deadline, timeout_);
            if (!opened) {
                // A session that led to a failed handshake is not offered again.
                if (sessions_ && session && opened.error().kind == ErrorKind::tls)
                    sessions_->forget(target->authority);
                co_return std::unexpected(std::move(opened.error()));
            }
            connection = std::move(*opened);
        }
        ClientResult result = co_await exchange(*connection, *target, request, deadline, timeout_);
        if (!result) result.error().after_handshake = true;
        // A kept connection's session is the same from request to request: held once.
        if (result && sessions_ && !connection->session_held)
            connection->session_held =
                sessions_->remember(target->authority, connection->stream.native_handle());
        if (!result || !connection->keep_alive) drop(connection);
        co_return result;
    } catch (const std::exception& e) {
        drop(connection);
        co_return std::unexpected(
            ClientError{ErrorKind::internal, std::string("request failed: ") + e.what()});
    }
}

asio::awaitable<ClientResult> HttpsClient::send_kept(std::unique_ptr<ClientConnection>& connection,
                                                     const ClientRequest& request,
                                                     Clock::time_point deadline) {
    const bool reused = connection && connection->still_open();
    // (looked at once: each look is a system call, and a poll makes one per peer every few seconds)
    ClientResult result = co_await send(connection, request, /*keep=*/true, deadline, /*found_open=*/reused);
    // The server may close a kept connection just as a request goes out on it: that request is made again
    // on a new connection. Only a connection that has carried an answer is trusted this way, and only for
    // a broken connection, never a time-out.
    if (!result && reused && result.error().kind == ErrorKind::connection_lost && Clock::now() < deadline)
        result = co_await send(connection, request, /*keep=*/true, deadline);
    co_return result;
}

asio::awaitable<ClientResult> HttpsClient::send_pooled(const ClientRequest& request, bool resend) {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    auto& here = asio::query(executor, asio::execution::context);
    if (pool_home_ && &asio::query(*pool_home_, asio::execution::context) != &here)
        co_return co_await asio::co_spawn(*pool_home_, send_pooled(request, resend), asio::use_awaitable);
    const auto deadline = Clock::now() + timeout_;
    const std::string fingerprint = pinned_ ? request.target_fingerprint : std::string();
    const std::string key = std::to_string(pool_id_) + " " + request.host + " " +
                            std::to_string(request.port) + " " + fingerprint;
    auto& pool = asio::use_service<Pool>(here);

    Pool::Closing closing;
    std::unique_ptr<ClientConnection> connection;
    // Trust withdrawn since the handshake: the peer's kept connections are closed, not used.
    if (verifier_->still_accepts(fingerprint))
        connection = pool.take(key, Clock::now(), closing);
    else
        pool.forget(key, closing);
    Pool::close_all(closing);

    // co_awaits in statements of their own: g++ 12 mishandles them inside ?: and &&
    std::optional<ClientResult> answered;
    if (resend)
        answered = co_await send_kept(connection, request, deadline);
    else
        answered = co_await send(connection, request, /*keep=*/true, deadline);
    ClientResult result = std::move(*answered);
    if (result && connection) pool.give_back(key, std::move(connection), Clock::now(), closing);
    drop(connection);
    Pool::close_all(closing);
    co_return result;
}

asio::awaitable<std::expected<void, ClientError>>
HttpsClient::write_ahead(std::unique_ptr<ClientConnection>& connection, std::deque<Awaited>& awaited,
                         const ClientRequest& request) {
    try {
        auto target = check_request(request);
        if (!target) co_return std::unexpected(std::move(target.error()));
        const std::string wanted_fingerprint = pinned_ ? request.target_fingerprint : std::string();
        // only on the connection an earlier request opened to this peer and address: trust was checked there
        if (!connection || !connection->keep_alive || connection->authority != target->authority ||
            connection->target_fingerprint != wanted_fingerprint)
            co_return std::unexpected(invalid("no open connection to " + target->authority + " to write on"));
        const auto deadline = Clock::now() + timeout_;
        auto written = co_await write_request(*connection, *target, request, deadline, timeout_);
        if (!written) {
            written.error().after_handshake = true;
            drop(connection); // the answers still awaited are lost with it
            co_return std::unexpected(std::move(written.error()));
        }
        awaited.push_back(Awaited{request.max_answer_bytes, deadline});
        co_return std::expected<void, ClientError>{};
    } catch (const std::exception& e) {
        drop(connection);
        co_return std::unexpected(
            ClientError{ErrorKind::internal, std::string("request failed: ") + e.what(), true});
    }
}

asio::awaitable<ClientResult> HttpsClient::read_awaited(std::unique_ptr<ClientConnection>& connection,
                                                        std::deque<Awaited>& awaited) {
    if (awaited.empty()) co_return std::unexpected(invalid("no answer is awaited"));
    const Awaited next = awaited.front();
    awaited.pop_front();
    // The connection broke, or the server closed it after an earlier answer: this request went unanswered.
    if (!connection)
        co_return std::unexpected(
            ClientError{ErrorKind::connection_lost,
                        std::string(read_step.name) + " failed: the connection was closed", true});
    try {
        const Target target{connection->authority};
        ClientResult result =
            co_await read_answer(*connection, target, next.max_answer_bytes, next.deadline, timeout_);
        if (!result) result.error().after_handshake = true;
        if (!result || !connection->keep_alive) drop(connection);
        co_return result;
    } catch (const std::exception& e) {
        drop(connection);
        co_return std::unexpected(
            ClientError{ErrorKind::internal, std::string("request failed: ") + e.what(), true});
    }
}

std::expected<std::shared_ptr<HttpsClient>, std::string>
HttpsClient::build(Check check, std::shared_ptr<models::PeerTable> peers, const ClientCertificate* own,
                   std::chrono::milliseconds timeout) {
    std::unique_ptr<CertVerifier> verifier;
    if (check == Check::pinned) {
        if (!peers) return std::unexpected(std::string("no peer table"));
        verifier = std::make_unique<PinnedCertVerifier>(std::move(peers));
    } else {
        verifier = std::make_unique<AnyCertVerifier>();
    }
    try {
        SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
        if (raw == nullptr) return std::unexpected(std::string("cannot create the TLS client context"));
        asio::ssl::context context(raw); // owns raw from here on
        if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
            return std::unexpected(std::string("cannot limit the TLS versions to 1.2 and 1.3"));
        if (SSL_CTX_set_cipher_list(raw, util::tls12_cipher_suites) != 1)
            return std::unexpected(std::string("cannot set the TLS 1.2 suites"));
        if (own) {
            // Sent only to a server that asks for it.
            context.use_certificate(asio::buffer(own->cert_der), asio::ssl::context::asn1);
            context.use_private_key(asio::buffer(own->key_der), asio::ssl::context::asn1);
        }
        install_verifier(raw, verifier.get());
        return std::shared_ptr<HttpsClient>(
            new HttpsClient(std::move(context), std::move(verifier), timeout, check == Check::pinned));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Delivery::Delivery(std::shared_ptr<HttpsClient> client, Reuse reuse)
    : client_(std::move(client)), reuse_(reuse) {}

Delivery::~Delivery() {
    drop(connection_);
}

// Moving empties the source's connection pointer, so the destructor of the source closes nothing.
Delivery::Delivery(Delivery&&) noexcept = default;

asio::awaitable<ClientResult> Delivery::send(ClientRequest request) {
    auto client = client_; // kept for the whole request, as a lone request keeps its own
    if (reuse_ != Reuse::own_connection)
        co_return co_await client->send_pooled(request, /*resend=*/reuse_ == Reuse::pooled);
    if (!awaited_.empty()) {
        // their answers would be read as this one's
        drop(connection_);
        awaited_.clear();
    }
    co_return co_await client->send(connection_, request, /*keep=*/true);
}

bool Delivery::can_write_ahead() {
    if (reuse_ != Reuse::own_connection || !connection_ || !connection_->keep_alive) return false;
    // with answers on their way, bytes waiting on the connection are theirs
    return !awaited_.empty() || connection_->still_open();
}

asio::awaitable<std::expected<void, ClientError>> Delivery::write_ahead(ClientRequest request) {
    auto client = client_;
    if (reuse_ != Reuse::own_connection)
        co_return std::unexpected(
            ClientError{ErrorKind::invalid_request, "a pooled delivery writes no request ahead"});
    co_return co_await client->write_ahead(connection_, awaited_, request);
}

asio::awaitable<ClientResult> Delivery::read_answer() {
    auto client = client_;
    co_return co_await client->read_awaited(connection_, awaited_);
}

struct KeptConnections::Kept {
    struct Entry {
        std::unique_ptr<ClientConnection> connection;
        bool used = false; // since the last close_unused
    };
    std::unordered_map<std::string, Entry> by_key; // "authority fingerprint"
};

KeptConnections::KeptConnections(std::shared_ptr<HttpsClient> client)
    : client_(std::move(client)), kept_(std::make_unique<Kept>()) {}

KeptConnections::~KeptConnections() {
    if (!kept_) return;
    for (auto& [key, entry] : kept_->by_key)
        drop(entry.connection);
}

KeptConnections::KeptConnections(KeptConnections&&) noexcept = default;

std::size_t KeptConnections::size() const {
    std::size_t open = 0;
    for (const auto& [key, entry] : kept_->by_key)
        if (entry.connection) ++open;
    return open;
}

asio::awaitable<ClientResult> KeptConnections::send(ClientRequest request) {
    auto client = client_;
    const auto deadline = Clock::now() + client->timeout_;
    const std::string key = request.host + " " + std::to_string(request.port) + " " +
                            (client->pinned_ ? request.target_fingerprint : std::string());
    auto& entry = kept_->by_key[key];
    entry.used = true;
    ClientResult result = co_await client->send_kept(entry.connection, request, deadline);
    if (!entry.connection) kept_->by_key.erase(key);
    co_return result;
}

void KeptConnections::close_unused() {
    for (auto entry = kept_->by_key.begin(); entry != kept_->by_key.end();) {
        if (!entry->second.used) {
            drop(entry->second.connection);
            entry = kept_->by_key.erase(entry);
        } else {
            entry->second.used = false;
            ++entry;
        }
    }
}

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_probe_http_client(std::chrono::milliseconds timeout) {
    // No peer table is needed, as no pin is set; the caller learns who answered from
    // server_fingerprint in the response.
    return HttpsClient::build(HttpsClient::Check::any_certificate, nullptr, nullptr, timeout);
}

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_probe_http_client(const ClientCertificate& own, std::chrono::milliseconds timeout) {
    return HttpsClient::build(HttpsClient::Check::any_certificate, nullptr, &own, timeout);
}

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_pinned_http_client(std::shared_ptr<models::PeerTable> peers, std::chrono::milliseconds timeout) {
    // Without a certificate of its own the client stays anonymous, even to a server that asks for
    // one.
    return HttpsClient::build(HttpsClient::Check::pinned, std::move(peers), nullptr, timeout);
}

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_pinned_http_client(std::shared_ptr<models::PeerTable> peers, const ClientCertificate& own,
                         std::chrono::milliseconds timeout) {
    return HttpsClient::build(HttpsClient::Check::pinned, std::move(peers), &own, timeout);
}

} // namespace tessaly::tls
