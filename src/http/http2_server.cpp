// HTTP/2 over an established TLS stream, driven by nghttp2 in memory: a reader coroutine feeds received
// bytes to the session, a writer coroutine sends what the session produces, and every request whose head is
// complete goes to the request edge in a coroutine of its own, its body following as the handler reads it.
// All of them run on the connection's single-threaded io_context, so the session needs no lock.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include "http/deadline.hpp"
#include "http/edge.hpp"
#include "http/server.hpp"
#include "models/detached.hpp"
#include "util/ascii.hpp"
#include "util/awaitable.hpp"

namespace tessaly::http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Each stream may have 1 MiB of its body in flight (two 512 KiB chunks), the connection 4 MiB: window is
// handed back only as handlers take the data, so that is all the memory request bodies hold on a connection.
constexpr std::uint32_t initial_stream_window = 1u << 20;
constexpr std::int32_t connection_window = 4 << 20;
// A trusted peer may keep many requests open at once; a client without a trusted certificate needs a
// handful (an identity request, a text, a delivery's chunk), and each stream costs window and header room.
constexpr std::uint32_t max_concurrent_streams = 100;
constexpr std::uint32_t max_concurrent_streams_untrusted = 8;
// Name and value bytes plus 32 per field, as HTTP/2 counts a header list; larger requests get 431, and the
// bound is advertised. A list twice as large ends the connection at once: nothing more of the block is
// decoded (a small block can expand to megabytes through the header table), and the address gets a strike.
constexpr std::size_t max_header_list_bytes = 60 << 10;
constexpr std::size_t header_list_cut_bytes = 2 * max_header_list_bytes;
// One read of a TLS stream hands out at most one record's plain text (16 KiB): a larger buffer would only be
// zero-filled memory, held by every connection for as long as it lives.
constexpr std::size_t read_buffer_bytes = 16 << 10;
// The writer gathers this much of the session's output into one write.
constexpr std::size_t write_batch_bytes = 256 << 10;
// Files are answered in pieces of this size, read on the blocking pool one piece ahead.
constexpr std::size_t file_piece_bytes = 256 << 10;
// The window every connection has by the protocol; what the node grants beyond it is held against the
// process's HTTP/2 total, so a connection that finds the total near gets less.
constexpr std::int32_t protocol_window = 65535;
// What a connection's window asks of the total beyond the protocol's.
constexpr std::size_t window_want = static_cast<std::size_t>(connection_window - protocol_window);
// A client without a trusted certificate starts at the protocol's windows, for the connection and for each
// stream, and is given more only as its handlers take its bytes, while the total has room: the first
// connections of a flood cannot take the windows' part before the rest of it exists, and a body that nobody
// reads (the budget full) holds no more than the protocol's window.
constexpr std::uint32_t initial_stream_window_untrusted = protocol_window;
// The total counts every connection's protocol window, read buffer and read-ahead among its own bytes.
static_assert(http2_connection_own_bytes >= protocol_window + read_buffer_bytes + read_ahead_small_bytes);
// Header blocks are held against the total in steps of this size.
constexpr std::size_t header_hold_step = 4 << 10;
// An answer up to this size goes out even when the total is spent; a larger answer to a GET or HEAD that
// does not fit is replaced by 503 (any other goes out, counted as far as the total allows).
constexpr std::size_t small_answer_bytes = 16 << 10;
// After a GOAWAY for a passed deadline, the client has this long to take it before the connection closes.
constexpr auto goaway_grace = std::chrono::seconds(1);

using util::use_tuple;

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = util::ascii_lower(c);
    return out;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

class Session;

struct Stream {
    explicit Stream(const asio::any_io_executor& executor) : reader_wake(executor) {}
    std::int32_t id = 0;
    Request request;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    bool answered = false;         // a response was submitted (or the handler runs and will submit one)
    bool responding = false;       // a response was submitted and waits for the client to take it
    bool closed = false;           // nghttp2 closed the stream; nothing may touch it any more
    bool request_complete = false; // the client ended its side
    bool headers_done = false;     // the request head is complete
    bool handling = false;         // the handler runs with the request
    bool body_unwanted = false;    // the handler is done: body bytes still arriving are thrown away
    std::chrono::steady_clock::time_point began; // the first byte of the head
    // The stream's own last step: body bytes received or taken by its handler, answer bytes sent. Frames of
    // other kinds (PING, SETTINGS, WINDOW_UPDATE, other streams) are no progress of this one.
    std::chrono::steady_clock::time_point progress;

