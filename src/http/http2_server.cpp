// HTTP/2 over an established TLS stream, driven by nghttp2 in memory: a reader coroutine feeds received
// bytes to the session, a writer coroutine sends what the session produces, and every complete request is
// dispatched to the router in a coroutine of its own. All of them run on the connection's single-threaded
// io_context, so the session needs no lock.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include "http/server.hpp"
#include "models/blocking.hpp"

namespace tessaly::http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Windows large enough that a 512 KiB chunk or a long upload is never throttled by round trips.
constexpr std::uint32_t initial_stream_window = 16u << 20;
constexpr std::int32_t connection_window = 64 << 20;
constexpr std::uint32_t max_concurrent_streams = 100;
// Name and value bytes plus 32 per field, as HTTP/2 counts a header list; larger requests get 431.
constexpr std::size_t max_header_list_bytes = 60 << 10;
constexpr std::size_t read_buffer_bytes = 64 << 10;
// The writer gathers this much of the session's output into one write.
constexpr std::size_t write_batch_bytes = 256 << 10;
// Files are answered in pieces of this size, read on the blocking pool one piece ahead.
constexpr std::size_t file_piece_bytes = 256 << 10;

constexpr std::string_view body_too_large_text = "Failed to buffer the request body: length limit exceeded";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Fields that belong to one HTTP/1.1 connection and are not allowed in HTTP/2.
bool connection_specific(std::string_view lower_name) {
    return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
           lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "content-length";
}

std::string address_text(const tcp::socket& socket) {
    error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "";
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

struct Stream {
    std::int32_t id = 0;
    Request request;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    bool body_too_large = false;   // the body is no longer collected; 413 is (being) answered
    bool answered = false;         // a response was submitted (or the handler runs and will submit one)
    bool responding = false;       // a response was submitted and waits for the client to take it
    bool closed = false;           // nghttp2 closed the stream; nothing may touch it any more
    bool request_complete = false; // the client ended its side (a refused body may still be arriving)
    bool headers_done = false;     // the request head is complete
    bool handling = false;         // the handler runs with the request (and its body)
    std::chrono::steady_clock::time_point began; // the first byte of the head
    std::size_t counted_body = 0;                // body bytes counted against the connection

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
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(ssl::stream<tcp::socket> stream, std::shared_ptr<const Router> router, ServerLimits limits,
            std::shared_ptr<ConnectionSlot> slot)
        : stream_(std::move(stream)), router_(std::move(router)), limits_(limits),
          wake_(stream_.get_executor()), watchdog_(stream_.get_executor()),
          remote_address_(address_text(stream_.next_layer())),
          client_fingerprint_(client_fingerprint(stream_)), slot_(std::move(slot)),
          last_activity_(clock::now()), opened_(slot_ ? slot_->accepted_at() : last_activity_) {}

    ~Session() {
        if (session_ != nullptr) nghttp2_session_del(session_);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool start();
    asio::awaitable<void> run() {
        using namespace asio::experimental::awaitable_operators;
        auto self = shared_from_this();
        if (slot_) {
            std::weak_ptr<Session> weak = self;
            slot_->on_evict([weak] {
                if (auto session = weak.lock()) session->finish();
            });
        }
        co_await (reader() && writer() && watchdog());
        if (slot_) slot_->on_evict(nullptr);
    }

  private:
    using clock = std::chrono::steady_clock;

    static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }
    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    void wake() { wake_.cancel(); }
    void touch() { last_activity_ = clock::now(); }
    void finish() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close(ignored);
        wake_.cancel();
        watchdog_.cancel();
    }
    // Request bodies are held until their handler is done with them; all of a connection's together are
    // bounded like a single one.
    void release_body(Stream& stream) {
        buffered_body_bytes_ -= stream.counted_body;
        stream.counted_body = 0;
        std::string().swap(stream.request.body);
    }
    bool session_over() const {
        return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
    }

    asio::awaitable<void> reader();
    asio::awaitable<void> writer();
    asio::awaitable<void> watchdog();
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
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user_data);
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

    ssl::stream<tcp::socket> stream_;
    std::shared_ptr<const Router> router_;
    ServerLimits limits_;
    nghttp2_session* session_ = nullptr;
    asio::steady_timer wake_;     // the writer sleeps on it; cancel() wakes it
    asio::steady_timer watchdog_; // idle and stall checks
    std::string remote_address_;
    std::string client_fingerprint_;
    std::shared_ptr<ConnectionSlot> slot_;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    clock::time_point last_activity_;
    clock::time_point opened_; // the accept: the first request's head is due head_timeout after it
    bool any_request_ = false;
    std::size_t buffered_body_bytes_ = 0;
    bool closed_ = false;
};

