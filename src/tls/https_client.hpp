// The HTTPS client towards peers, built in two forms. The probe client accepts any server certificate
// (the identity is read from the answer); the pinned client completes a handshake only with the addressed,
// trusted peer. One total deadline per request covers resolution, connect, handshake, write and the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <deque>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "models/app_state.hpp"
#include "models/timings.hpp"

namespace tessaly::tls {

inline constexpr std::chrono::seconds probe_timeout{4};
inline constexpr std::chrono::seconds pinned_timeout = models::peer_request_limit;
inline constexpr const char* probe_client_failure = "Ошибка создания probe-клиента";
inline constexpr const char* pinned_client_failure = "Ошибка создания HTTPS-клиента";
// An answer body beyond a request's bound is refused as it arrives and the connection closed, so that a
// peer cannot flood the node's memory. The peer protocol's answers are empty, a short text or a small JSON
// document; a caller expecting more sets its own bound.
inline constexpr std::size_t default_max_answer_bytes = 64 * 1024;
// TLS sessions the probe client holds for resuming, one per address: beyond this many the oldest half goes.
inline constexpr std::size_t max_held_sessions = 1024;
// Idle pinned connections kept for short deliveries (a text each), per peer address and I/O context: enough
// for a few senders at once, so that a burst of texts costs requests instead of handshakes. One idle longer
// than kept_idle_limit is closed, well before a peer server's idle limit (75 s) closes it under a request.
inline constexpr std::size_t max_kept_per_address = 8;
inline constexpr std::chrono::seconds kept_idle_limit{15};

struct ClientRequest {
    std::string method = "GET";
    // Where it goes. The host is an IP literal (IPv6 without brackets or zone); anything else, host names
    // included, is refused before a connection is made: the client never resolves a name, so that an address
    // a peer announced cannot steer a request (or a DNS query) elsewhere. The path is the request target as
    // sent, starting with "/".
    std::string host;
    std::uint16_t port = 0;
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body; // a view: the caller keeps the bytes alive until the request completes
    // The peer the request addresses. The pinned client accepts only this fingerprint's certificate, and only
    // while that peer is verified; ignored by the probe client.
    std::string target_fingerprint;
    // An answer body beyond this is refused as it arrives (answer_too_large) and the connection closed: a
    // caller that expects another kind of answer names its own bound.
    std::size_t max_answer_bytes = default_max_answer_bytes;
};

struct ClientResponse {
    unsigned status = 0;
    std::string reason;
    std::string body;
    // Fingerprint of the certificate the server proved it holds in the handshake: an identity answer that
    // names it comes from the holder of that certificate, at the address asked.
    std::string server_fingerprint;
    std::vector<std::pair<std::string, std::string>> headers; // as received
};

// What the client can tell about a failure.
enum class ErrorKind {
    invalid_request,      // refused before anything was sent: a bad host, port, path or header
    unreachable,          // the name did not resolve, or the address could not be reached
    refused,              // nothing listens at the address (the connection was refused)
    timed_out,            // the request's deadline passed, at whatever step
    certificate_rejected, // the server's certificate failed the client's check (its text says why)
    tls,                  // the TLS handshake failed otherwise
    connection_lost,      // the connection broke or was closed while the request went out or the answer came
    protocol,             // the answer is not well-formed HTTP
    answer_too_large,     // the answer is larger than the client takes
    internal,             // the client itself failed (resources, the TLS library)
};

struct ClientError {
    ErrorKind kind = ErrorKind::internal;
    // The text callers show, e.g. "TLS handshake failed: Устройство '...' не заверено! ..."
    std::string description;
    // The handshake had completed (on the pinned client: the addressed peer was met) when the request failed,
    // so the server may have acted on it.
    bool after_handshake = false;
};

using ClientResult = std::expected<ClientResponse, ClientError>;

// The node's certificate, presented as the client certificate whenever a server asks for one, so that the
// peer knows who sends. The clients built without it present none.
struct ClientCertificate {
    std::string cert_der; // DER certificate
    std::string key_der;  // PKCS#8 DER key
};

class CertVerifier;
struct ClientConnection; // one open TLS connection, defined by the client

class HttpsClient : public std::enable_shared_from_this<HttpsClient> {
  public:
    enum class Check { any_certificate, pinned };

