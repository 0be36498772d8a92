// HTTP/1.1 sessions: one coroutine per connection on its worker's single-threaded context, so nothing here
// needs a strand. Network errors come back as values (as_tuple); a silent or stalled peer is cut off by the
// connection's deadline. The body is read only as the request edge or a streaming handler asks for it.
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/accept.hpp"
#include "http/deadline.hpp"
#include "http/edge.hpp"
#include "http/server.hpp"
#include "models/detached.hpp"
#include "util/ascii.hpp"
#include "util/awaitable.hpp"

namespace tessaly::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using util::use_tuple;

constexpr std::size_t write_piece_size = 256 * 1024; // a stall deadline is renewed per piece
constexpr std::size_t file_piece_size = 256 * 1024;
constexpr std::size_t idle_read_size = 4096;
// Read room while a chunked body comes in: Beast reads as much as the buffer has room for, at most 64 KiB at
// a time, and the head left the buffer small (a long upload would come in 512-byte reads); with less room
// than a full read plus what is left of the last one, reads shrink. The parser copies the body out of it into
// the handler's own buffer (read_into), or into a piece of body_piece_size (read).
constexpr std::size_t body_read_size = 256 * 1024;
constexpr std::size_t body_piece_size = 64 * 1024;
constexpr auto lingering_close_time = std::chrono::seconds(2);
constexpr auto tls_shutdown_time = std::chrono::seconds(2);
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool is_parse_error(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool header_is(const Parser::value_type& head, bhttp::field name, std::string_view value) {
    const auto it = head.find(name);
    return it != head.end() && util::iequals(it->value(), value);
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
    for (const auto& [name, value] : answer_headers(response)) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (answer_has_body(response.status)) {
        head += "Content-Length: ";
        head += std::to_string(length);
        head += "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

template <class Stream> class Http1Session {
  public:
    Http1Session(Stream& stream, std::shared_ptr<const Router> router, ServerLimits limits,
                 std::shared_ptr<ConnectionSlot> slot)
        : stream_(stream), router_(std::move(router)), limits_(std::move(limits)),
          deadline_(stream.get_executor()), slot_(std::move(slot)) {}

    asio::awaitable<void> run() {
        auto& socket = stream_.lowest_layer();
        error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        context_ = connection_context(socket);
        context_.client_fingerprint = client_fingerprint(stream_);

        deadline_->on_cut([&socket] {
            error_code ignored;
            socket.close(ignored);
        });
        SlotRelease release{slot_};
        if (slot_) {
            slot_->on_evict([&socket] {
                error_code ignored;
                socket.close(ignored);
            });
            // the handshake before this session spent part of the time the first head has
            deadline_->at(slot_->accepted_at() + limits_.head_timeout);
        } else {
            deadline_->after(limits_.head_timeout);
        }
        deadline_->start();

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

    // The body of the request being served, read from the connection only when asked. A body of a declared
    // length goes from the connection straight into the handler's buffer (what the head's read took of it
    // first): the parser sees the head only, and no byte of the next request is read. A chunked body goes
    // through the parser, which takes its framing apart.
    class Body final : public BodySource {
      public:
        Body(Http1Session& session, Parser& parser, bool expects_continue)
            : session_(&session), parser_(parser), expects_continue_(expects_continue) {
            if (parser.is_done())
                left_ = 0;
            else if (!parser.chunked() && parser.content_length())
                left_ = *parser.content_length();
        }

        asio::awaitable<std::expected<std::string_view, BodyBroken>> read(std::size_t max) override {
            // a request without a body (every poll) gets no room: 64 KiB made and cleared per request
            if (session_ != nullptr && !broken_ && complete()) co_return std::string_view();
            if (room_.empty()) room_.resize(body_piece_size);
            auto got = co_await read_into(room_.data(), std::min(max, room_.size()));
            if (!got) co_return std::unexpected(std::move(got.error()));
            co_return std::string_view(room_.data(), *got);
        }

        asio::awaitable<std::expected<std::size_t, BodyBroken>> read_into(char* out,
                                                                          std::size_t max) override {
            if (session_ == nullptr || broken_) co_return std::unexpected(BodyBroken{"the request is over"});
            if (complete()) co_return std::size_t{0};
            Http1Session& session = *session_;
            if (expects_continue_ && !continued_) {
                // the client waits for this before it sends the body
                continued_ = true;
                if (!co_await session.write_all(continue_line, {})) co_return broken("the connection broke");
            }
            // a slow body is fine as long as it keeps moving
            if (end_by_)
                session.deadline_->at(*end_by_);
            else
                session.deadline_->after(session.limits_.body_stall_timeout);
            // each co_await a statement of its own: g++ 12 mishandles them as operands of ?:
            std::expected<std::size_t, BodyBroken> got;
            if (left_)
                got = co_await read_declared(out, max);
            else
                got = co_await read_chunked(out, max);
            session.deadline_->never();
            co_return got;
        }
        bool complete() const override { return left_ ? *left_ == 0 : parser_.is_done(); }

        bool is_broken() const { return broken_; }
        bool malformed() const { return malformed_; }
        bool continued() const { return continued_; }
        void detach() { session_ = nullptr; }
        // From now on every read must be done by this time, moving or not.
        void end_by(std::chrono::steady_clock::time_point when) { end_by_ = when; }
        // Reads the rest of the body and throws it away; false when it broke off.
        asio::awaitable<bool> discard() {
            while (!complete()) {
                auto piece = co_await read(body_read_size);
                if (!piece) co_return false;
            }
            co_return true;
        }

      private:
        // Up to max bytes of a body of a declared length: first what the head's read took of it, then from
        // the connection.
        asio::awaitable<std::expected<std::size_t, BodyBroken>> read_declared(char* out, std::size_t max) {
            Http1Session& session = *session_;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, *left_));
            auto& buffered = session.buffer_;
            std::size_t got = 0;
            if (buffered.size() > 0) {
                got = std::min(want, buffered.size());
                std::memcpy(out, buffered.data().data(), got);
                buffered.consume(got);
            } else {
                auto [ec, n] = co_await session.stream_.async_read_some(asio::buffer(out, want), use_tuple);
                if (ec) {
                    // told as the parser tells it: the body ended before its length
                    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                        ec = bhttp::error::partial_message;
                    co_return broken(ec.message());
                }
                got = n;
            }
            *left_ -= got;
            co_return got;
        }

        // Up to max bytes of a chunked body: the parser puts them straight into out.
        asio::awaitable<std::expected<std::size_t, BodyBroken>> read_chunked(char* out, std::size_t max) {
            Http1Session& session = *session_;
            if (!reserved_) {
                // Beast reads as much as the buffer has room for, and the head left it small.
                reserved_ = true;
                session.buffer_.reserve(body_read_size);
            }
            const std::size_t want = std::min(max, body_read_size);
            auto& body = parser_.get().body();
            body.data = out;
            body.size = want;
            body.more = true;
            for (;;) {
                auto [ec, n] =
                    co_await bhttp::async_read_some(session.stream_, session.buffer_, parser_, use_tuple);
                if (ec == bhttp::error::need_buffer) ec = {};
                if (ec) {
                    malformed_ = is_parse_error(ec);
                    co_return broken(ec.message());
                }
                if (body.size < want || parser_.is_done()) break;
            }
            co_return want - body.size;
        }

        std::unexpected<BodyBroken> broken(std::string why) {
            broken_ = true;
            return std::unexpected(BodyBroken{std::move(why)});
        }
        Http1Session* session_;
        Parser& parser_;
        std::string room_; // for read, which hands out a view
        bool reserved_ = false;
        bool expects_continue_;
        bool continued_ = false;
        bool broken_ = false;
        bool malformed_ = false; // broken by bytes that are not HTTP (a bad chunk), not by the connection
        std::optional<std::chrono::steady_clock::time_point> end_by_;
        std::optional<std::uint64_t> left_; // of a body of a declared length
    };

    Stream& stream_;
    std::shared_ptr<const Router> router_;
    ServerLimits limits_;
    DeadlineOwner deadline_;
    std::shared_ptr<ConnectionSlot> slot_;
    beast::flat_buffer buffer_;
    ConnectionContext context_;

    // The listener's close must not reach this session once it is gone.
    struct SlotRelease {
        const std::shared_ptr<ConnectionSlot>& slot;
        ~SlotRelease() {
            if (slot) slot->on_evict(nullptr);
        }
    };

    // Ends the body source with the request, whoever still holds it.
    struct BodyDetach {
        std::shared_ptr<Body>& body;
        ~BodyDetach() { body->detach(); }
    };

    bool enter(ConnectionPhase phase) { return !slot_ || slot_->enter(phase); }

    asio::awaitable<Next> serve_one() {
        Parser parser;
        parser.header_limit(limits_.head_size_limit);
        parser.body_limit(boost::none); // the request edge decides, by route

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
        deadline_->never();

        const auto& head = parser.get();
        const bool keep_alive = head.keep_alive();
        Request request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        request.path = request.target.substr(0, request.target.find('?'));
        request.headers.reserve(std::distance(head.begin(), head.end()));
        for (const auto& field : head)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        apply_context(request, context_);
        if (!parser.chunked()) request.content_length = parser.content_length().value_or(0);
        const bool head_only = request.method == "HEAD";
        const bool expects_continue =
            !parser.is_done() && header_is(head, bhttp::field::expect, "100-continue");

        auto body = std::make_shared<Body>(*this, parser, expects_continue);
        BodyDetach detach{body};
        Served served = co_await serve_request(*router_, request, body, limits_, context_.account);
        request = Request{}; // a buffered body may be large; it is not needed while the answer goes out
        if (body->is_broken()) {
            if (!body->malformed()) co_return Next::drop;
            const Next next = co_await refuse(bhttp::error::bad_chunk);
            co_return next;
        }

        if (!body->complete()) {
            if (expects_continue && !body->continued()) {
                // refused before the 100: the client sends nothing more
                if (!co_await send(std::move(served.response), false, head_only)) co_return Next::drop;
                co_return Next::close_draining;
            }
            if (served.body_refused) {
                // The answer goes first, then the rest is read away for a moment: a client that sends its
                // whole body before it reads (most do) then gets the answer instead of a reset.
                if (!co_await send(std::move(served.response), false, head_only)) co_return Next::drop;
                body->end_by(Clock::now() + lingering_close_time);
                if (!co_await body->discard()) co_return Next::drop;
                co_return Next::close_gracefully;
            }
            // The handler answered before the end of the body: read the rest away first, so that a browser,
            // which reports a network error for an answer that comes while it still sends, sees the answer.
            if (!co_await body->discard()) co_return Next::drop;
        }
        buffer_.shrink_to_fit(); // an idle kept-alive connection should not hold the body's read room

        if (!co_await send(std::move(served.response), keep_alive, head_only)) co_return Next::drop;
        co_return keep_alive ? Next::keep_going : Next::close_gracefully;
    }

    // Answers a failed head read, or just gives up on a connection that is gone or too slow.
    asio::awaitable<Next> refuse(error_code ec) {
        if (!is_parse_error(ec)) co_return Next::drop;
        const bool sent = co_await send(empty(400), false, false);
        co_return sent ? Next::close_draining : Next::drop;
    }

    asio::awaitable<bool> send(Response response, bool keep_alive, bool head_only) {
        const std::string head = serialize_head(response, answer_length(response), keep_alive);
        if (head_only || !answer_has_body(response.status)) co_return co_await write_all(head, {});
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
        std::uint64_t offset = 0;
        while (offset < file.size) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(file_piece_size, file.size - offset));
            auto piece = co_await read_file_piece(file, offset, want);
            if (!piece) co_return false;
            if (!co_await write_all({}, *piece)) co_return false;
            offset += want;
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
    Http1Session<Stream> session(stream, std::move(router), std::move(limits), std::move(slot));
    co_await session.run();
}

asio::awaitable<void> serve_leased(tcp::socket socket, std::shared_ptr<const Router> router,
                                   ServerLimits limits, ConnectionLease lease) {
    co_await serve_connection(std::move(socket), std::move(router), std::move(limits), lease.slot());
}

} // namespace

asio::awaitable<void> serve_http1_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                             ServerLimits limits, std::shared_ptr<ConnectionSlot> slot) {
    co_await serve_connection(std::move(socket), std::move(router), std::move(limits), std::move(slot));
}

asio::awaitable<void> serve_http1_connection(TlsStream stream, std::shared_ptr<const Router> router,
                                             ServerLimits limits, std::shared_ptr<ConnectionSlot> slot) {
    co_await serve_connection(std::move(stream), std::move(router), std::move(limits), std::move(slot));
}

asio::awaitable<void> serve_plain(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                  Workers& workers, ServerLimits limits) {
    StartConnection start = [router, limits](tcp::socket socket, ConnectionLease lease,
                                             asio::io_context& context) {
        asio::co_spawn(context, serve_leased(std::move(socket), router, limits, std::move(lease)),
                       models::log_escaped("соединение HTTP"));
    };
    co_await accept_connections(acceptor, workers, limits.max_connections, std::move(start));
}

} // namespace tessaly::http