    // Body bytes received and not yet taken by the handler (bounded by the stream's window).
    std::string pending;
    std::size_t pending_pos = 0;
    bool reader_waiting = false;
    asio::steady_timer reader_wake; // the handler's read sleeps on it

    // The response being sent.
    Response response;
    std::vector<std::string> header_storage;
    std::size_t body_offset = 0; // memory body
    // File body: bytes read ahead, the file offset of the next piece, whether a read is running, whether
    // nghttp2 was told to wait for it.
    std::string file_buffer;
    std::size_t file_buffer_pos = 0;
    std::uint64_t file_next = 0;
    bool file_reading = false;
    bool file_deferred = false;
    bool file_failed = false;

    // What the stream holds of the HTTP/2 total: its header block, then its waiting answer.
    HeldBytes::Hold held;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(TlsStream stream, std::shared_ptr<const Router> router, ServerLimits limits,
            std::shared_ptr<ConnectionSlot> slot)
        : stream_(std::move(stream)), router_(std::move(router)), limits_(std::move(limits)),
          wake_(stream_.get_executor()), grace_(stream_.get_executor()), deadline_(stream_.get_executor()),
          context_(connection_context(stream_.next_layer())), slot_(std::move(slot)),
          last_activity_(clock::now()), opened_(slot_ ? slot_->accepted_at() : last_activity_) {
        context_.client_fingerprint = client_fingerprint(stream_);
    }