    // The builders below call this. `peers` is read by the pinned check only.
    static std::expected<std::shared_ptr<HttpsClient>, std::string>
    build(Check check, std::shared_ptr<models::PeerTable> peers, const ClientCertificate* own,
          std::chrono::milliseconds timeout);
    ~HttpsClient();

    // One request on a fresh connection.
    boost::asio::awaitable<ClientResult> request(ClientRequest request);
    std::chrono::milliseconds timeout() const { return timeout_; }
    // TLS sessions held for resuming (the probe client's; the pinned client resumes none, so that every
    // connection of a delivery passes the pin check in a full handshake).
    std::size_t held_sessions() const;
    // Pooled deliveries (texts) run on `home`'s I/O context and keep their connections in its pool,
    // whichever worker they are asked on: a node's workers then hold at most max_kept_per_address idle
    // connections per peer address in all, within what a peer's listener keeps for one address (with a pool
    // per worker it closed connections whose request was on its way). Set once, before the first request;
    // without it each context pools its own.
    void pool_on(boost::asio::any_io_executor home) { pool_home_ = std::move(home); }

  private:
    friend class Delivery;
    friend class KeptConnections;
    struct Pool;

    HttpsClient(boost::asio::ssl::context context, std::unique_ptr<CertVerifier> verifier,
                std::chrono::milliseconds timeout, bool pinned);

    // A request on `connection`: opened (and so trust checked) when there is none, or when it may not be
    // reused (not `keep`, closed by the server, another peer addressed); dropped after a failure or when the
    // server will not keep it.
    boost::asio::awaitable<ClientResult> send(std::unique_ptr<ClientConnection>& connection,
                                              const ClientRequest& request, bool keep);
    // `found_open`: the caller has just found the connection still open (still_open), so it is not asked
    // again.
    boost::asio::awaitable<ClientResult> send(std::unique_ptr<ClientConnection>& connection,
                                              const ClientRequest& request, bool keep,
                                              std::chrono::steady_clock::time_point deadline,
                                              bool found_open = false);
    // A request on a kept connection: one the server closed just as the request went out on it is made
    // again on a new connection, within the deadline.
    boost::asio::awaitable<ClientResult> send_kept(std::unique_ptr<ClientConnection>& connection,
                                                   const ClientRequest& request,
                                                   std::chrono::steady_clock::time_point deadline);
    // A request on an idle connection of the pool, if one is kept for the address and its peer is still
    // trusted, else on a new one; the connection goes back to the pool after a complete answer. With
    // `resend`, a request whose kept connection broke as it went out is made again on a new one.
    boost::asio::awaitable<ClientResult> send_pooled(const ClientRequest& request, bool resend = true);
    // The two halves of a request written ahead of the answers awaited on `connection` (Delivery).
    struct Awaited {
        std::size_t max_answer_bytes;
        std::chrono::steady_clock::time_point deadline;
    };
    boost::asio::awaitable<std::expected<void, ClientError>>
    write_ahead(std::unique_ptr<ClientConnection>& connection, std::deque<Awaited>& awaited,
                const ClientRequest& request);
    boost::asio::awaitable<ClientResult> read_awaited(std::unique_ptr<ClientConnection>& connection,
                                                      std::deque<Awaited>& awaited);

    boost::asio::ssl::context context_;
    std::unique_ptr<CertVerifier> verifier_; // installed in context_
    std::chrono::milliseconds timeout_;
    bool pinned_;
    std::uint64_t pool_id_; // this client's share of each I/O context's pool
    std::optional<boost::asio::any_io_executor> pool_home_;

