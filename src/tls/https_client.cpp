#include "tls/https_client.hpp"

#include <cerrno>
#include <exception>
#include <variant>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tls/identity.hpp"
#include "tls/verifiers.hpp"
#include "util/awaitable.hpp"
#include "util/openssl.hpp"

namespace tessaly::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto no_throw = util::use_tuple;
constexpr std::uint16_t default_https_port = 443;
constexpr std::string_view https_scheme = "https://";

struct Target {
    std::string host; // without brackets
    std::uint16_t port = default_https_port;
    std::string path;
    bool is_ip = false;
    std::string authority; // for the Host header: "host:port", an IPv6 literal in brackets
};

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::expected<Target, std::string> parse_url(std::string_view url) {
    auto bad = [&](std::string_view why) {
        return std::unexpected("invalid URL '" + std::string(url) + "': " + std::string(why));
    };
    if (!iequals_prefix(url, https_scheme)) return bad("not an https URL");
    std::string_view rest = url.substr(https_scheme.size());
    std::size_t path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    std::string_view path =
        path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
    if (path.front() == '#') path = "/";
    if (path.find('#') != std::string_view::npos) path = path.substr(0, path.find('#'));
    if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");

    Target target;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
        target.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("junk after the IPv6 literal");
            port_text = after.substr(1);
        }
        error_code ec;
        asio::ip::make_address_v6(target.host, ec);
        if (ec) return bad("bad IPv6 literal");
        target.is_ip = true;
    } else {
        if (authority.find(':') != authority.rfind(':')) return bad("an IPv6 literal needs brackets");
        std::size_t colon = authority.rfind(':');
        target.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        error_code ec;
        asio::ip::make_address_v4(target.host, ec);
        target.is_ip = !ec;
    }
    if (target.host.empty()) return bad("no host");
    if (!port_text.empty()) {
        unsigned value = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return bad("bad port");
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 65535) return bad("bad port");
        }
        if (value == 0) return bad("bad port");
        target.port = static_cast<std::uint16_t>(value);
    }
    target.path = std::string(path);
    if (target.path.front() == '?') target.path.insert(0, "/");
    std::string host_text =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    target.authority = host_text + ":" + std::to_string(target.port);
    return target;
}

// A header that would end the line early could smuggle further headers or a second request onto the wire.
bool header_fits_on_its_line(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

ClientError failure(std::string description, bool timed_out = false) {
    return ClientError{std::move(description), timed_out};
}

} // namespace

struct HttpsClient::Connection {
    Connection(const asio::any_io_executor& executor, asio::ssl::context& context)
        : stream(executor, context) {}

    asio::ssl::stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    std::string authority;          // the host and port it is connected to
    std::string target_fingerprint; // the peer its handshake was checked against
    std::string server_fingerprint; // the certificate the server proved it holds
    bool keep_alive = false;        // the last answer allows a further request

    // Idle and untouched by the server: no bytes waiting (a close_notify, stray data) and no end of stream.
    bool still_open() {
        auto& socket = beast::get_lowest_layer(stream).socket();
        if (!keep_alive || !socket.is_open() || buffer.size() != 0) return false;
        if (SSL_pending(stream.native_handle()) > 0) return false;
        char byte = 0;
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    void close() {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).close();
    }
};

namespace {

bool deadline_passed(Clock::time_point deadline) {
    return Clock::now() >= deadline;
}

std::string timed_out_text(std::string_view step, std::chrono::milliseconds limit) {
    return std::string(step) + " timed out (limit " + std::to_string(limit.count()) + " ms)";
}

// The network part of one request, everything under one deadline.
class PeerClient final : public HttpsClient {
  public:
    PeerClient(asio::ssl::context context, std::unique_ptr<CertVerifier> verifier,
               std::chrono::milliseconds limit, bool pinned)
        : context_(std::move(context)), verifier_(std::move(verifier)), timeout_(limit), pinned_(pinned) {}

    ~PeerClient() override = default;

    std::chrono::milliseconds timeout() const override { return timeout_; }

    asio::awaitable<ClientResult> request(ClientRequest request) override {
        auto self = shared_from_this();
        std::unique_ptr<Connection> connection;
        ClientResult result = co_await send(connection, request, /*keep=*/false);
        if (connection) connection->close();
        co_return result;
    }

  protected:
    asio::awaitable<ClientResult> send_kept(std::unique_ptr<Connection>& kept,
                                            ClientRequest request) override {
        auto self = shared_from_this();
        co_return co_await send(kept, request, /*keep=*/true);
    }

