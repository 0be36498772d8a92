// Shared fixtures of the control API tests: a node state with real HTTPS clients, a fake peer (an in-process
// HTTPS server on a loopback address that records what it receives and answers as told), and helpers that
// run one handler to completion.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "http/message.hpp"
#include "models/app_state.hpp"
#include "tls/https_client.hpp"
#include "tls/identity.hpp"

namespace tessaly::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// Sixty-four lower-case hex digits, the shape of a SHA-256 fingerprint. make_state hands it to the
// node as its own identity, and no certificate stands behind it.
inline const std::string own_fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A self-signed P-256 certificate made with OpenSSL directly, so the fake peer does not depend on the
// node's own identity code.
struct TestCertificate {
    // Both pointers carry OpenSSL's own free functions as deleters, set in make(), so copies of
    // the struct share one certificate and one key.
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
    std::string fingerprint;

    static TestCertificate make() {
        TestCertificate made;
        made.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
        made.cert.reset(X509_new(), X509_free);
        X509* x = made.cert.get();
        // X.509 versions are stored counting from zero, so 2 means version 3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // The validity runs from an hour ago to 365 days ahead, so a slightly slow clock on the
        // checking side does not find the certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("fake-peer"), -1, -1, 0);
        // Using the subject as issuer makes the certificate self-signed. The name is copied here,
        // so the CN entry has to be added first.
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, made.key.get());
        // The signature covers the fields set above, so signing comes last; a field changed
        // afterwards would no longer match it.
        X509_sign(x, made.key.get(), EVP_sha256());
        // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length. The
        // fingerprint is taken over the whole DER encoding, and the buffer is then released with
        // OPENSSL_free.
        unsigned char* der = nullptr;
        const int length = i2d_X509(x, &der);
        made.fingerprint = tls::fingerprint_of(std::string_view(reinterpret_cast<char*>(der), length));
        OPENSSL_free(der);
        return made;
    }
};

struct Recorded {
    // Numbered from 1, because accept_loop increments the counter before passing it on.
    std::size_t connection = 0; // which accepted connection carried it
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Compares names without regard to case and returns the first match. The marker for a missing
    // header lets a test tell it from one sent with an empty value.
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
};

// index: the position of the request among all requests this peer received (questions about partial files
// apart).
using Responder = std::function<Reply(const Recorded&, std::size_t index)>;
using QuestionResponder = std::function<Reply(const Recorded&)>;
// Compared with the whole request target, so the same path with a query string would count as an
// ordinary request.
inline constexpr const char* resume_question_path = "/p2p/media-resume";

// One thread runs the context, and the accept loop and all sessions are coroutines on it, so two
// responders never run at the same time. The test's own thread reads the records through the
// locking getters.
class FakePeer {
  public:
    // Port 0 lets the system choose a free port, which port() then reports. The acceptor is
    // already listening when the constructor returns, so a client may connect at once.
    explicit FakePeer(Responder responder, std::string address = "127.0.0.2", std::uint16_t port = 0)
        : certificate_(TestCertificate::make()), tls_(asio::ssl::context::tls_server),
          acceptor_(context_, tcp::endpoint(asio::ip::make_address(address), port)),
          responder_(std::move(responder)) {
        SSL_CTX_use_certificate(tls_.native_handle(), certificate_.cert.get());
        SSL_CTX_use_PrivateKey(tls_.native_handle(), certificate_.key.get());
        // Queued before the thread starts, because run() returns immediately when the context has
        // no work.
        asio::co_spawn(context_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    // Stopping makes run() return without waiting for open sessions. The join must follow before
    // the members are destroyed, since the thread uses them.
    ~FakePeer() {
        context_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const std::string& fingerprint() const { return certificate_.fingerprint; }
    // Returns a copy made under the lock, so the caller's list does not change while sessions go
    // on recording.
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts accepted TCP connections, including those whose TLS handshake fails afterwards.
    std::size_t connections() const { return connections_.load(); }
    // Questions about partial files: kept apart, answered 404 (as by a node that does not know them) unless
    // answer_questions says otherwise. Call before any request arrives.
    std::vector<Recorded> questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }
    // Assigned without the lock, while sessions read it on the peer's thread; that is why it has
    // to be set before requests come in.
    void answer_questions(QuestionResponder responder) { question_responder_ = std::move(responder); }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each session is detached, so the loop can accept the next connection while earlier
            // ones are still being served.
            asio::co_spawn(context_, session(std::move(socket), ++connections_), asio::detached);
        }
    }