    ~Session() {
        if (session_ != nullptr) nghttp2_session_del(session_);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool start();
    asio::awaitable<void> run() {
        using namespace asio::experimental::awaitable_operators;
        auto self = shared_from_this();
        std::weak_ptr<Session> weak = self;
        if (slot_) {
            slot_->on_evict([weak] {
                if (auto session = weak.lock()) session->finish();
            });
        }
        deadline_->on_cut([weak] {
            if (auto session = weak.lock()) session->expire();
        });
        rearm();
        deadline_->start();
        co_await (reader() && writer());
        if (slot_) slot_->on_evict(nullptr);
    }

  private:
    using clock = std::chrono::steady_clock;
    friend class Body;

    // The body of one stream for its handler; the window is handed back as the handler takes bytes. A piece
    // handed out is given back only when the handler asks for the next one or lets the body go: until then
    // it is in memory as much as the bytes in the window are (a handler waiting for room in the budget holds
    // its piece, and the sender waits with it).
    class Body final : public BodySource {
      public:
        Body(std::weak_ptr<Session> session, Stream* stream)
            : session_(std::move(session)), stream_(stream) {}
        ~Body() override;
        Body(const Body&) = delete;
        Body& operator=(const Body&) = delete;
        asio::awaitable<std::expected<std::string_view, BodyBroken>> read(std::size_t max) override;
        bool complete() const override {
            return stream_->request_complete && stream_->pending_pos == stream_->pending.size();
        }

      private:
        void give_back_taken(Session& session);
        std::weak_ptr<Session> session_;
        Stream* stream_; // kept alive by the handler's coroutine, which holds the stream
        std::string taken_;
        std::size_t unreturned_ = 0; // bytes of taken_ whose window is still closed
    };

    static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }
    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    void wake() { wake_.cancel(); }
    // Requests coming and going are what keeps a connection from being idle; PINGs are not.
    void touch() { last_activity_ = clock::now(); }
    void finish() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close(ignored);
        wake_.cancel();
        grace_.cancel();
        deadline_->stop();
        for (auto& [id, stream] : streams_)
            stream->reader_wake.cancel();
    }
    // The deadline passed: say goodbye with a GOAWAY, and close if the client does not take it in time.
    void expire() {
        if (closed_) return;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        wake();
        grace_.expires_after(goaway_grace);
        std::weak_ptr<Session> weak = shared_from_this();
        grace_.async_wait([weak](const error_code& ec) {
            if (auto session = weak.lock(); session && !ec) session->finish();
        });
    }
    // The one deadline of the connection, from its state: no stream for the idle time (before the first
    // request: the head time from the accept), a head incomplete for the head time, or no progress of a
    // stream for the stall time while its handler waits for body bytes or the client does not take its
    // answer (a zero window included). A handler that works, or that does not read its body, keeps the
    // connection open however long it takes.
    void rearm() {
        if (closed_) return;
        auto deadline = clock::time_point::max();
        if (streams_.empty()) {
            deadline = any_request_ ? last_activity_ + limits_.idle_timeout : opened_ + limits_.head_timeout;
        } else {
            for (const auto& [id, stream] : streams_) {
                const bool discarding = stream->body_unwanted && !stream->request_complete;
                if (stream->reader_waiting || stream->responding || discarding)
                    deadline = std::min(deadline, stream->progress + limits_.body_stall_timeout);
                if (!stream->headers_done)
                    deadline = std::min(deadline, stream->began + limits_.head_timeout);
            }
        }
        deadline_->at(deadline);
    }
    // Body bytes nobody will read give their window back at once.
    void drop_pending(Stream& stream) {
        const std::size_t left = stream.pending.size() - stream.pending_pos;
        if (left > 0) nghttp2_session_consume(session_, stream.id, left);
        std::string().swap(stream.pending);
        stream.pending_pos = 0;
    }
    // Before `consumed` body bytes of the stream are handed back: while the total is near, a connection
    // holding more window than its share (HeldBytes::window_target) does not reopen those bytes, neither for
    // the connection nor for the stream, and gives them back to the total; one holding less grows back, a
    // stranger's by no more than the bytes just taken, and so its stream's too.
    // nghttp2 lowers a window by withholding WINDOW_UPDATE, so what the client was promised stays valid.
    void resize_window(Stream& stream, std::size_t consumed) {
        const std::size_t granted = window_held_.bytes();
        std::size_t target = limits_.http2_held->window_target(window_want);
        if (!trusted_) target = std::min(target, granted + consumed);
        std::size_t now = granted;
        if (granted > target) {
            const std::size_t cut = std::min(consumed, granted - target);
            window_held_.give_back(cut);
            now -= cut;
        } else if (granted < target) {
            now += window_held_.take_up_to(target - granted, true);
        }
        if (now == granted && trusted_) return;
        const auto window = protocol_window + static_cast<std::int32_t>(now);
        if (now != granted) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
        // a stream never has more window than its connection, nor more than a stream is given at all
        auto stream_window = std::min(window, static_cast<std::int32_t>(initial_stream_window));
        const auto stream_now = nghttp2_session_get_stream_effective_local_window_size(session_, stream.id);
        if (!trusted_ && stream_now >= 0) {
            const auto grown = static_cast<std::int64_t>(stream_now) + static_cast<std::int64_t>(consumed);
            stream_window = static_cast<std::int32_t>(std::min<std::int64_t>(stream_window, grown));
        }
        if (stream_now >= 0 && stream_now != stream_window)
            nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream.id, stream_window);
    }
    bool session_over() const {
        return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
    }

    asio::awaitable<void> reader();
    asio::awaitable<void> writer();
    // Both take the session as a parameter: it must be held from the moment the coroutine is made, not
    // only once its body starts running.
    static asio::awaitable<void> handle(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream);
    static asio::awaitable<void> read_file_piece(std::shared_ptr<Session> self,
                                                 std::shared_ptr<Stream> stream);

    void dispatch(Stream& stream);
    void respond(Stream& stream, Response response);
    ssize_t produce_file(Stream& stream, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t flags, void* user_data);
    static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t len, void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user_data);
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

    TlsStream stream_;
    std::shared_ptr<const Router> router_;
    ServerLimits limits_;
    nghttp2_session* session_ = nullptr;
    asio::steady_timer wake_;  // the writer sleeps on it; cancel() wakes it
    asio::steady_timer grace_; // after a GOAWAY for a passed deadline
    DeadlineOwner deadline_;
    ConnectionContext context_;
    std::shared_ptr<ConnectionSlot> slot_;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    clock::time_point last_activity_;
    clock::time_point opened_; // the accept: the first request's head is due head_timeout after it
    bool any_request_ = false;
    bool closed_ = false;
    bool trusted_ = false;        // the client presented a certificate of a trusted peer
    HeldBytes::Hold window_held_; // the connection window granted beyond the protocol's
};