  private:
    asio::awaitable<ClientResult> send(std::unique_ptr<Connection>& connection, const ClientRequest& request,
                                       bool keep) {
        try {
            const auto deadline = Clock::now() + timeout_;
            auto target = parse_url(request.url);
            if (!target) co_return std::unexpected(failure(target.error()));
            for (const auto& [name, value] : request.headers)
                if (!header_fits_on_its_line(name, value))
                    co_return std::unexpected(failure("invalid request header '" + name + "'"));
            const std::string wanted_fingerprint = pinned_ ? request.target_fingerprint : std::string();
            if (connection &&
                !(keep && connection->authority == target->authority &&
                  connection->target_fingerprint == wanted_fingerprint && connection->still_open())) {
                connection->close();
                connection.reset();
            }
            if (!connection) {
                auto opened = co_await open(*target, wanted_fingerprint, deadline);
                if (!opened) co_return std::unexpected(std::move(opened.error()));
                connection = std::move(*opened);
            }
            ClientResult result = co_await exchange(*connection, *target, request, deadline);
            if (!result) result.error().after_handshake = true;
            if (!result || !connection->keep_alive) {
                connection->close();
                connection.reset();
            }
            co_return result;
        } catch (const std::exception& e) {
            if (connection) {
                connection->close();
                connection.reset();
            }
            co_return std::unexpected(failure(std::string("request failed: ") + e.what()));
        }
    }

    asio::awaitable<std::expected<std::unique_ptr<Connection>, ClientError>>
    open(const Target& target, const std::string& fingerprint, Clock::time_point deadline) {
        auto executor = co_await asio::this_coro::executor;
        auto connection = std::make_unique<Connection>(executor, context_);
        connection->authority = target.authority;
        connection->target_fingerprint = fingerprint;

        tcp::resolver::results_type endpoints;
        if (target.is_ip) {
            endpoints = tcp::resolver::results_type::create(
                tcp::endpoint(asio::ip::make_address(target.host), target.port), target.host,
                std::to_string(target.port));
        } else {
            // Name lookup has no deadline of its own: race it against the request's.
            using namespace asio::experimental::awaitable_operators;
            tcp::resolver resolver(executor);
            asio::steady_timer timer(executor, deadline);
            auto raced =
                co_await (resolver.async_resolve(target.host, std::to_string(target.port), no_throw) ||
                          timer.async_wait(no_throw));
            if (raced.index() == 1)
                co_return std::unexpected(failure(timed_out_text("name resolution", timeout_), true));
            auto [ec, results] = std::get<0>(std::move(raced));
            if (ec)
                co_return std::unexpected(failure("cannot resolve '" + target.host + "': " + ec.message()));
            endpoints = std::move(results);
        }

        auto& tcp_layer = beast::get_lowest_layer(connection->stream);
        tcp_layer.expires_at(deadline);
        auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, no_throw);
        if (connect_error) {
            bool timed_out = connect_error == beast::error::timeout || deadline_passed(deadline);
            co_return std::unexpected(
                failure(timed_out ? timed_out_text("connect", timeout_)
                                  : "connect to " + target.authority + " failed: " + connect_error.message(),
                        timed_out));
        }
        error_code option_error;
        tcp_layer.socket().set_option(tcp::no_delay(true), option_error);

        SSL* ssl = connection->stream.native_handle();
        if (!target.is_ip) SSL_set_tlsext_host_name(ssl, target.host.c_str());
        if (pinned_) set_pin_target(ssl, fingerprint);

        auto [handshake_error] =
            co_await connection->stream.async_handshake(asio::ssl::stream_base::client, no_throw);
        if (handshake_error) {
            if (auto rejection = handshake_rejection(ssl))
                co_return std::unexpected(failure("TLS handshake failed: " + *rejection));
            bool timed_out = handshake_error == beast::error::timeout || deadline_passed(deadline);
            co_return std::unexpected(failure(timed_out
                                                  ? timed_out_text("TLS handshake", timeout_)
                                                  : "TLS handshake failed: " + handshake_error.message(),
                                              timed_out));
        }
        if (X509* cert = SSL_get0_peer_certificate(ssl)) {
            unsigned char* der = nullptr;
            const int length = i2d_X509(cert, &der);
            if (length > 0)
                connection->server_fingerprint =
                    fingerprint_of(std::string_view(reinterpret_cast<const char*>(der), std::size_t(length)));
            OPENSSL_free(der);
        }
        co_return std::move(connection);
    }