    // Serves one connection: a TLS handshake, then requests one after another until the client
    // closes, an error occurs or keep-alive ends. Errors arrive as values through as_tuple, so
    // they end the coroutine quietly instead of throwing.
    asio::awaitable<void> session(tcp::socket socket, std::size_t connection) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
        if (handshake) co_return;
        // Lives across requests, because one read may already take in the first bytes of the next
        // message.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each round needs a new one. The limit is
            // raised to 1 GiB, since Beast's default for request bodies is far smaller and would
            // refuse large uploads.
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
            // Moves the body out of the parser's message; after this only its keep-alive setting
            // is read.
            recorded.body = std::move(message.body());
            std::size_t index = 0;
            const bool question = recorded.target == resume_question_path;
            {
                // The index and the insertion share one lock, so the index is the request's place
                // in requests_. The lock is released before the responder runs, so a responder may
                // call requests() without deadlock, and it finds the current request already
                // there.
                std::lock_guard lock(mutex_);
                index = requests_.size();
                (question ? questions_ : requests_).push_back(recorded);
            }
            // A question never reaches the ordinary responder and does not advance its index.
            Reply reply = !question             ? responder_(recorded, index)
                          : question_responder_ ? question_responder_(recorded)
                                                : Reply{404, "Not Found", "text/plain"};
            // 11 is Beast's notation for HTTP/1.1.
            beast::http::response<beast::http::string_body> answer{beast::http::status(reply.status), 11};
            answer.set(beast::http::field::content_type, reply.content_type);
            answer.body() = reply.body;
            answer.keep_alive(message.keep_alive());
            // Derives Content-Length from the body, so it has to come after the body is set.
            answer.prepare_payload();
            auto [write_error, written] =
                co_await beast::http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
            if (write_error || !answer.keep_alive()) co_return;
        }
    }

    TestCertificate certificate_;
    // Declared before the acceptor, which is constructed from it.
    asio::io_context context_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    Responder responder_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Recorded> requests_;
    std::vector<Recorded> questions_;
    QuestionResponder question_responder_;
    std::atomic<std::size_t> connections_{0};
};

// A loopback port that nobody listens on (bound, then released).
inline std::uint16_t closed_port(const char* address = "127.0.0.2") {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address(address), 0));
    return acceptor.local_endpoint().port();
}

// The pinned client and the state share one peer table, so a peer added later with put_peer is in
// the table the client was built with.
inline std::shared_ptr<models::AppState>
make_state(std::uint16_t p2p_port = 8443, std::string device_name = "Me",
           std::chrono::milliseconds probe_timeout = tls::probe_timeout,
           std::chrono::milliseconds pinned_timeout = std::chrono::seconds(10)) {
    auto peers = std::make_shared<models::PeerTable>();
    auto pinned = tls::build_pinned_http_client(peers, pinned_timeout);
    auto probe = tls::build_probe_http_client(probe_timeout);
    // A failed build is reported without ending the test; the state then gets a null client in its
    // place.
    EXPECT_TRUE(pinned.has_value());
    EXPECT_TRUE(probe.has_value());
    return std::make_shared<models::AppState>(std::move(device_name), "10.213.0.1", p2p_port, own_fingerprint,
                                              peers, pinned.value_or(nullptr), probe.value_or(nullptr));
}

// Puts a peer straight into the table as online, with its fingerprint doubling as its id and its
// PIN derived from that fingerprint.
inline void put_peer(models::AppState& state, std::string fingerprint, std::string name,
                     std::vector<std::string> ips, std::uint16_t port, bool verified) {
    models::PeerDevice peer;
    peer.id = fingerprint;
    peer.fingerprint = fingerprint;
    peer.name = std::move(name);
    peer.ips = std::move(ips);
    peer.port = port;
    peer.pin_code = models::pin_of(fingerprint);
    peer.verified = verified;
    peer.online = true;
    state.peers->restore(std::move(peer));
}

inline http::Request json_request(std::string body, std::string method = "POST") {
    http::Request request;
    request.method = std::move(method);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    return request;
}

// Runs the io_context only until the handler has answered: background tasks it started (timers) stay
// pending instead of holding the test up.
template <class Handler> http::Response run_handler(asio::io_context& context, Handler handler) {
    // The future also carries an exception thrown by the handler, which get() below rethrows in
    // the test.
    auto answer = asio::co_spawn(context, std::move(handler), asio::use_future);
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // A context that has run out of work stays stopped, and run_one() would then return
        // without running anything. Restarting each time also lets several calls share one
        // context.
        context.restart();
        context.run_one();
    }
    return answer.get();
}

inline std::vector<std::string> logs_of(const models::AppState& state) {
    // Held in a local so that both iterators come from the same container.
    const auto logs = state.logs();
    return {logs.begin(), logs.end()};
}

// Log lines without their "[secs] " prefix, newest first.
inline std::vector<std::string> log_messages(const models::AppState& state) {
    std::vector<std::string> messages;
    for (const auto& line : logs_of(state)) {
        // Cuts after the first "] " only: "[12] a [b] c" becomes "a [b] c". A line without that
        // mark is kept whole.
        auto space = line.find("] ");
        messages.push_back(space == std::string::npos ? line : line.substr(space + 2));
    }
    return messages;
}

inline std::vector<models::TransferProgress> transfers_of(const models::AppState& state) {
    return state.transfers();
}

} // namespace tessaly::test
