// The two HTTPS clients towards peers. The probe client accepts any server certificate (the identity is read
// from the answer); the pinned client completes a handshake only with the addressed, trusted peer.
// One total deadline per request covers name resolution, connect, handshake, write and the whole answer.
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

#include <boost/asio/awaitable.hpp>

#include "models/app_state.hpp"

namespace tessaly::tls {

inline constexpr std::chrono::seconds probe_timeout{4};
inline constexpr std::chrono::seconds pinned_timeout{30};
inline constexpr const char* probe_client_failure = "Ошибка создания probe-клиента";
inline constexpr const char* pinned_client_failure = "Ошибка создания HTTPS-клиента";
// An answer body beyond this is refused, so that a peer cannot flood the node's memory.
inline constexpr std::size_t max_answer_body_bytes = 16 * 1024 * 1024;

struct ClientRequest {
    std::string method = "GET";
    std::string url; // "https://host:port/path"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body; // a view: the caller keeps the bytes alive until the request completes
    // The peer the request addresses. The pinned client accepts only this fingerprint's certificate, and only
    // while that peer is verified; ignored by the probe client.
    std::string target_fingerprint;
};

struct ClientResponse {
    unsigned status = 0;
    std::string reason;
    std::string body;
    // Fingerprint of the certificate the server proved it holds in the handshake: an identity answer that
    // names it comes from the holder of that certificate, at the address asked.
    std::string server_fingerprint;
};

struct ClientError {
    std::string description; // carries a certificate rejection's text, e.g. "Устройство '...' не заверено!"
    bool timed_out = false;
    // The handshake had completed (on the pinned client: the addressed peer was met) when the request failed,
    // so the server may have acted on it.
    bool after_handshake = false;
};

using ClientResult = std::expected<ClientResponse, ClientError>;

class HttpsClient;

// One connection kept open for the requests of one delivery (the chunks of a file). Trust is checked by the
// handshake when the delivery starts, and again whenever the connection must be reopened (the server closed
// it); a connection is never shared between deliveries. Use it from one coroutine at a time.
class Delivery {
  public:
    explicit Delivery(std::shared_ptr<HttpsClient> client);
    ~Delivery();
    Delivery(Delivery&&) noexcept;
    boost::asio::awaitable<ClientResult> send(ClientRequest request);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class HttpsClient : public std::enable_shared_from_this<HttpsClient> {
  public:
    virtual ~HttpsClient() = default;
    // One request on a fresh connection.
    virtual boost::asio::awaitable<ClientResult> request(ClientRequest request) = 0;
    virtual std::chrono::milliseconds timeout() const = 0;

  protected:
    friend class Delivery;
    struct Connection; // defined by the implementation

    // A delivery's request on its kept connection: opened (and so trust checked) when there is none, or when
    // the server has closed it or the request addresses another peer; dropped after a failure or when the
    // server will not keep it. This default opens a fresh connection per request.
    virtual boost::asio::awaitable<ClientResult> send_kept(std::unique_ptr<Connection>& kept,
                                                           ClientRequest request);
};

// The node's certificate, presented as the client certificate whenever a server asks for one, so that the
// peer knows who sends. The clients built without it present none.
struct ClientCertificate {
    std::string cert_der; // DER certificate
    std::string key_der;  // PKCS#8 DER key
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