    asio::awaitable<ClientResult> exchange(Connection& connection, const Target& target,
                                           const ClientRequest& request, Clock::time_point deadline) {
        auto& tcp_layer = beast::get_lowest_layer(connection.stream);
        tcp_layer.expires_at(deadline);

        // The body goes out as a view of the caller's bytes.
        http::request<http::span_body<const char>> message;
        message.method_string(request.method);
        message.target(target.path);
        message.version(11);
        bool has_host = false;
        for (const auto& [name, value] : request.headers) {
            if (beast::iequals(name, "Host")) has_host = true;
            message.insert(name, value);
        }
        if (!has_host) message.set(http::field::host, target.authority);
        message.body() = beast::span<const char>(request.body.data(), request.body.size());
        message.prepare_payload();

        auto [write_error, written] = co_await http::async_write(connection.stream, message, no_throw);
        (void)written;
        if (write_error) {
            bool timed_out = write_error == beast::error::timeout || deadline_passed(deadline);
            co_return std::unexpected(failure(timed_out ? timed_out_text("sending the request", timeout_)
                                                        : "sending the request to " + target.authority +
                                                              " failed: " + write_error.message(),
                                              timed_out));
        }

        http::response_parser<http::string_body> parser;
        parser.body_limit(max_answer_body_bytes);
        auto [read_error, read] =
            co_await http::async_read(connection.stream, connection.buffer, parser, no_throw);
        (void)read;
        if (read_error) {
            bool timed_out = read_error == beast::error::timeout || deadline_passed(deadline);
            co_return std::unexpected(failure(timed_out ? timed_out_text("reading the answer", timeout_)
                                                        : "reading the answer from " + target.authority +
                                                              " failed: " + read_error.message(),
                                              timed_out));
        }
        tcp_layer.expires_never();

        auto& answer = parser.get();
        connection.keep_alive = answer.keep_alive();
        ClientResponse response;
        response.status = answer.result_int();
        response.reason = std::string(answer.reason());
        response.body = std::move(answer.body());
        response.server_fingerprint = connection.server_fingerprint;
        co_return response;
    }

    asio::ssl::context context_;
    std::unique_ptr<CertVerifier> verifier_;
    std::chrono::milliseconds timeout_;
    bool pinned_;
};

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_client(std::unique_ptr<CertVerifier> verifier, const std::shared_ptr<const CryptoProvider>& provider,
             std::chrono::milliseconds limit, bool pinned, const ClientCertificate* own) {
    try {
        SSL_CTX* raw = SSL_CTX_new_ex(provider->library_context, nullptr, TLS_client_method());
        if (raw == nullptr) return std::unexpected(std::string("cannot create the TLS client context"));
        asio::ssl::context context(raw); // owns raw from here on
        if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
            return std::unexpected(std::string("cannot limit the TLS versions to 1.2 and 1.3"));
        if (SSL_CTX_set_cipher_list(raw, util::tls12_cipher_suites) != 1)
            return std::unexpected(std::string("cannot set the TLS 1.2 suites"));
        if (own) {
            // Sent only to a server that asks for it.
            context.use_certificate(asio::buffer(own->cert_der), asio::ssl::context::asn1);
            context.use_private_key(asio::buffer(own->key_der), asio::ssl::context::asn1);
        }
        install_verifier(raw, verifier.get());
        return std::make_shared<PeerClient>(std::move(context), std::move(verifier), limit, pinned);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

} // namespace

asio::awaitable<ClientResult> HttpsClient::send_kept(std::unique_ptr<Connection>&, ClientRequest request) {
    co_return co_await this->request(std::move(request));
}

struct Delivery::Impl {
    std::shared_ptr<HttpsClient> client;
    std::unique_ptr<HttpsClient::Connection> connection; // destroyed before the client that made it
};

Delivery::Delivery(std::shared_ptr<HttpsClient> client) : impl_(std::make_unique<Impl>()) {
    impl_->client = std::move(client);
}

Delivery::~Delivery() {
    if (impl_ && impl_->connection) impl_->connection->close();
}

Delivery::Delivery(Delivery&&) noexcept = default;

asio::awaitable<ClientResult> Delivery::send(ClientRequest request) {
    co_return co_await impl_->client->send_kept(impl_->connection, std::move(request));
}

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_probe_http_client(std::chrono::milliseconds timeout) {
    auto verifier = std::make_unique<AnyCertVerifier>(default_crypto_provider());
    return build_client(std::move(verifier), default_crypto_provider(), timeout, false, nullptr);
}

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_probe_http_client(const ClientCertificate& own, std::chrono::milliseconds timeout) {
    auto verifier = std::make_unique<AnyCertVerifier>(default_crypto_provider());
    return build_client(std::move(verifier), default_crypto_provider(), timeout, false, &own);
}

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_pinned_http_client(std::shared_ptr<models::PeerTable> peers, std::chrono::milliseconds timeout) {
    if (!peers) return std::unexpected(std::string("no peer table"));
    auto verifier = std::make_unique<PinnedCertVerifier>(std::move(peers), default_crypto_provider());
    return build_client(std::move(verifier), default_crypto_provider(), timeout, true, nullptr);
}

std::expected<std::shared_ptr<HttpsClient>, std::string>
build_pinned_http_client(std::shared_ptr<models::PeerTable> peers, const ClientCertificate& own,
                         std::chrono::milliseconds timeout) {
    if (!peers) return std::unexpected(std::string("no peer table"));
    auto verifier = std::make_unique<PinnedCertVerifier>(std::move(peers), default_crypto_provider());
    return build_client(std::move(verifier), default_crypto_provider(), timeout, true, &own);
}

} // namespace tessaly::tls
