/*
 * Runs a small HTTPS server on a thread of its own, recording what clients send and replying as
 * the test has arranged. Each accepted connection becomes a coroutine that reads requests in a
 * loop, files each by its target as a question, an abort or an ordinary request, then picks the
 * reply. The mutex guards those three lists and the fixed reply, which the test's thread reaches
 * while the server runs. Constructing Server starts the listening and destroying it ends it.
 */
#include "support/fake_peer.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "support/certificate.hpp"

namespace tessaly::test {

namespace beast = boost::beast;

std::string Recorded::header(std::string_view name) const {
    // The first field of that name wins, whatever its case; the marker tells a missing header from
    // an empty one.
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return "<absent>";
}

struct FakePeer::Server {
    // An empty responder gives every request the answer last set with answer().
    Server(Responder responder, const std::string& address, std::uint16_t port)
        : certificate(TestCertificate::make({.common_name = "fake-peer"})),
          tls(asio::ssl::context::tls_server),
          acceptor(context, tcp::endpoint(asio::ip::make_address(address), port)),
          responder(std::move(responder)) {
        SSL_CTX_use_certificate(tls.native_handle(), certificate.cert.get());
        SSL_CTX_use_PrivateKey(tls.native_handle(), certificate.key.get());
        // Queued before the thread starts, because run() returns at once when the context has no
        // work.
        asio::co_spawn(context, accept_loop(), asio::detached);
        thread = std::thread([this] { context.run(); });
    }
    ~Server() {
        // Stopping makes run() return even while sessions wait on their clients; without it the
        // join would block.
        context.stop();
        thread.join();
    }

    Reply fixed() const {
        std::lock_guard lock(mutex);
        return fixed_reply;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Numbers start at 1 and are taken before the TLS handshake, so a client that refuses
            // the certificate still counts.
            asio::co_spawn(context, session(std::move(socket), ++connections), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket, std::size_t connection) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
        auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
        if (handshake) co_return;
        // Kept across requests because a read may take in bytes of the next one; the parser serves
        // a single message and is made anew.
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request_parser<beast::http::string_body> parser;
            // Raises Beast's default limit for request bodies, 1 MB, to 1 GiB.
            parser.body_limit(std::uint64_t(1) << 30);
            auto [read_error, read] =
                co_await beast::http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (read_error) co_return;
            auto& message = parser.get();
            Recorded recorded;
            recorded.connection = connection;
            recorded.method = std::string(message.method_string());
            recorded.target = std::string(message.target());
            for (const auto& field : message)
                recorded.headers.emplace_back(field.name_string(), field.value());
            recorded.body = std::move(message.body());
            std::size_t index = 0;
            const bool question = recorded.target == resume_question_path;
            const bool abort = recorded.target == media_abort_path;
            {
                std::lock_guard lock(mutex);
                // Taken before the push, so the first ordinary request has index 0; questions and
                // aborts do not advance it, and clear_requests() starts it over.
                index = requests.size();
                (question ? questions : abort ? aborts : requests).push_back(recorded);
            }
            const Reply not_known{404, "Not Found", "text/plain"};
            // The lock is released by now, so a responder may call requests() without deadlock. It
            // runs on the server's only thread, so a slow one holds up every connection.
            Reply reply = question    ? (question_responder ? question_responder(recorded) : not_known)
                          : abort     ? (abort_responder ? abort_responder(recorded) : not_known)
                          : responder ? responder(recorded, index)
                                      : fixed();
            // Ending the coroutine destroys the stream and closes the socket, so the client gets
            // no response.
            if (reply.drop) co_return;
            beast::http::response<beast::http::string_body> answer{beast::http::status(reply.status), 11};
            answer.set(beast::http::field::content_type, reply.content_type);
            answer.body() = reply.body;
            answer.keep_alive(message.keep_alive());
            answer.prepare_payload();
            auto [write_error, written] =
                co_await beast::http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
            if (write_error || !answer.keep_alive()) co_return;
        }
    }

    TestCertificate certificate;
    asio::io_context context;
    asio::ssl::context tls;
    tcp::acceptor acceptor;
    Responder responder;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<Recorded> requests;
    std::vector<Recorded> questions;
    QuestionResponder question_responder;
    std::vector<Recorded> aborts;
    QuestionResponder abort_responder;
    Reply fixed_reply;
    // Atomic because the server's thread increments it while connections() reads it without the
    // mutex.
    std::atomic<std::size_t> connections{0};
};

FakePeer::FakePeer(Responder responder, std::string address, std::uint16_t port)
    : server_(std::make_unique<Server>(std::move(responder), address, port)) {}

FakePeer::FakePeer(std::string address, std::uint16_t port)
    : FakePeer(Responder{}, std::move(address), port) {}

FakePeer::~FakePeer() = default;

std::uint16_t FakePeer::port() const {
    // Asks the socket, since with a requested port of 0 the system picks the real one.
    return server_->acceptor.local_endpoint().port();
}

const std::string& FakePeer::fingerprint() const {
    return server_->certificate.fingerprint;
}

std::vector<Recorded> FakePeer::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->requests;
}

void FakePeer::clear_requests() {
    std::lock_guard lock(server_->mutex);
    server_->requests.clear();
}

void FakePeer::answer(unsigned status, std::string body) {
    std::lock_guard lock(server_->mutex);
    server_->fixed_reply = Reply{status, std::move(body)};
}

std::size_t FakePeer::connections() const {
    return server_->connections.load();
}

std::vector<Recorded> FakePeer::questions() const {
    std::lock_guard lock(server_->mutex);
    return server_->questions;
}

void FakePeer::answer_questions(QuestionResponder responder) {
    server_->question_responder = std::move(responder);
}

std::vector<Recorded> FakePeer::aborts() const {
    std::lock_guard lock(server_->mutex);
    return server_->aborts;
}

void FakePeer::answer_aborts(QuestionResponder responder) {
    server_->abort_responder = std::move(responder);
}

std::uint16_t closed_port(const char* address) {
    asio::io_context context;
    // Port 0 lets the system choose a free port; the acceptor closes on return, so it no longer
    // listens there.
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address(address), 0));
    return acceptor.local_endpoint().port();
}

} // namespace tessaly::test
