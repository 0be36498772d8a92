// HTTP/1.1 sessions: one coroutine per connection on its worker's single-threaded context, so nothing here
// needs a strand. Network errors come back as values (as_tuple); a silent or stalled peer is cut off by a
// watchdog that closes the socket when the current deadline passes.
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/accept.hpp"
#include "http/json_body.hpp"
#include "http/server.hpp"
#include "models/blocking.hpp"

namespace tessaly::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t write_piece_size = 256 * 1024; // a stall deadline is renewed per piece
constexpr std::size_t file_piece_size = 256 * 1024;
constexpr std::size_t idle_read_size = 4096;
constexpr std::uint32_t head_size_limit = 64 * 1024;
// Read room while a body comes in: large reads keep a 200 MiB upload from costing hundreds of thousands of
// calls.
constexpr std::size_t body_read_size = 256 * 1024;
constexpr auto lingering_close_time = std::chrono::seconds(2);
constexpr auto tls_shutdown_time = std::chrono::seconds(2);
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string body_limit_text = std::string(body_limit_refusal) + "length limit exceeded";

// The connection's one deadline. Moving it later costs nothing (the watchdog re-arms when it wakes);
// moving it earlier wakes the watchdog at once.
struct Deadline {
    explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    Clock::time_point at = Clock::time_point::max();
    bool finished = false;
    std::function<void()> cut;

    void after(std::chrono::milliseconds span) {
        const auto next = Clock::now() + span;
        const bool earlier = next < at;
        at = next;
        if (earlier) timer.cancel();
    }
    void by(Clock::time_point when) {
        const bool earlier = when < at;
        at = when;
        if (earlier) timer.cancel();
    }
    void never() { at = Clock::time_point::max(); }
};

asio::awaitable<void> watch(std::shared_ptr<Deadline> deadline) {
    while (!deadline->finished) {
        deadline->timer.expires_at(deadline->at);
        co_await deadline->timer.async_wait(use_tuple);
        if (deadline->finished) co_return;
        if (deadline->at <= Clock::now()) {
            if (deadline->cut) deadline->cut();
            co_return;
        }
    }
}

// Ends the watchdog whichever way the session leaves.
struct DeadlineOwner {
    std::shared_ptr<Deadline> deadline;
    ~DeadlineOwner() {
        deadline->finished = true;
        deadline->cut = nullptr;
        deadline->timer.cancel();
    }
};

