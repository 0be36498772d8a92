// A fake peer: an in-process HTTPS server on a loopback address, on a thread of its own, that records what
// it receives and answers as told.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "support/certificate.hpp"

namespace tessaly::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

struct Recorded {
    std::size_t connection = 0; // which accepted connection carried it
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (beast::iequals(key, name)) return value;
        return "<absent>";
    }
};

struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool drop = false; // no answer: the connection is closed once the request has been read
};

// index: the position of the request among all requests this peer received (questions about partial files
// apart).
using Responder = std::function<Reply(const Recorded&, std::size_t index)>;
using QuestionResponder = std::function<Reply(const Recorded&)>;
inline constexpr const char* resume_question_path = "/p2p/media-resume";
inline constexpr const char* media_abort_path = "/p2p/media-abort";

class FakePeer {
  public:
    explicit FakePeer(Responder responder, std::string address = "127.0.0.2", std::uint16_t port = 0)
        : certificate_(TestCertificate::make({.common_name = "fake-peer"})),
          tls_(asio::ssl::context::tls_server),
          acceptor_(context_, tcp::endpoint(asio::ip::make_address(address), port)),
          responder_(std::move(responder)) {
        SSL_CTX_use_certificate(tls_.native_handle(), certificate_.cert.get());
        SSL_CTX_use_PrivateKey(tls_.native_handle(), certificate_.key.get());
        asio::co_spawn(context_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    // Gives every request the answer last set with answer() (200 and an empty body until then).
    explicit FakePeer(std::string address = "127.0.0.2", std::uint16_t port = 0)
        : FakePeer([this](const Recorded&, std::size_t) { return fixed_reply(); }, std::move(address), port) {
    }
    ~FakePeer() {
        context_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const std::string& fingerprint() const { return certificate_.fingerprint; }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clear_requests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }
    void answer(unsigned status, std::string body) {
        std::lock_guard lock(mutex_);
        fixed_reply_ = Reply{status, std::move(body)};
    }
    std::size_t connections() const { return connections_.load(); }
    // Questions about partial files: kept apart, answered 404 (as by a node that does not know them) unless
    // answer_questions says otherwise. Call before any request arrives.
    std::vector<Recorded> questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }
    void answer_questions(QuestionResponder responder) { question_responder_ = std::move(responder); }
    // Aborts of transfers: kept apart too, answered 404 (by a node that does not know them) unless
    // answer_aborts says otherwise. Call before any request arrives.
    std::vector<Recorded> aborts() const {
        std::lock_guard lock(mutex_);
        return aborts_;
    }
    void answer_aborts(QuestionResponder responder) { abort_responder_ = std::move(responder); }

  private:
    Reply fixed_reply() const {
        std::lock_guard lock(mutex_);
        return fixed_reply_;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(context_, session(std::move(socket), ++connections_), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket, std::size_t connection) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
        if (handshake) co_return;
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request_parser<beast::http::string_body> parser;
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
                std::lock_guard lock(mutex_);
                index = requests_.size();
                (question ? questions_ : abort ? aborts_ : requests_).push_back(recorded);
            }
            const Reply not_known{404, "Not Found", "text/plain"};
            Reply reply = question ? (question_responder_ ? question_responder_(recorded) : not_known)
                          : abort  ? (abort_responder_ ? abort_responder_(recorded) : not_known)
                                   : responder_(recorded, index);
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

    TestCertificate certificate_;
    asio::io_context context_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    Responder responder_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Recorded> requests_;
    std::vector<Recorded> questions_;
    QuestionResponder question_responder_;
    std::vector<Recorded> aborts_;
    QuestionResponder abort_responder_;
    Reply fixed_reply_;
    std::atomic<std::size_t> connections_{0};
};

// A loopback port that nobody listens on (bound, then released).
inline std::uint16_t closed_port(const char* address = "127.0.0.2") {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address(address), 0));
    return acceptor.local_endpoint().port();
}

} // namespace tessaly::test