bool Session::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // window goes back only as handlers take the data (nghttp2_session_consume)
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) {
        session_ = nullptr;
        return false;
    }
    trusted_ = !context_.client_fingerprint.empty() && limits_.trusted_client &&
               limits_.trusted_client(context_.client_fingerprint);
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
         trusted_ ? max_concurrent_streams : max_concurrent_streams_untrusted},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
         trusted_ ? initial_stream_window : initial_stream_window_untrusted},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_header_list_bytes)},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0)
        return false;
    window_held_ = limits_.http2_held->window_hold_for(context_.remote_address, http2_connection_own_bytes);
    const std::size_t extra = trusted_ ? window_held_.take_up_to(window_want, true) : 0;
    // A stranger's bytes come through the protocol's windows, grown only as they are read: the large
    // read-ahead buffer, 128 KiB more for every connection of a flood, is not what they need.
    if (!trusted_) stream_.keep_read_buffer_small();
    if (extra == 0) return true;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 protocol_window + static_cast<std::int32_t>(extra)) == 0;
}

asio::awaitable<void> Session::reader() {
    std::vector<std::uint8_t> buffer(read_buffer_bytes);
    while (!closed_) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec || closed_) break;
        const auto consumed = nghttp2_session_mem_recv(session_, buffer.data(), n);
        if (consumed < 0) break; // not HTTP/2 at all, or the session cannot go on
        rearm();
        wake();
        // Both sides are done: the writer flushes what is left and then closes.
        if (session_over()) co_return;
    }
    finish();
}

asio::awaitable<void> Session::writer() {
    std::string out;
    while (!closed_) {
        // Gather what the session has to say; nothing can add to it between the last empty answer and the
        // wait below, because everything runs on this one thread.
        out.clear();
        while (out.size() < write_batch_bytes) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                finish();
                co_return;
            }
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.empty()) {
            auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(out), use_tuple);
            if (ec) break;
            rearm();
            continue;
        }
        if (session_over()) break;
        rearm();
        wake_.expires_at(clock::time_point::max());
        co_await wake_.async_wait(use_tuple);
    }
    finish();
}

Session::Body::~Body() {
    if (auto session = session_.lock()) give_back_taken(*session);
}

void Session::Body::give_back_taken(Session& session) {
    const std::size_t n = std::exchange(unreturned_, 0);
    if (n == 0 || session.closed_ || stream_->closed) return;
    session.resize_window(*stream_, n);
    nghttp2_session_consume(session.session_, stream_->id, n);
    session.wake(); // the writer sends the WINDOW_UPDATE
}