bool is_parse_error(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool header_is(const bhttp::request<bhttp::string_body>& head, bhttp::field name, std::string_view value) {
    const auto it = head.find(name);
    return it != head.end() && beast::iequals(it->value(), value);
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// 1xx, 204 and 304 answers carry neither a body nor its length.
bool has_body(unsigned status) {
    return status >= 200 && status != 204 && status != 304;
}

std::string serialize_head(const Response& response, std::uint64_t length, bool keep_alive) {
    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += reason_phrase(response.status);
    head += "\r\n";
    if (!response.content_type.empty()) {
        head += "Content-Type: ";
        head += response.content_type;
        head += "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        if (has_line_break(name) || has_line_break(value)) continue; // would split the answer
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (has_body(response.status)) {
        head += "Content-Length: ";
        head += std::to_string(length);
        head += "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

template <class Stream> class Session {
  public:
    Session(Stream& stream, std::shared_ptr<const Router> router, ServerLimits limits,
            std::shared_ptr<ConnectionSlot> slot)
        : stream_(stream), router_(std::move(router)), limits_(limits),
          deadline_(std::make_shared<Deadline>(stream.get_executor())), slot_(std::move(slot)) {}

    asio::awaitable<void> run() {
        auto& socket = stream_.lowest_layer();
        error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        const auto peer = socket.remote_endpoint(ec);
        if (!ec) remote_ = peer.address().to_string();
        client_fingerprint_ = client_fingerprint(stream_);

        DeadlineOwner owner{deadline_};
        deadline_->cut = [&socket] {
            error_code ignored;
            socket.close(ignored);
        };
        SlotRelease release{slot_};
        if (slot_) {
            slot_->on_evict([&socket] {
                error_code ignored;
                socket.close(ignored);
            });
            // the handshake before this session spent part of the time the first head has
            deadline_->by(slot_->accepted_at() + limits_.head_timeout);
        } else {
            deadline_->after(limits_.head_timeout);
        }
        asio::co_spawn(stream_.get_executor(), watch(deadline_), asio::detached);

        bool first = true;
        for (;;) {
            if (!first) {
                if (buffer_.size() == 0) {
                    // between requests: the idle limit, up to the first byte of the next head
                    if (!enter(ConnectionPhase::idle)) break;
                    deadline_->after(limits_.idle_timeout);
                    auto [read_ec, n] =
                        co_await stream_.async_read_some(buffer_.prepare(idle_read_size), use_tuple);
                    if (read_ec) break;
                    buffer_.commit(n);
                }
                if (!enter(ConnectionPhase::opening)) break;
                deadline_->after(limits_.head_timeout);
            }
            first = false;
            const Next next = co_await serve_one();
            if (next == Next::keep_going) continue;
            if (next == Next::close_gracefully) co_await close_gracefully(false);
            if (next == Next::close_draining) co_await close_gracefully(true);
            break;
        }
        if (socket.is_open()) socket.close(ec);
    }

  private:
    enum class Next { keep_going, close_gracefully, close_draining, drop };

    Stream& stream_;
    std::shared_ptr<const Router> router_;
    ServerLimits limits_;
    std::shared_ptr<Deadline> deadline_;
    std::shared_ptr<ConnectionSlot> slot_;
    beast::flat_buffer buffer_;
    std::string remote_;
    std::string client_fingerprint_;

    // The listener's close must not reach this session once it is gone.
    struct SlotRelease {
        const std::shared_ptr<ConnectionSlot>& slot;
        ~SlotRelease() {
            if (slot) slot->on_evict(nullptr);
        }
    };

    bool enter(ConnectionPhase phase) { return !slot_ || slot_->enter(phase); }

    asio::awaitable<Next> serve_one() {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(head_size_limit);
        parser.body_limit(router_->body_limit());

        auto [head_ec, head_n] = co_await bhttp::async_read_header(stream_, buffer_, parser, use_tuple);
        if (head_ec) {
            const Next next = co_await refuse(head_ec);
            co_return next;
        }
        // A request body in any transfer coding but chunked last has no length that can be known (RFC 9112,
        // 6.3): its bytes must not be taken for the next request.
        if (parser.get().count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
            const bool sent = co_await send(empty(400), false, false);
            co_return sent ? Next::close_draining : Next::drop;
        }
        // from here on the listener leaves the connection alone
        if (!enter(ConnectionPhase::busy)) co_return Next::drop;

        if (!parser.is_done() && header_is(parser.get(), bhttp::field::expect, "100-continue")) {
            // the client waits for this before it sends the body
            if (!co_await write_all(continue_line, {})) co_return Next::drop;
        }
        // Beast reads as much as the buffer has room for, and the head left it small: without room, a
        // 200 MiB body would come in 512-byte reads.
        if (!parser.is_done()) buffer_.reserve(body_read_size);
        while (!parser.is_done()) {
            // a slow body is fine as long as it keeps moving
            deadline_->after(limits_.body_stall_timeout);
            auto [body_ec, body_n] = co_await bhttp::async_read_some(stream_, buffer_, parser, use_tuple);
            if (body_ec) {
                const Next next = co_await refuse(body_ec);
                co_return next;
            }
        }
        deadline_->never();
        buffer_.shrink_to_fit(); // an idle kept-alive connection should not hold the body's read room

        auto message = parser.release();
        const bool keep_alive = message.keep_alive();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.path = request.target.substr(0, request.target.find('?'));
        request.headers.reserve(std::distance(message.begin(), message.end()));
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = std::move(message.body());
        request.remote_address = remote_;
        request.client_fingerprint = client_fingerprint_;

        Response response = co_await dispatch(request);
        const bool head_only = request.method == "HEAD";
        request = Request{}; // the body may be large; it is not needed while the answer goes out

        if (!co_await send(std::move(response), keep_alive, head_only)) co_return Next::drop;
        co_return keep_alive ? Next::keep_going : Next::close_gracefully;
    }

    asio::awaitable<Response> dispatch(Request& request) {
        // the edge where a handler's exception becomes an answer
        try {
            co_return co_await router_->dispatch(request);
        } catch (...) {
        }
        co_return empty(500);
    }

    // Answers a failed head or body read, or just gives up on a connection that is gone or too slow.
    asio::awaitable<Next> refuse(error_code ec) {
        Response answer;
        if (ec == bhttp::error::body_limit)
            answer = text(413, body_limit_text);
        else if (is_parse_error(ec))
            answer = empty(400);
        else
            co_return Next::drop;
        const bool sent = co_await send(std::move(answer), false, false);
        co_return sent ? Next::close_draining : Next::drop;
    }

    asio::awaitable<bool> send(Response response, bool keep_alive, bool head_only) {
        const std::uint64_t length = response.file ? response.file->size : response.body.size();
        const std::string head = serialize_head(response, length, keep_alive);
        if (head_only || !has_body(response.status)) co_return co_await write_all(head, {});
        if (!response.file) co_return co_await write_all(head, response.body);
        if (!co_await write_all(head, {})) co_return false;
        co_return co_await send_file(*response.file);
    }

    // Writes in pieces, each under a fresh stall deadline, so a slow reader is fine and a dead one is not.
    asio::awaitable<bool> write_all(std::string_view head, std::string_view body) {
        std::size_t offset = 0;
        bool with_head = !head.empty();
        while (with_head || offset < body.size()) {
            const std::size_t take = std::min(write_piece_size, body.size() - offset);
            const std::array<asio::const_buffer, 2> pieces{with_head ? asio::buffer(head)
                                                                     : asio::const_buffer(),
                                                           asio::buffer(body.data() + offset, take)};
            deadline_->after(limits_.body_stall_timeout);
            auto [ec, n] = co_await asio::async_write(stream_, pieces, use_tuple);
            if (ec) co_return false;
            offset += take;
            with_head = false;
        }
        deadline_->never();
        co_return true;
    }

    // The head is out: a short or failed read can only end the connection.
    asio::awaitable<bool> send_file(const FileBody& file) {
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(file_piece_size, file.size)),
                          '\0');
        std::uint64_t offset = 0;
        while (offset < file.size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.size - offset));
            const int fd = file.fd;
            char* target = piece.data();
            auto read_piece = [fd, target, want, offset]() noexcept -> ssize_t {
                for (;;) {
                    const ssize_t n = ::pread(fd, target, want, static_cast<off_t>(offset));
                    if (n >= 0 || errno != EINTR) return n;
                }
            };
            const ssize_t got = co_await models::run_blocking(std::move(read_piece));
            if (got <= 0) co_return false;
            if (!co_await write_all({}, std::string_view(piece.data(), static_cast<std::size_t>(got))))
                co_return false;
            offset += static_cast<std::uint64_t>(got);
        }
        co_return true;
    }

    // Half-closes and, when the peer may still be sending a refused body, reads it away for a moment, so that
    // closing with unread data does not reset the connection before the peer has read the answer.
    asio::awaitable<void> close_gracefully(bool drain) {
        error_code ec;
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            stream_.shutdown(tcp::socket::shutdown_send, ec);
            if (drain && !ec) {
                deadline_->after(std::chrono::duration_cast<std::chrono::milliseconds>(lingering_close_time));
                std::array<char, 16 * 1024> sink;
                for (;;) {
                    auto [read_ec, n] = co_await stream_.async_read_some(asio::buffer(sink), use_tuple);
                    if (read_ec) break;
                }
            }
        } else {
            deadline_->after(std::chrono::duration_cast<std::chrono::milliseconds>(tls_shutdown_time));
            co_await stream_.async_shutdown(use_tuple);
        }
        deadline_->never();
    }
};