    struct Sessions;
    std::unique_ptr<Sessions> sessions_; // the probe client's TLS sessions by address; none on the pinned one
};

// One connection kept open for the requests of one delivery (the chunks of a file). Trust is checked by the
// handshake when the delivery starts, and again whenever the connection must be reopened (the server closed
// it); a connection is never shared between deliveries. Use it from one coroutine at a time.
//
// A pooled delivery (short ones: a text) takes an idle connection kept by the client for the address and
// peer instead, for each request, and gives it back after a complete answer, so that texts in a row make one
// handshake. A kept connection is taken only while its peer is still trusted; one taken is used by that
// request alone; a new one passes the pin in a full handshake. The pool belongs to the I/O context the
// request runs on and is closed with it. A pooled delivery makes a request again on a new connection when
// its kept one broke as it went out; one of requests that must not arrive twice unasked (the chunks of a
// small file) is `pooled_once`: the failure is the caller's, who can ask the peer what arrived.
//
// On its own connection, a delivery to a server that reads requests in order (HTTP/1.1 pipelining) may write
// a request before the answers of those before it have come: write_ahead, then read_answer once per request
// written, the answers coming in the order of the requests. The first failure of either closes the
// connection, and every answer still awaited then fails as lost (the server may have acted on those
// requests); a send() first closes a connection with answers still awaited.
class Delivery {
  public:
    enum class Reuse { own_connection, pooled, pooled_once };
    explicit Delivery(std::shared_ptr<HttpsClient> client, Reuse reuse = Reuse::own_connection);
    ~Delivery();
    Delivery(Delivery&&) noexcept;
    boost::asio::awaitable<ClientResult> send(ClientRequest request);

    // A request may be written ahead: the delivery's own connection is open, its last answer allowed more
    // requests, and (with no answer awaited) the server has not closed it meanwhile.
    bool can_write_ahead();
    // Writes the request on the open connection to its host; its answer is read by a later read_answer.
    boost::asio::awaitable<std::expected<void, ClientError>> write_ahead(ClientRequest request);
    // The answer to the oldest request written ahead and not yet answered.
    boost::asio::awaitable<ClientResult> read_answer();
    std::size_t awaited() const { return awaited_.size(); }

  private:
    std::shared_ptr<HttpsClient> client_;
    Reuse reuse_;
    std::unique_ptr<ClientConnection> connection_; // destroyed before the client that made it
    std::deque<HttpsClient::Awaited> awaited_;     // requests written ahead, oldest first
};

// One connection kept open per address for a task that asks the same peers again and again (polling every
// few seconds), so that each question costs a request instead of a handshake. A kept connection the server
// has closed meanwhile is made again within the request's deadline; a failed request leaves none behind; a
// connection not used between two calls of close_unused is closed then. Use it from one coroutine at a time,
// on one executor, and let it end before the client's io_context.
class KeptConnections {
  public:
    explicit KeptConnections(std::shared_ptr<HttpsClient> client);
    ~KeptConnections();
    KeptConnections(KeptConnections&&) noexcept;
    boost::asio::awaitable<ClientResult> send(ClientRequest request);
    // Closes every connection that no request used since the previous call (peers that left the table).
    void close_unused();
    std::size_t size() const;

  private:
    struct Kept; // the connections by address and peer
    std::shared_ptr<HttpsClient> client_;
    std::unique_ptr<Kept> kept_; // destroyed before the client that made its connections
};

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_probe_http_client(std::chrono::milliseconds timeout = probe_timeout);
std::expected<std::shared_ptr<HttpsClient>, std::string>
build_probe_http_client(const ClientCertificate& own, std::chrono::milliseconds timeout = probe_timeout);

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_pinned_http_client(std::shared_ptr<models::PeerTable> peers,
                         std::chrono::milliseconds timeout = pinned_timeout);
std::expected<std::shared_ptr<HttpsClient>, std::string>
build_pinned_http_client(std::shared_ptr<models::PeerTable> peers, const ClientCertificate& own,
                         std::chrono::milliseconds timeout = pinned_timeout);

} // namespace tessaly::tls