asio::awaitable<std::expected<std::string_view, BodyBroken>> Session::Body::read(std::size_t max) {
    for (;;) {
        auto session = session_.lock();
        if (!session || session->closed_ || stream_->closed)
            co_return std::unexpected(BodyBroken{"the stream was closed before the end of its body"});
        give_back_taken(*session); // the handler is done with the piece it had
        Stream& stream = *stream_;
        const std::size_t left = stream.pending.size() - stream.pending_pos;
        if (left > 0) {
            const std::size_t n = std::min(max, left);
            if (stream.pending_pos == 0 && n == left) {
                taken_.swap(stream.pending);
                stream.pending.clear();
            } else {
                taken_.assign(stream.pending, stream.pending_pos, n);
                stream.pending_pos += n;
                if (stream.pending_pos == stream.pending.size()) {
                    stream.pending.clear();
                    stream.pending_pos = 0;
                }
            }
            unreturned_ = n;
            stream.progress = clock::now();
            co_return std::string_view(taken_);
        }
        if (stream.request_complete) co_return std::string_view();
        if (!stream.reader_waiting) stream.progress = clock::now();
        stream.reader_waiting = true;
        session->rearm();
        stream.reader_wake.expires_at(clock::time_point::max());
        session.reset(); // a sleeping read must not keep the connection alive
        co_await stream.reader_wake.async_wait(use_tuple);
        stream.reader_waiting = false;
    }
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& self = of(user_data);
    // from here on the listener leaves the connection alone; if it took it back already, end here
    if (self.slot_ && !self.slot_->enter(ConnectionPhase::busy)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    self.any_request_ = true;
    auto stream = std::make_shared<Stream>(self.stream_.get_executor());
    stream->id = frame->hd.stream_id;
    stream->began = clock::now();
    stream->progress = stream->began;
    stream->held = self.limits_.http2_held->hold_for(self.context_.remote_address);
    self.touch();
    apply_context(stream->request, self.context_);
    self.streams_[stream->id] = std::move(stream);
    return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Session& self = of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > header_list_cut_bytes) {
        if (self.limits_.gate) self.limits_.gate->strike(self.context_.remote_address);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (stream->header_bytes > max_header_list_bytes) stream->headers_too_large = true;
    if (!stream->headers_too_large && stream->header_bytes > stream->held.bytes() &&
        !stream->held.take(std::max(header_hold_step, stream->header_bytes - stream->held.bytes())))
        stream->headers_too_large = true; // the total is spent: refused like an oversized block
    // Trailers are counted against the limit but not kept.
    if (stream->headers_too_large || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;

    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Request& request = stream->request;
    if (n == ":method") {
        request.method = std::move(v);
    } else if (n == ":path") {
        request.path = v.substr(0, v.find('?'));
        request.target = std::move(v);
    } else if (n == ":authority") {
        // HTTP/1.1 carries this as Host; handlers see the same field either way.
        request.headers.emplace_back("host", std::move(v));
    } else if (!n.empty() && n.front() != ':') {
        request.headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
}

int Session::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    Session& self = of(user_data);
    Stream* stream = self.find(stream_id);
    if (stream != nullptr) stream->progress = clock::now();
    if (stream == nullptr || stream->body_unwanted) {
        nghttp2_session_consume(session, stream_id, len);
        return 0;
    }
    stream->pending.append(reinterpret_cast<const char*>(data), len);
    if (stream->reader_waiting) stream->reader_wake.cancel();
    return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Session& self = of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ends) {
        stream->request_complete = true;
        if (stream->reader_waiting) stream->reader_wake.cancel();
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    stream->headers_done = true;
    if (stream->headers_too_large) {
        stream->body_unwanted = true;
        self.respond(*stream, empty(431));
        return 0;
    }
    // The head is complete: the request goes to the edge now, its body follows as it arrives.
    if (ends)
        stream->request.content_length = 0;
    else if (auto declared = stream->request.header("content-length"))
        stream->request.content_length = parse_length(*declared);
    self.dispatch(*stream);
    return 0;
}

int Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0)
        if (Stream* stream = of(user_data).find(frame->hd.stream_id)) stream->progress = clock::now();
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    // The answer is out. A body still arriving is thrown away as it comes (no reset: clients such as curl
    // report a reset stream as a failure even after a complete answer).
    if (Stream* stream = of(user_data).find(frame->hd.stream_id)) stream->responding = false;
    return 0;
}

int Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Session& self = of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    Stream& stream = *it->second;
    stream.closed = true;
    stream.held.reset();
    stream.reader_wake.cancel();
    std::string().swap(stream.pending); // its window went with the stream
    self.streams_.erase(it);
    self.touch();
    // never fails: a busy connection is not taken back
    if (self.streams_.empty() && self.slot_) self.slot_->enter(ConnectionPhase::idle);
    return 0;
}

void Session::dispatch(Stream& stream) {
    stream.answered = true;
    stream.handling = true;
    auto handler = handle(shared_from_this(), streams_.at(stream.id));
    asio::co_spawn(stream_.get_executor(), std::move(handler), models::log_escaped("запрос HTTP/2"));
}

asio::awaitable<void> Session::handle(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
    auto body = std::make_shared<Body>(self, stream.get());
    Served served =
        co_await serve_request(*self->router_, stream->request, body, self->limits_, self->context_.account);
    stream->handling = false;
    stream->request.body_source.reset();
    body.reset();
    if (self->closed_ || stream->closed) co_return;
    stream->body_unwanted = true;
    self->drop_pending(*stream);
    self->respond(*stream, std::move(served.response));
    self->wake();
}