template <class Stream>
asio::awaitable<void> serve_connection(Stream stream, std::shared_ptr<const Router> router,
                                       ServerLimits limits, std::shared_ptr<ConnectionSlot> slot) {
    Session<Stream> session(stream, std::move(router), limits, std::move(slot));
    co_await session.run();
}

asio::awaitable<void> serve_leased(tcp::socket socket, std::shared_ptr<const Router> router,
                                   ServerLimits limits, ConnectionLease lease) {
    co_await serve_connection(std::move(socket), std::move(router), limits, lease.slot());
}

} // namespace

asio::awaitable<void> serve_http1_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                             ServerLimits limits, std::shared_ptr<ConnectionSlot> slot) {
    co_await serve_connection(std::move(socket), std::move(router), limits, std::move(slot));
}

asio::awaitable<void> serve_http1_connection(asio::ssl::stream<tcp::socket> stream,
                                             std::shared_ptr<const Router> router, ServerLimits limits,
                                             std::shared_ptr<ConnectionSlot> slot) {
    co_await serve_connection(std::move(stream), std::move(router), limits, std::move(slot));
}

asio::awaitable<void> serve_plain(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                  Workers& workers, ServerLimits limits) {
    StartConnection start = [router, limits](tcp::socket socket, ConnectionLease lease,
                                             asio::io_context& context) {
        asio::co_spawn(context, serve_leased(std::move(socket), router, limits, std::move(lease)),
                       asio::detached);
    };
    co_await accept_connections(acceptor, workers, limits.max_connections, std::move(start));
}

} // namespace tessaly::http