bool Session::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    const int created = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) {
        session_ = nullptr;
        return false;
    }
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_header_list_bytes)},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0)
        return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window) == 0;
}

asio::awaitable<void> Session::reader() {
    std::vector<std::uint8_t> buffer(read_buffer_bytes);
    while (!closed_) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec || closed_) break;
        touch();
        const auto consumed = nghttp2_session_mem_recv(session_, buffer.data(), n);
        if (consumed < 0) break; // not HTTP/2 at all, or the session cannot go on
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
            touch();
            continue;
        }
        if (session_over()) break;
        wake_.expires_at(clock::time_point::max());
        co_await wake_.async_wait(use_tuple);
    }
    finish();
}

// Closes a connection that has had no open stream for the idle time (before its first request: that sent
// no request head within the head time of the accept), that has moved no byte either way for the stall
// time while it waits for the client (a request body, or the client taking an answer), or that has a
// request head still incomplete after the head time (bytes trickling in do not make a head). A handler that
// is still working keeps the connection open however long it takes.
asio::awaitable<void> Session::watchdog() {
    while (!closed_) {
        const auto now = clock::now();
        auto next_check = now + limits_.body_stall_timeout;
        auto deadline = clock::time_point::max();
        if (streams_.empty()) {
            deadline = any_request_ ? last_activity_ + limits_.idle_timeout : opened_ + limits_.head_timeout;
        } else {
            for (const auto& [id, stream] : streams_) {
                if (!stream->request_complete || stream->responding)
                    deadline = std::min(deadline, last_activity_ + limits_.body_stall_timeout);
                if (!stream->headers_done)
                    deadline = std::min(deadline, stream->began + limits_.head_timeout);
            }
        }
        if (deadline != clock::time_point::max()) {
            if (now >= deadline) {
                nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
                wake();
                // The writer sends the GOAWAY and ends the session; a client that takes nothing is not waited
                // for.
                watchdog_.expires_after(std::chrono::seconds(1));
                co_await watchdog_.async_wait(use_tuple);
                break;
            }
            next_check = std::min(next_check, deadline);
        }
        watchdog_.expires_at(next_check);
        co_await watchdog_.async_wait(use_tuple);
    }
    finish();
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& self = of(user_data);
    // from here on the listener leaves the connection alone; if it took it back already, end here
    if (self.slot_ && !self.slot_->enter(ConnectionPhase::busy)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    self.any_request_ = true;
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    stream->began = clock::now();
    // the watchdog may sleep past this head's deadline
    if (self.watchdog_.expiry() > stream->began + self.limits_.head_timeout) self.watchdog_.cancel();
    stream->request.remote_address = self.remote_address_;
    stream->request.client_fingerprint = self.client_fingerprint_;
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
    if (stream->header_bytes > max_header_list_bytes) stream->headers_too_large = true;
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

int Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    Session& self = of(user_data);
    Stream* stream = self.find(stream_id);
    if (stream == nullptr || stream->body_too_large || stream->answered) return 0;
    std::string& body = stream->request.body;
    const std::size_t limit = self.router_->body_limit();
    if (len > limit - body.size() || len > limit - self.buffered_body_bytes_) {
        stream->body_too_large = true;
        self.release_body(*stream);
        self.respond(*stream, text(413, std::string(body_too_large_text)));
        return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    stream->counted_body += len;
    self.buffered_body_bytes_ += len;
    return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Session& self = of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) stream->headers_done = true;
    if (stream->answered) return 0;

    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (stream->headers_too_large) {
            self.respond(*stream, empty(431));
            return 0;
        }
        // A declared length over the limit is refused before any of the body arrives.
        if (auto declared = stream->request.header("content-length")) {
            std::uint64_t length = 0;
            const auto [end, ec] =
                std::from_chars(declared->data(), declared->data() + declared->size(), length);
            if (ec == std::errc::result_out_of_range ||
                (ec == std::errc() && end == declared->data() + declared->size() &&
                 length > self.router_->body_limit())) {
                stream->body_too_large = true;
                self.respond(*stream, text(413, std::string(body_too_large_text)));
                return 0;
            }
        }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        stream->request_complete = true;
        if (!stream->body_too_large) self.dispatch(*stream);
    }
    return 0;
}

int Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Session& self = of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    it->second->closed = true;
    if (!it->second->handling) self.release_body(*it->second);
    self.streams_.erase(it);
    self.touch();
    // never fails: a busy connection is not taken back
    if (self.streams_.empty() && self.slot_) self.slot_->enter(ConnectionPhase::idle);
    return 0;
}

void Session::dispatch(Stream& stream) {
    stream.answered = true;
    stream.handling = true;
    asio::co_spawn(stream_.get_executor(), handle(shared_from_this(), streams_.at(stream.id)),
                   asio::detached);
}

asio::awaitable<void> Session::handle(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
    Response response;
    try {
        response = co_await self->router_->dispatch(stream->request);
    } catch (const std::exception&) {
        // A handler that throws still answers, instead of leaving the client waiting for ever.
        response = empty(500);
    }
    stream->handling = false;
    self->release_body(*stream);
    if (self->closed_ || stream->closed) co_return;
    self->respond(*stream, std::move(response));
    self->wake();
}

void Session::respond(Stream& stream, Response response) {
    stream.answered = true;
    stream.responding = true;
    stream.response = std::move(response);
    Response& r = stream.response;

    const bool head = stream.request.method == "HEAD";
    const bool no_body = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    const std::uint64_t length = r.file ? r.file->size : r.body.size();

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
    for (const auto& [name, value] : r.headers) {
        std::string lower = lowercase(name);
        if (connection_specific(lower) || (lower == "content-type" && !r.content_type.empty())) continue;
        storage.push_back(std::move(lower));
        storage.push_back(value);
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
        asio::co_spawn(stream_.get_executor(), read_file_piece(shared_from_this(), streams_.at(stream.id)),
                       asio::detached);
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
    // This frame's copy keeps the descriptor open; the job itself captures only plain values, because g++ 12
    // destroys a temporary job with non-trivial captures twice when it is an argument inside co_await.
    const std::shared_ptr<FileBody> file = stream->response.file;
    const int fd = file->fd;
    const std::uint64_t offset = stream->file_next;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_piece_bytes, file->size - offset));
    // A file that shrank or cannot be read gives a short piece: the stream is reset rather than padded.
    std::string piece = co_await models::run_blocking([fd, offset, want]() {
        std::string data(want, '\0');
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, data.data() + got, want - got, static_cast<off_t>(offset + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
        return data;
    });
    stream->file_reading = false;
    if (self->closed_ || stream->closed) co_return;
    if (piece.size() < want) {
        stream->file_failed = true;
    } else {
        stream->file_buffer.erase(0, stream->file_buffer_pos);
        stream->file_buffer_pos = 0;
        stream->file_buffer += piece;
        stream->file_next = offset + want;
    }
    if (stream->file_deferred) {
        stream->file_deferred = false;
        nghttp2_session_resume_data(self->session_, stream->id);
    }
    self->wake();
}

} // namespace

asio::awaitable<void> serve_http2_connection(ssl::stream<tcp::socket> stream,
                                             std::shared_ptr<const Router> router, ServerLimits limits,
                                             std::shared_ptr<ConnectionSlot> slot) {
    auto session = std::make_shared<Session>(std::move(stream), std::move(router), limits, std::move(slot));
    if (!session->start()) co_return;
    co_await session->run();
}

} // namespace tessaly::http