void Session::respond(Stream& stream, Response response) {
    stream.answered = true;
    stream.responding = true;
    stream.progress = clock::now();
    // The answer waits in memory until the client takes it: it is held against the total. Only the answer
    // to a request that changed nothing is replaced, so that no work done is reported as not done.
    const std::size_t waiting = response.file ? 2 * file_piece_bytes : response.body.size();
    const bool safe = stream.request.method == "GET" || stream.request.method == "HEAD";
    if (safe && waiting > small_answer_bytes && !stream.held.take(waiting))
        response = empty(503);
    else if (waiting > 0)
        stream.held.take_up_to(waiting);
    stream.response = std::move(response);
    Response& r = stream.response;

    const bool head = stream.request.method == "HEAD";
    const bool no_body = head || !answer_has_body(r.status);
    const std::uint64_t length = answer_length(r);

    auto& storage = stream.header_storage;
    storage.clear();
    storage.reserve(2 * (r.headers.size() + 3));
    storage.push_back(":status");
    storage.push_back(std::to_string(r.status));
    if (!r.content_type.empty()) {
        storage.push_back("content-type");
        storage.push_back(r.content_type);
    }
    if (!no_body || head) {
        storage.push_back("content-length");
        storage.push_back(std::to_string(length));
    }
    for (auto& [name, value] : answer_headers(r)) {
        storage.push_back(lowercase(name));
        storage.push_back(std::move(value));
    }
    std::vector<nghttp2_nv> fields;
    fields.reserve(storage.size() / 2);
    for (std::size_t i = 0; i + 1 < storage.size(); i += 2) {
        fields.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(storage[i].data()),
                                    reinterpret_cast<std::uint8_t*>(storage[i + 1].data()), storage[i].size(),
                                    storage[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    }

    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    const bool with_body = !no_body && length > 0;
    if (nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                with_body ? &provider : nullptr) != 0)
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    rearm();
}

ssize_t Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    if (stream.response.file) return of(user_data).produce_file(stream, buf, length, data_flags);
    const std::string& body = stream.response.body;
    const std::size_t n = std::min(length, body.size() - stream.body_offset);
    std::memcpy(buf, body.data() + stream.body_offset, n);
    stream.body_offset += n;
    if (stream.body_offset == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

ssize_t Session::produce_file(Stream& stream, std::uint8_t* buffer, std::size_t length,
                              std::uint32_t* flags) {
    if (stream.file_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE; // resets only this stream
    const std::uint64_t size = stream.response.file->size;
    const std::size_t available = stream.file_buffer.size() - stream.file_buffer_pos;
    // Keep one piece in hand: start the next read while this one is being sent.
    if (!stream.file_reading && stream.file_next < size && available < file_piece_bytes) {
        stream.file_reading = true;
        auto reading = read_file_piece(shared_from_this(), streams_.at(stream.id));
        asio::co_spawn(stream_.get_executor(), std::move(reading),
                       models::log_escaped("чтение файла для HTTP/2"));
    }
    if (available == 0) {
        if (stream.file_next >= size && !stream.file_reading) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        stream.file_deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, available);
    std::memcpy(buffer, stream.file_buffer.data() + stream.file_buffer_pos, n);
    stream.file_buffer_pos += n;
    if (stream.file_buffer_pos == stream.file_buffer.size() && stream.file_next >= size &&
        !stream.file_reading)
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

asio::awaitable<void> Session::read_file_piece(std::shared_ptr<Session> self,
                                               std::shared_ptr<Stream> stream) {
    // This frame's copy keeps the descriptor open while the piece is read.
    const std::shared_ptr<FileBody> file = stream->response.file;
    const std::uint64_t offset = stream->file_next;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_piece_bytes, file->size - offset));
    auto piece = co_await http::read_file_piece(*file, offset, want);
    stream->file_reading = false;
    if (self->closed_ || stream->closed) co_return;
    if (!piece) {
        // a file that shrank or cannot be read: the stream is reset rather than padded
        stream->file_failed = true;
    } else {
        stream->file_buffer.erase(0, stream->file_buffer_pos);
        stream->file_buffer_pos = 0;
        stream->file_buffer += *piece;
        stream->file_next = offset + want;
    }
    if (stream->file_deferred) {
        stream->file_deferred = false;
        nghttp2_session_resume_data(self->session_, stream->id);
    }
    self->wake();
}

} // namespace

asio::awaitable<void> serve_http2_connection(TlsStream stream, std::shared_ptr<const Router> router,
                                             ServerLimits limits, std::shared_ptr<ConnectionSlot> slot) {
    auto session =
        std::make_shared<Session>(std::move(stream), std::move(router), std::move(limits), std::move(slot));
    if (!session->start()) co_return;
    co_await session->run();
}

} // namespace tessaly::http
