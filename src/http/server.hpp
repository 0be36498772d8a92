// The servers that both listeners stand on: HTTP/1.1 over any stream (plain TCP for the control listener,
// TLS for the peer listener), HTTP/2 over TLS when ALPN picks "h2". All hand requests to a Router
// through the shared request edge (edge.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/admission.hpp"
#include "http/body.hpp"
#include "http/connections.hpp"
#include "http/held_bytes.hpp"
#include "http/router.hpp"
#include "http/tls_stream.hpp"
#include "models/timings.hpp"

namespace tessaly::http {

// Well above what a LAN of peers needs, well below the descriptors the process may open.
inline constexpr std::size_t default_max_connections = 4096;
// A real peer needs a few at once (one HTTP/2 connection, probes, polling, HTTP/1.1 deliveries in parallel);
// 16 leave room for that, and 16 from each of the 253 other addresses of a /24 stay below the listener's
// 4,096, so connections at work from one subnet can never fill it.
inline constexpr std::size_t default_max_connections_per_address = 16;

inline constexpr std::uint32_t default_head_size_limit = 64 * 1024;

// Limits of a server facing a network, the same on both protocols. The TLS handshake and the first request
// head together must arrive within head_timeout of the accept, every later head within head_timeout of its
// first byte; a kept-alive connection may sit idle for idle_timeout; a body the server waits for, or an
// answer the client does not take, may stall for body_stall_timeout (a moving one is never cut off, and
// neither is one that a handler has stopped reading). A buffered body waits for room in the budget up to
// head_timeout. A listener holds at most max_connections connections (see ConnectionTable for how it makes
// room).
struct ServerLimits {
    std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
    std::chrono::milliseconds body_stall_timeout{models::body_stall_limit};
    std::size_t max_connections = default_max_connections;
    // The longest request head (request line and headers) an HTTP/1.1 connection reads; a longer one is 400.
    std::uint32_t head_size_limit = default_head_size_limit;
    // only on the peer listener (the control listener's clients all come from 127.0.0.1)
    std::size_t max_connections_per_address = default_max_connections_per_address;
    std::shared_ptr<BodyBudget> budget = BodyBudget::process();
    // What HTTP/2 connections make the node hold (windows, header blocks, waiting answers), process-wide.
    std::shared_ptr<HeldBytes> http2_held = HeldBytes::http2();
    // Only on the TLS listener: new handshakes per address, and how an address that keeps breaking the
    // bounds is shut out. The gate is the listener's own (made by serve_tls when not given).
    HandshakeRate handshakes;
    std::shared_ptr<AddressGate> gate;
    // Whether a client certificate's fingerprint is one the node trusts: such a client may open more HTTP/2
    // streams at once. Without it every client counts as a stranger.
    std::function<bool(const std::string& fingerprint)> trusted_client;
};

// The workers: one single-threaded io_context per thread; accepted connections are handed out round-robin,
// so a connection's coroutines never run on two threads at once.
class Workers {
  public:
    // count contexts take turns in next(); apart more, each on a thread of its own, are never handed out
    // by it: for a task that may keep its thread busy (the beacon receiver under a flood of datagrams)
    // without holding up the connections.
    explicit Workers(std::size_t count, std::size_t apart = 0);
    ~Workers(); // stops the contexts and joins the background threads
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    boost::asio::io_context& next();
    boost::asio::io_context& first() { return *contexts_.front(); }
    boost::asio::io_context& apart(std::size_t index = 0) { return *contexts_.at(in_turn_ + index); }
    // Every context, those in turn and those apart: each is run by one thread of its own.
    std::vector<boost::asio::io_context*> all() const;
    void run_in_background(); // starts one thread per context except the first (run by the caller)
    void run_first();         // runs the first context on the calling thread until stop()
    // Asks every context to stop, from any thread: run_first returns, the background threads end (join).
    void stop();
    void join(); // waits for the background threads, after stop()
    // Sets up every context's socket machinery, which is made lazily and needs descriptors: an accept
    // onto a context without it fails outside the accepting coroutine's reach when the process has no
    // descriptor left. False while that cannot be done yet; cheap once done.
    bool prepare_sockets();

  private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::vector<bool> prepared_;
    bool all_prepared_ = false;
    std::size_t in_turn_ = 0; // contexts_[0, in_turn_) take turns in next(); the rest are apart
    std::size_t next_ = 0;
    std::mutex mutex_;
};

// Serves plain HTTP/1.1 on an already bound and listening acceptor until it is closed or breaks for good.
boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<const Router> router, Workers& workers,
                                         ServerLimits limits = {});

// Serves HTTPS: ALPN "h2" goes to the HTTP/2 session, anything else (or no ALPN) to HTTP/1.1.
// Returns only on a fatal listener failure, with its description.
boost::asio::awaitable<std::string> serve_tls(boost::asio::ip::tcp::acceptor acceptor,
                                              std::shared_ptr<boost::asio::ssl::context> tls,
                                              std::shared_ptr<const Router> router, Workers& workers,
                                              ServerLimits limits = {});

// One HTTP/1.1 connection (keep-alive loop) over a connected stream. Used by both listeners. With a slot, the
// connection reports its phases to its listener's table, lets the listener close it while it waits, and
// its first head is due head_timeout after the slot's accept time.
boost::asio::awaitable<void> serve_http1_connection(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<const Router> router, ServerLimits limits,
                                                    std::shared_ptr<ConnectionSlot> slot = nullptr);
boost::asio::awaitable<void> serve_http1_connection(TlsStream stream, std::shared_ptr<const Router> router,
                                                    ServerLimits limits,
                                                    std::shared_ptr<ConnectionSlot> slot = nullptr);

// One HTTP/2 connection over a TLS stream whose handshake is done and whose ALPN is "h2". The slot as above.
boost::asio::awaitable<void> serve_http2_connection(TlsStream stream, std::shared_ptr<const Router> router,
                                                    ServerLimits limits,
                                                    std::shared_ptr<ConnectionSlot> slot = nullptr);

// A server TLS context from one DER certificate and a PKCS#8 DER key: TLS 1.2 and 1.3, the TLS 1.2 suites
// of util/openssl.hpp, ALPN "h2" then "http/1.1". It asks for a client certificate without requiring one and
// accepts any well-formed self-signed one: who the client is gets decided by its fingerprint, in the
// handlers.
// Error: the library's description.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
make_server_tls_context(const std::string& cert_der, const std::string& key_der);

// The lower-case hex SHA-256 of the DER of the client certificate presented on the connection, "" when none
// was (always on plain TCP). Each server takes it once per connection and copies it into every Request.
std::string client_fingerprint(TlsStream& stream);
inline std::string client_fingerprint(boost::asio::ip::tcp::socket&) {
    return {};
}

} // namespace tessaly::http
