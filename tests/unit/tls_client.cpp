/*
 * Runs the HTTPS client against a small TLS server in the same process and checks whom it accepts,
 * how it reports failures and when it reuses connections. TestServer serves on its own thread,
 * misbehaves as its Mode says and echoes requests back, so a test can read from the answer what
 * was really sent; its count of accepted connections shows whether one was reused. The
 * PinnedClientTest fixture shares one PeerTable between the test and the client, so trust can be
 * changed between requests, while the ProbeClient tests use a client that takes any certificate.
 * Lone requests go through request(), which runs one coroutine to its end on the calling thread,
 * and the delivery tests run whole coroutines through run().
 */
#include "tls/https_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "support/certificate.hpp"
#include "tls/identity.hpp"
#include "tls/verifiers.hpp"

namespace tls_client_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace tessaly;
using namespace std::chrono_literals;

namespace {

// With this token co_await yields a tuple that begins with the error code where it would otherwise
// throw, which is why the server code unpacks its results with structured bindings.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// A fresh identity made by the module itself, in a scratch working directory that is removed again.
tls::Identity identity_for(std::uint16_t port) {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the name of the new directory.
    std::string pattern = (fs::temp_directory_path() / "tls_client_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path previous = fs::current_path();
    // load_or_create_identity is given no directory, so the working directory is switched to an
    // empty one to make it create an identity and not load an old one. The working directory
    // belongs to the whole process, so this must not run while another thread relies on relative
    // paths.
    fs::current_path(pattern);
    auto identity = tls::load_or_create_identity("127.0.0.1", port);
    fs::current_path(previous);
    fs::remove_all(pattern);
    // The result is checked only after the working directory is back and the scratch directory is
    // gone.
    if (!identity) std::abort();
    return *identity;
}

// A certificate that no ordinary check would accept: long expired and naming another host.
tls::Identity expired_misnamed_identity() {
    // The validity ended in 2001 and the only names are other.example, while the test reaches the
    // server at 127.0.0.1.
    const auto made = test::TestCertificate::make({.common_name = "other.example",
                                                   .serial = 7,
                                                   .not_before = "20000101000000Z",
                                                   .not_after = "20010101000000Z",
                                                   .subject_alt_name = "DNS:other.example"});
    return {made.cert_der, made.key_der, made.fingerprint};
}

// Gives the PIN as the client's messages show it: the first eight characters of the fingerprint in
// upper case, so "ab12cd34ef..." becomes "AB12CD34". The cast to unsigned char is needed because
// toupper is undefined for negative values.
std::string pin(const std::string& fingerprint) {
    std::string out = fingerprint.substr(0, 8);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Where a request goes.
struct Where {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};

// A tiny HTTPS/1.1 server on 127.0.0.1 that echoes what it got, in one of a few behaviours.
class TestServer {
  public:
    // Only echo serves more than one request on a connection. Every other mode ends its session
    // after the first request, or before reading any.
    enum class Mode {
        echo,           // keeps connections open
        close_answer,   // answers with "Connection: close" and closes
        drop_when_idle, // answers as if keeping the connection, then closes it
        silent,         // accepts TCP and never says a word
        huge_answer,    // announces a body beyond any sane size
        endless_answer, // a body without a length: "[" until the client stops reading (or 64 MiB)
        not_tls,        // greets with a plain text line instead of a TLS handshake and closes
        not_http,       // answers a request with a line that is not HTTP and closes
        unanswered,     // reads the request, then closes without an answer
    };

    // With ask_certificate, the server asks for a client certificate (any is welcome) and the echo names
    // the fingerprint of the one it got.
    TestServer(const tls::Identity& identity, Mode mode, bool ask_certificate = false,
               const char* address = "127.0.0.1")
        : context_(asio::ssl::context::tls_server), address_(address),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)), mode_(mode),
          ask_certificate_(ask_certificate) {
        // The identity is loaded from DER in memory. d2i_AutoPrivateKey moves the pointer it is
        // given past the key, so it gets a local copy. The context takes its own reference to the
        // key, so the one held here is freed afterwards.
        SSL_CTX* ctx = context_.native_handle();
        const auto* cert = reinterpret_cast<const unsigned char*>(identity.cert_der.data());
        const auto* key = reinterpret_cast<const unsigned char*>(identity.key_der.data());
        EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &key, static_cast<long>(identity.key_der.size()));
        if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(identity.cert_der.size()), cert) != 1 ||
            pkey == nullptr || SSL_CTX_use_PrivateKey(ctx, pkey) != 1)
            std::abort();
        EVP_PKEY_free(pkey);
        if (ask_certificate) {
            // SSL_VERIFY_PEER without the flag that demands a certificate makes the server ask,
            // yet go on with a client that sends none. The callback replaces the chain check, so
            // self-made certificates pass.
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_cert_verify_callback(
                ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
        }
        // The accept loop is queued before the thread starts, since run() returns at once when
        // there is no work. The acceptor already listens by then, so a client may connect as soon
        // as the constructor returns.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~TestServer() {
        // stop() makes run() return without waiting for open sessions or their one-hour timers.
        // The thread uses the members, so it has to be joined before they are destroyed.
        io_.stop();
        thread_.join();
    }

    // The acceptor was bound to port 0, so the number the system chose is read back from it.
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    Where at(const std::string& path) const { return Where{address_, port(), path}; }
    // Counts TCP connections, not requests and not finished handshakes, so a connection whose
    // certificate the client refuses is counted too.
    int accepted() const { return accepted_; }
    // Bytes of the endless answer's body written before the client stopped reading.
    std::size_t endless_written() const { return endless_written_.load(); }

  private:
    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, socket] = co_await acceptor_.async_accept(no_throw);
            if (ec) co_return;
            // Counted before the session starts, so a client that has its answer also finds its
            // connection in accepted().
            ++accepted_;
            // Each session is a coroutine of its own, so several connections are served at once
            // although only one thread runs them.
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        if (mode_ == Mode::silent) {
            // The wait keeps the socket open. Returning would close it, and the client would see a
            // lost connection where the test wants silence.
            asio::steady_timer forever(io_, 1h);
            co_await forever.async_wait(no_throw);
            co_return;
        }
        if (mode_ == Mode::not_tls) {
            co_await asio::async_write(socket, asio::buffer(std::string_view("HELLO\r\n")), no_throw);
            // The coroutine owns the socket, so returning closes it.
            co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), context_);
        auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw);
        if (handshake_error) co_return;
        // The buffer lives as long as the connection, because a read may take in bytes that belong
        // to the next request.
        beast::flat_buffer buffer;
        while (true) {
            http::request<http::string_body> request;
            auto [read_error, n] = co_await http::async_read(stream, buffer, request, no_throw);
            // This is also the normal end of an echo session: the client closes a connection it no
            // longer needs and the read fails.
            if (read_error) break;
            if (mode_ == Mode::huge_answer) {
                // The head announces 17 MiB (17825792 bytes), but only the five bytes "start"
                // follow and then the connection stays open. A client that waited for the body to
                // pass its bound would hang, so it has to judge by the announced length.
                std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 17825792\r\n\r\nstart";
                co_await asio::async_write(stream, asio::buffer(head), no_throw);
                asio::steady_timer wait(io_, 1h);
                co_await wait.async_wait(no_throw);
                break;
            }
            if (mode_ == Mode::endless_answer) {
                // Without a Content-Length the body lasts until the connection closes, so the
                // client cannot know its size beforehand and has to count what arrives.
                std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
                co_await asio::async_write(stream, asio::buffer(head), no_throw);
                const std::string piece(64 * 1024, '[');
                for (std::size_t sent = 0; sent < endless_limit; sent += piece.size()) {
                    auto [write_error, n] = co_await asio::async_write(stream, asio::buffer(piece), no_throw);
                    // Leaves only the sending loop; the break after it ends the session. The piece
                    // that failed is not added, so endless_written_ grows in whole pieces of 64
                    // KiB.
                    if (write_error) break;
                    endless_written_ += n;
                }
                break;
            }
            if (mode_ == Mode::not_http) {
                co_await asio::async_write(stream, asio::buffer(std::string_view("NONSENSE\r\n\r\n")),
                                           no_throw);
                break;
            }
            if (mode_ == Mode::unanswered) break;
            // Echo: method, target, every header in order, the server name asked for, then the body.
            std::string echo =
                std::string(request.method_string()) + " " + std::string(request.target()) + "\n";
            for (const auto& field : request)
                echo += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
            // OpenSSL returns null when the client sent no server name, and the echo then says
            // "(none)".
            const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            echo += std::string("sni: ") + (sni ? sni : "(none)") + "\n";
            if (ask_certificate_) {
                std::string presented = "(none)";
                // The get0 call lends the certificate without a reference, so it is not freed
                // here. i2d_X509 allocates the DER buffer itself because der starts as null, so
                // that one has to be freed once the fingerprint is taken.
                if (X509* cert = SSL_get0_peer_certificate(stream.native_handle())) {
                    unsigned char* der = nullptr;
                    const int length = i2d_X509(cert, &der);
                    presented = tls::fingerprint_of(std::string_view(reinterpret_cast<char*>(der), length));
                    OPENSSL_free(der);
                }
                echo += "client: " + presented + "\n";
            }
            echo += "\n" + request.body();

            // Status 201 with the reason "Made" is an unlikely default, so a test that finds both
            // knows that they came over the wire.
            http::response<http::string_body> answer(http::status::created, 11);
            answer.reason("Made");
            answer.body() = echo;
            // For close_answer this adds "Connection: close". In drop_when_idle the answer
            // promises to keep the connection, and the break below closes it all the same.
            answer.keep_alive(mode_ != Mode::close_answer);
            // Sets Content-Length from the body, so it has to come after the body is assigned.
            answer.prepare_payload();
            auto [write_error, m] = co_await http::async_write(stream, answer, no_throw);
            if (write_error || mode_ != Mode::echo) break;
        }
        boost::system::error_code ignored;
        // Closes the TCP socket beneath the TLS layer without a TLS goodbye, so the client sees
        // the connection simply end.
        stream.next_layer().close(ignored);
    }

    // Declared first because acceptor_ is built from it, and members are constructed in order of
    // declaration and destroyed in reverse.
    asio::io_context io_;
    asio::ssl::context context_;
    std::string address_;
    tcp::acceptor acceptor_;
    Mode mode_;
    bool ask_certificate_;
    // Atomic, as are the written bytes below, because the server's thread counts while the test's
    // thread reads.
    std::atomic<int> accepted_{0};
    static constexpr std::size_t endless_limit = 64 * 1024 * 1024;
    std::atomic<std::size_t> endless_written_{0};
    std::thread thread_;
};

// Runs a coroutine to its end on the calling thread, in an I/O context made for this call alone.
// io.run() returns once no work is left, so the future is ready by then; get() passes on the
// result or rethrows what the coroutine threw.
template <typename T> T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

tls::ClientResult request(const std::shared_ptr<tls::HttpsClient>& client, tls::ClientRequest r) {
    return run(client->request(std::move(r)));
}

// An empty target names no expected peer, which the pinned client refuses and the probe client
// does not mind. The method stays at its default, which the echo shows to be GET.
tls::ClientRequest get(const Where& where, const std::string& target = {}) {
    tls::ClientRequest r;
    r.host = where.host;
    r.port = where.port;
    r.path = where.path;
    r.target_fingerprint = target;
    return r;
}

// Puts a peer into the table directly, with its trust already set. Port 8443 plays no part in the
// connection: requests carry their own host and port, so the test server can listen anywhere.
void add_peer(models::PeerTable& table, const tls::Identity& identity, const std::string& name,
              bool verified) {
    models::PeerDevice peer;
    peer.id = identity.fingerprint;
    peer.fingerprint = identity.fingerprint;
    peer.name = name;
    peer.ips = {"127.0.0.1"};
    peer.port = 8443;
    peer.pin_code = pin(identity.fingerprint);
    peer.verified = verified;
    table.restore(peer);
}

// ASSERT_TRUE needs a function that returns void. On failure it leaves this helper only, and the
// calling test goes on.
void set_verified(models::PeerTable& table, const std::string& fingerprint, bool verified) {
    ASSERT_TRUE(table.set_verified(fingerprint, verified));
}

class PinnedClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The client holds the same table as the test, so peers added or changed after this line
        // count for its later requests.
        auto built = tls::build_pinned_http_client(peers);
        ASSERT_TRUE(built) << built.error();
        client = *built;
    }

    const tls::Identity a = identity_for(1001);
    const tls::Identity b = identity_for(1002);
    std::shared_ptr<models::PeerTable> peers = std::make_shared<models::PeerTable>();
    std::shared_ptr<tls::HttpsClient> client;
};

TEST_F(PinnedClientTest, CompletesTheRequestWithTheAddressedVerifiedPeer) {
    TestServer server(a, TestServer::Mode::echo);
    add_peer(*peers, a, "Кухня", true);

    tls::ClientRequest post;
    post.method = "POST";
    post.host = "127.0.0.1";
    post.port = server.port();
    post.path = "/p2p/text?x=1";
    // The names are deliberately not in alphabetical order: the echo shows that they go out in the
    // order given, with Host and Content-Length added after them.
    post.headers = {{"X-Zeta", "1"}, {"Content-Type", "application/json"}, {"X-Alpha", "2"}};
    // The length is in bytes, not characters: the six Cyrillic letters take 12 bytes in UTF-8, so
    // this body of 17 characters is announced as 23.
    const std::string payload = "{\"text\":\"привет\"}";
    post.body = payload;
    post.target_fingerprint = a.fingerprint;
    auto answer = request(client, post);

    ASSERT_TRUE(answer) << answer.error().description;
    EXPECT_EQ(answer->status, 201u);
    EXPECT_EQ(answer->reason, "Made");
    const std::string expected = "POST /p2p/text?x=1\n"
                                 "X-Zeta: 1\n"
                                 "Content-Type: application/json\n"
                                 "X-Alpha: 2\n"
                                 "Host: 127.0.0.1:" +
                                 std::to_string(server.port()) +
                                 "\n"
                                 "Content-Length: " +
                                 std::to_string(payload.size()) +
                                 "\n"
                                 "sni: (none)\n\n" +
                                 payload;
    EXPECT_EQ(answer->body, expected);
    EXPECT_EQ(client->timeout(), tls::pinned_timeout);
}

TEST_F(PinnedClientTest, RefusesEveryCertificateButTheTrustedTarget) {
    // prepare fills the table for its case, target is the fingerprint the request asks for, and
    // text is the reason expected after the "TLS handshake failed: " prefix.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string target;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"unknown certificate", [] {}, a.fingerprint,
         "Неизвестный сертификат устройства [PIN: " + pin(a.fingerprint) +
             "]. Дождитесь обнаружения или добавьте по IP."},
        {"known but not trusted", [&] { add_peer(*peers, a, "Кухня", false); }, a.fingerprint,
         "Устройство 'Кухня' [PIN: " + pin(a.fingerprint) +
             "] не заверено! Нажмите «Заверить» в списке устройств."},
        {"trusted, but another peer was addressed",
         [&] {
             add_peer(*peers, a, "Кухня", true);
             add_peer(*peers, b, "Спальня", true);
         },
         b.fingerprint,
         "Сертификат устройства [PIN: " + pin(a.fingerprint) +
             "] не совпадает с выбранным получателем [PIN: " + pin(b.fingerprint) + "]"},
        {"no target named", [&] { add_peer(*peers, a, "Кухня", true); }, "",
         "Сертификат устройства [PIN: " + pin(a.fingerprint) +
             "] не совпадает с выбранным получателем [PIN: ]"},
    };
    // One server with one certificate serves all the cases, so only the table and the target can
    // make a difference.
    TestServer server(a, TestServer::Mode::echo);
    for (const Case& c : cases) {
        // prepare only adds peers, so without this a peer trusted in one case would still be there
        // in the next.
        peers->clear();
        c.prepare();
        auto answer = request(client, get(server.at("/p2p/info"), c.target));
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().description, "TLS handshake failed: " + c.text) << c.what;
        // The refusal has a kind of its own, apart from tls, so a caller can tell a rejected
        // certificate from a broken handshake without reading the text.
        EXPECT_EQ(answer.error().kind, tls::ErrorKind::certificate_rejected) << c.what;
    }
}

TEST_F(PinnedClientTest, TrustGivenOrWithdrawnAppliesToTheNextRequest) {
    TestServer server(a, TestServer::Mode::echo);
    add_peer(*peers, a, "Кухня", false);
    // The table is read for each request and not when the client is built: the same client
    // refuses, accepts and refuses again as the flag changes.
    EXPECT_FALSE(request(client, get(server.at("/"), a.fingerprint)));

    set_verified(*peers, a.fingerprint, true);
    auto answer = request(client, get(server.at("/"), a.fingerprint));
    ASSERT_TRUE(answer) << answer.error().description;
    EXPECT_EQ(answer->status, 201u);

    set_verified(*peers, a.fingerprint, false);
    auto refused = request(client, get(server.at("/"), a.fingerprint));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description.find("не заверено"), std::string::npos);
}

TEST_F(PinnedClientTest, AcceptsAnExpiredMisnamedCertificateOfATrustedPeer) {
    // For the pinned client the fingerprint and the trust in the table decide, so neither the
    // dates nor the host name may cause a refusal.
    const tls::Identity odd = expired_misnamed_identity();
    TestServer server(odd, TestServer::Mode::echo);
    add_peer(*peers, odd, "Старый", true);
    auto answer = request(client, get(server.at("/"), odd.fingerprint));
    ASSERT_TRUE(answer) << answer.error().description;
    EXPECT_EQ(answer->status, 201u);
}

TEST(ProbeClient, AcceptsAnyCertificate) {
    auto client = tls::build_probe_http_client();
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->timeout(), tls::probe_timeout);
    for (const tls::Identity& identity : {expired_misnamed_identity(), identity_for(1003)}) {
        TestServer server(identity, TestServer::Mode::echo);
        // No target is named and no peer table is involved, so there is nothing for the probe
        // client to compare the certificate with.
        auto answer = request(*client, get(server.at("/p2p/info")));
        ASSERT_TRUE(answer) << answer.error().description;
        EXPECT_EQ(answer->status, 201u);
        // "GET /p2p/info" is 13 characters and the line break makes 14, so this compares the whole
        // first line of the echo.
        EXPECT_EQ(answer->body.substr(0, 14), "GET /p2p/info\n");
    }
}

TEST(ProbeClient, GivesUpOnASilentServerAtItsDeadline) {
    // A short limit is passed in place of the default, so the test does not have to wait for
    // probe_timeout.
    auto client = tls::build_probe_http_client(300ms);
    ASSERT_TRUE(client);
    TestServer server(identity_for(1003), TestServer::Mode::silent);
    auto started = std::chrono::steady_clock::now();
    auto answer = request(*client, get(server.at("/p2p/info")));
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, tls::ErrorKind::timed_out) << answer.error().description;
    // The server does accept the TCP connection, so connecting succeeds and the time runs out in
    // the handshake. That is why the message names this stage and accepted() is 1.
    EXPECT_EQ(answer.error().description, "TLS handshake timed out (limit 300 ms)");
    EXPECT_FALSE(answer.error().after_handshake);
    // Slightly below the 300 ms limit, which leaves room for rounding in the timers.
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 10s); // its own deadline, not the server's silence
    EXPECT_EQ(server.accepted(), 1);
}

// A loopback port that nobody listens on (bound, then released).
std::uint16_t closed_port() {
    // The port is read while the acceptor is still open. The acceptor closes when the function
    // returns, and connecting to the port is refused from then on.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST(ProbeClient, EachFailureSaysWhatWentWrong) {
    auto client = tls::build_probe_http_client();
    ASSERT_TRUE(client);
    struct Case {
        const char* what;
        std::optional<TestServer::Mode> mode; // none: nothing listens
        tls::ErrorKind kind;
        std::string text; // the description, or its start when it ends in "..."
        bool after_handshake;
    };
    // "{}" stands for the address and port, which are known only once a server runs. The first two
    // cases fail before TLS is established, the other three after it, and after_handshake has to
    // show that.
    const Case cases[] = {
        {"nothing listens", std::nullopt, tls::ErrorKind::refused, "connect to {} failed: Connection refused",
         false},
        {"not TLS", TestServer::Mode::not_tls, tls::ErrorKind::tls, "TLS handshake failed: ...", false},
        {"not HTTP", TestServer::Mode::not_http, tls::ErrorKind::protocol,
         "reading the answer from {} failed: ...", true},
        {"closed unanswered", TestServer::Mode::unanswered, tls::ErrorKind::connection_lost,
         "reading the answer from {} failed: ...", true},
        {"oversized answer", TestServer::Mode::huge_answer, tls::ErrorKind::answer_too_large,
         "reading the answer from {} failed: body limit exceeded", true},
    };
    for (const Case& c : cases) {
        // The server can be neither copied nor moved, so it is built in place; it is stopped and
        // destroyed at the end of each round.
        std::optional<TestServer> server;
        if (c.mode) server.emplace(identity_for(1003), *c.mode);
        const Where where = server ? server->at("/") : Where{"127.0.0.1", closed_port(), "/"};
        auto answer = request(*client, get(where));
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().kind, c.kind) << c.what << ": " << answer.error().description;
        EXPECT_EQ(answer.error().after_handshake, c.after_handshake) << c.what;
        std::string text = c.text;
        if (const auto at = text.find("{}"); at != std::string::npos)
            text.replace(at, 2, "127.0.0.1:" + std::to_string(where.port));
        if (text.ends_with("...")) {
            text.resize(text.size() - 3);
            EXPECT_TRUE(answer.error().description.starts_with(text))
                << c.what << ": " << answer.error().description;
            // The message has to go on after the fixed start, so an error without any detail fails
            // the test.
            EXPECT_GT(answer.error().description.size(), text.size()) << c.what;
        } else {
            EXPECT_EQ(answer.error().description, text) << c.what;
        }
    }
}

TEST(ProbeClient, RefusesBadTargetsAndHeadersBeforeConnecting) {
    auto client = tls::build_probe_http_client();
    ASSERT_TRUE(client);
    // This server really listens at the port used below, so the zero connections checked at the
    // end show that the requests were refused and did not merely fail to arrive.
    TestServer echo(identity_for(1003), TestServer::Mode::echo);
    const std::uint16_t port = echo.port();
    struct Case {
        Where where;
        std::string text;
    };
    std::vector<Case> cases;
    // Hosts that are neither an IP literal nor a host name: each could steer the request elsewhere.
    for (const char* host : {"host/#", "a@b", "a:b", "", "127.0.0.1:80", "fe80::1%eth0", "[::1]", "[::1",
                             "a b", "x?y", "тест", "evil.com/", "a\r\nb", "user@127.0.0.1", "::1:80:"})
        cases.push_back({Where{host, port, "/"}, std::string("Некорректный адрес узла: ") + host});
    // Host and path are valid here, so the port alone is the reason for the refusal.
    cases.push_back({Where{"127.0.0.1", 0, "/"}, "invalid port 0"});
    for (const char* path : {"", "p2p/info", "/a b", "/a\r\nX-Injected: 1", "/тест", "/a\tb"})
        cases.push_back({Where{"127.0.0.1", port, path}, std::string("invalid request path '") + path + "'"});
    for (const Case& c : cases) {
        auto refused = request(*client, get(c.where));
        ASSERT_FALSE(refused) << c.where.host << " " << c.where.path;
        EXPECT_EQ(refused.error().kind, tls::ErrorKind::invalid_request)
            << c.where.host << " " << c.where.path;
        EXPECT_EQ(refused.error().description, c.text);
        EXPECT_FALSE(refused.error().after_handshake);
    }

    // A line break in a value would begin a header line of its own, and a space, a colon or an
    // empty string cannot form a header name.
    const std::pair<std::string, std::string> headers[] = {
        {"X-Name", "a\r\nX-Injected: 1"}, {"X-Name", "a\nb"}, {"Bad Name", "v"}, {"X:Name", "v"}, {"", "v"}};
    for (const auto& header : headers) {
        // The request is valid apart from the one header, so the refusal can have no other cause.
        tls::ClientRequest r = get(echo.at("/"));
        r.headers = {header};
        auto refused = request(*client, r);
        ASSERT_FALSE(refused) << header.first;
        EXPECT_EQ(refused.error().kind, tls::ErrorKind::invalid_request);
        EXPECT_EQ(refused.error().description, "invalid request header '" + header.first + "'");
    }
    EXPECT_EQ(echo.accepted(), 0);
}

// An answer beyond the request's bound is refused as it arrives, and the connection closed: the client
// holds no more than its bound of a peer's endless answer.
TEST(ProbeClient, AnAnswerBeyondTheRequestsBoundIsRefusedAsItArrives) {
    auto client = tls::build_probe_http_client();
    ASSERT_TRUE(client);
    {
        TestServer endless(identity_for(1003), TestServer::Mode::endless_answer);
        tls::ClientRequest r = get(endless.at("/p2p/info"));
        // The bound equals a single piece of the endless body, so it is passed almost at once.
        r.max_answer_bytes = 64 * 1024;
        auto answer = request(*client, r);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, tls::ErrorKind::answer_too_large) << answer.error().description;
        // The server's writes failed once the client had closed: what it got out is what the kernels'
        // buffers took, far from the 64 MiB it would have sent.
        const auto written = [&] { return endless.endless_written(); };
        // Gives a server that could still write the time to do so, which would show in the count
        // read next.
        std::this_thread::sleep_for(200ms);
        EXPECT_LT(written(), 32u * 1024 * 1024);
    }
    // The bound is the request's: the default takes the peer protocol's small answers, a caller expecting
    // more says so.
    TestServer echo(identity_for(1003), TestServer::Mode::echo);
    // The echo puts the request line and the headers before the body, so the answer is larger than
    // these 102400 bytes. That is over the default bound and well under 1 MiB.
    const std::string body(100 * 1024, 'b'); // echoed back whole
    struct Case {
        std::size_t bound;
        bool taken;
    };
    for (const Case c : {Case{tls::default_max_answer_bytes, false}, Case{1024 * 1024, true}}) {
        tls::ClientRequest post = get(echo.at("/"));
        post.method = "POST";
        post.body = body;
        post.max_answer_bytes = c.bound;
        auto answer = request(*client, post);
        ASSERT_EQ(answer.has_value(), c.taken) << c.bound;
        if (!c.taken) {
            EXPECT_EQ(answer.error().kind, tls::ErrorKind::answer_too_large);
        } else {
            EXPECT_GT(answer->body.size(), body.size());
        }
    }
}

TEST(ProbeClient, NeverResolvesANameAndAddressesAnIpv6LiteralAsAsked) {
    auto client = tls::build_probe_http_client();
    ASSERT_TRUE(client);
    // A host name is refused before anything is looked up or connected, even one the hosts file knows
    // and that would reach the server listening at its address.
    TestServer server(identity_for(1003), TestServer::Mode::echo);
    for (const char* name : {"localhost", "ip6-localhost", "localhost.", "example.invalid", "127.1",
                             "0x7f.0.0.1", "2130706433", "127.000.000.001"}) {
        auto named = request(*client, get(Where{name, server.port(), "/p2p/info"}));
        ASSERT_FALSE(named) << name;
        EXPECT_EQ(named.error().kind, tls::ErrorKind::invalid_request) << name;
        EXPECT_EQ(named.error().description, std::string("Некорректный адрес узла: ") + name);
    }
    EXPECT_EQ(server.accepted(), 0);
    // The same server answers at its plain address, so the refusals above were due to the spelling
    // and not to an unreachable server.
    auto literal4 = request(*client, get(server.at("/")));
    ASSERT_TRUE(literal4) << literal4.error().description;
    EXPECT_NE(literal4->body.find("\nsni: (none)\n"), std::string::npos) << literal4->body;

    // An IPv6 literal goes in brackets in the Host header, and no server name is sent for a literal.
    std::optional<TestServer> v6;
    // Binding to ::1 throws on a machine without an IPv6 loopback. The rest of the test is then
    // skipped, while the IPv4 checks above have already run.
    try {
        v6.emplace(identity_for(1003), TestServer::Mode::echo, false, "::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto literal = request(*client, get(v6->at("/")));
    ASSERT_TRUE(literal) << literal.error().description;
    EXPECT_NE(literal->body.find("\nHost: [::1]:" + std::to_string(v6->port()) + "\n"), std::string::npos)
        << literal->body;
    EXPECT_NE(literal->body.find("\nsni: (none)\n"), std::string::npos) << literal->body;
}

TEST_F(PinnedClientTest, DeliveryKeepsOneConnectionForItsRequests) {
    TestServer server(a, TestServer::Mode::echo);
    add_peer(*peers, a, "Кухня", true);
    const std::string chunk(128 * 1024, 'x');
    // The coroutine reaches its captures through the lambda object, which has to live until the
    // coroutine ends. It does, because run() finishes within the same expression.
    auto statuses = run([&]() -> asio::awaitable<std::vector<unsigned>> {
        tls::Delivery delivery(client);
        std::vector<unsigned> out;
        for (int i = 0; i < 3; ++i) {
            tls::ClientRequest post = get(server.at("/p2p/media"), a.fingerprint);
            post.method = "POST";
            post.body = chunk;
            // The answer holds the 128 KiB chunk plus the echoed headers, so a bound of just the
            // chunk would be too small; 256 KiB leaves ample room.
            post.max_answer_bytes = 2 * chunk.size(); // the echo of the chunk
            auto answer = co_await delivery.send(post);
            // A failed request is recorded as 0, so the comparison after the run shows which of
            // the three failed.
            out.push_back(answer ? answer->status : 0);
            if (answer) {
                EXPECT_GT(answer->body.size(), chunk.size());
            }
        }
        co_return out;
    }());
    EXPECT_EQ(statuses, (std::vector<unsigned>{201, 201, 201}));
    EXPECT_EQ(server.accepted(), 1);

    // A second delivery, and a lone request, each have their own connection.
    run([&]() -> asio::awaitable<void> {
        // The first delivery has ended by now and its connection is not handed on, hence the
        // second one on the server's count.
        tls::Delivery delivery(client);
        auto answer = co_await delivery.send(get(server.at("/"), a.fingerprint));
        EXPECT_TRUE(answer);
    }());
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_TRUE(request(client, get(server.at("/"), a.fingerprint)));
    EXPECT_EQ(server.accepted(), 3);
}

TEST_F(PinnedClientTest, DeliveryReconnectsWhenTheServerClosedAndChecksTrustAgain) {
    // In the first mode the server announces that it will close; in the second it promises to stay
    // and closes anyway. The delivery has to reconnect in both cases without reporting an error.
    for (auto mode : {TestServer::Mode::close_answer, TestServer::Mode::drop_when_idle}) {
        TestServer server(a, mode);
        // The round before ended with trust withdrawn, so the peer is put back as verified.
        add_peer(*peers, a, "Кухня", true);
        auto results = run([&]() -> asio::awaitable<std::vector<tls::ClientResult>> {
            tls::Delivery delivery(client);
            std::vector<tls::ClientResult> out;
            out.push_back(co_await delivery.send(get(server.at("/1"), a.fingerprint)));
            // Let the server's close arrive before the next request.
            asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
            co_await pause.async_wait(asio::use_awaitable);
            out.push_back(co_await delivery.send(get(server.at("/2"), a.fingerprint)));
            co_await pause.async_wait(asio::use_awaitable);
            // The third request needs a new connection, since the server closed the last one, and
            // so the new handshake meets the changed trust. The server still counts that
            // connection, which makes three.
            set_verified(*peers, a.fingerprint, false);
            // A timer that has run out lets a wait through at once, so it is set anew to give
            // another 100 ms.
            pause.expires_after(100ms);
            co_await pause.async_wait(asio::use_awaitable);
            out.push_back(co_await delivery.send(get(server.at("/3"), a.fingerprint)));
            co_return out;
        }());
        ASSERT_EQ(results.size(), 3u);
        EXPECT_TRUE(results[0]) << results[0].error().description;
        EXPECT_TRUE(results[1]) << results[1].error().description;
        ASSERT_FALSE(results[2]);
        EXPECT_NE(results[2].error().description.find("не заверено"), std::string::npos);
        EXPECT_EQ(server.accepted(), 3);
    }
}

// Texts: each a delivery of its own, on the connections the client keeps for the peer.
asio::awaitable<tls::ClientResult> pooled_send(const std::shared_ptr<tls::HttpsClient>& client,
                                               tls::ClientRequest request) {
    // The delivery lives for this one request, but with Reuse::pooled the connection goes back to
    // the client and outlives it. The client is taken by reference, so the caller has to keep it
    // until the coroutine has ended.
    tls::Delivery delivery(client, tls::Delivery::Reuse::pooled);
    co_return co_await delivery.send(std::move(request));
}

asio::awaitable<void> pause_for(std::chrono::milliseconds time) {
    // Only this coroutine is suspended; other work on the same context goes on, where a sleep
    // would stop its thread.
    asio::steady_timer pause(co_await asio::this_coro::executor, time);
    co_await pause.async_wait(asio::use_awaitable);
}

TEST_F(PinnedClientTest, PooledDeliveriesInARowMakeOneHandshakeAndConcurrentOnesOneEach) {
    TestServer server(a, TestServer::Mode::echo);
    add_peer(*peers, a, "Кухня", true);
    run([&]() -> asio::awaitable<void> {
        // The texts go out one after another, so each finds the connection of the one before free
        // again and all 40 share one handshake.
        for (int i = 0; i < 40; ++i) {
            auto answer = co_await pooled_send(client, get(server.at("/p2p/text"), a.fingerprint));
            EXPECT_TRUE(answer) << i << ": " << answer.error().description;
        }
        EXPECT_EQ(server.accepted(), 1);

        // Four at once: a kept connection carries one request at a time, so three more are made; then the
        // four are all kept and serve the next round.
        for (int round = 0; round < 2; ++round) {
            auto executor = co_await asio::this_coro::executor;
            std::vector<std::future<tls::ClientResult>> answers;
            for (int i = 0; i < 4; ++i)
                answers.push_back(asio::co_spawn(
                    executor, pooled_send(client, get(server.at("/"), a.fingerprint)), asio::use_future));
            // The sends run on this same thread, so blocking on a future would keep them from ever
            // finishing. The futures are only polled, and the pause between polls lets the sends
            // proceed.
            while (std::any_of(answers.begin(), answers.end(),
                               [](auto& f) { return f.wait_for(0s) != std::future_status::ready; }))
                co_await pause_for(5ms);
            for (auto& answer : answers)
                EXPECT_TRUE(answer.get());
            // In the first round one kept connection and three new ones make four. In the second
            // round all four are reused, so the count stays the same.
            EXPECT_EQ(server.accepted(), 4) << "round " << round;
        }
    }());
}

// A node's workers each run an I/O context of their own; texts asked on any of them share the home's pool,
// so that they do not hold more connections to one address than the peer's listener keeps for it.
TEST_F(PinnedClientTest, PooledDeliveriesFromSeveralContextsShareTheHomeContextsConnections) {
    TestServer server(a, TestServer::Mode::echo);
    add_peer(*peers, a, "Кухня", true);
    asio::io_context home;
    // Without the guard home.run() would return as soon as there was nothing to do, and no thread
    // would be left to serve the pool.
    auto running = asio::make_work_guard(home);
    std::thread home_thread([&] { home.run(); });
    // Done before the first text, so that every pooled connection is made on the home context.
    client->pool_on(home.get_executor());
    for (int i = 0; i < 12; ++i) {
        // This context is gone at the end of each round, so a connection tied to it could not
        // serve the next text. One accepted connection for twelve texts shows that they lived on
        // the home context.
        asio::io_context worker; // a context of its own for each text
        auto answer = asio::co_spawn(worker, pooled_send(client, get(server.at("/p2p/text"), a.fingerprint)),
                                     asio::use_future);
        worker.run();
        const auto result = answer.get();
        EXPECT_TRUE(result) << i << ": " << result.error().description;
    }
    EXPECT_EQ(server.accepted(), 1);
    // The guard is released, the context stopped and the thread joined before home goes out of
    // scope, because the thread still refers to it.
    running.reset();
    home.stop();
    home_thread.join();
}

TEST_F(PinnedClientTest, PooledDeliveryNeverReusesAConnectionOfARevokedPeer) {
    TestServer server(a, TestServer::Mode::echo);
    add_peer(*peers, a, "Кухня", true);
    run([&]() -> asio::awaitable<void> {
        // This leaves an open connection in the client's pool, made while the peer was trusted.
        EXPECT_TRUE(co_await pooled_send(client, get(server.at("/1"), a.fingerprint)));
        set_verified(*peers, a.fingerprint, false);
        // The kept connection is still open, but trust is gone: a new handshake is tried, and refused.
        auto refused = co_await pooled_send(client, get(server.at("/2"), a.fingerprint));
        EXPECT_FALSE(refused);
        // GoogleTest's ASSERT macros use a plain return, which a coroutine may not contain, so an
        // EXPECT is followed by co_return to keep error() from being read on a success.
        if (!refused) co_return;
        EXPECT_NE(refused.error().description.find("не заверено"), std::string::npos)
            << refused.error().description;
        // The refused attempt counts as well: the TCP connection was accepted before the client
        // turned down the certificate.
        EXPECT_EQ(server.accepted(), 2);
        // Trusted again: the connection kept before the revocation was closed, so a new one is made.
        set_verified(*peers, a.fingerprint, true);
        EXPECT_TRUE(co_await pooled_send(client, get(server.at("/3"), a.fingerprint)));
        EXPECT_EQ(server.accepted(), 3);
    }());
}

TEST_F(PinnedClientTest, PooledDeliveryMakesAgainAKeptConnectionTheServerClosed) {
    // As with the plain delivery above, the server closes with and without notice, but here the
    // stale connection is held by the client and not by one delivery.
    for (auto mode : {TestServer::Mode::close_answer, TestServer::Mode::drop_when_idle}) {
        TestServer server(a, mode);
        add_peer(*peers, a, "Кухня", true);
        run([&]() -> asio::awaitable<void> {
            // Every text finds the connection before it closed, so three texts need three
            // connections, and none of them may fail because of the dead one.
            for (int i = 0; i < 3; ++i) {
                auto answer = co_await pooled_send(client, get(server.at("/p2p/text"), a.fingerprint));
                EXPECT_TRUE(answer) << i << ": " << answer.error().description;
                co_await pause_for(50ms); // the server's close arrives before the next text
            }
            EXPECT_EQ(server.accepted(), 3);
        }());
    }
}

TEST_F(PinnedClientTest, ServesConcurrentRequestsFromSeveralThreads) {
    TestServer server(a, TestServer::Mode::echo);
    add_peer(*peers, a, "Кухня", true);
    add_peer(*peers, b, "Спальня", true);
    std::atomic<int> succeeded{0}, refused{0};
    std::vector<std::thread> threads;
    // Threads 0 and 2 address the server's own identity and succeed five times each. Threads 1 and
    // 3 address b, while the server shows the certificate of a, so they are refused five times
    // each.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Half of them address the wrong peer and must be refused, while trust changes meanwhile.
                auto answer =
                    request(client, get(server.at("/"), t % 2 == 0 ? a.fingerprint : b.fingerprint));
                ++(answer ? succeeded : refused);
                // Only the trust of b changes. Requests for b fail on the mismatch whatever its
                // flag says, so the totals stay exact however the threads interleave.
                if (t == 3) set_verified(*peers, b.fingerprint, i % 2 == 0);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(succeeded, 10);
    EXPECT_EQ(refused, 10);
}

TEST_F(PinnedClientTest, BothClientsPresentTheNodeCertificateWhenAskedAndNameTheServerCertificate) {
    const tls::Identity own = identity_for(1004);
    // The certificate and its key are handed over together, since the client has to prove that it
    // holds the key when it presents the certificate.
    const tls::ClientCertificate certificate{own.cert_der, own.key_der};
    add_peer(*peers, a, "Кухня", true);
    auto pinned = tls::build_pinned_http_client(peers, certificate);
    auto probe = tls::build_probe_http_client(certificate);
    ASSERT_TRUE(pinned && probe);
    auto plain_probe = tls::build_probe_http_client();
    ASSERT_TRUE(plain_probe);

    // The server shows the identity of a, which is trusted, so the pinned clients get through the
    // handshake and the case is decided by what they present.
    TestServer asking(a, TestServer::Mode::echo, /*ask_certificate=*/true);
    struct Case {
        const char* what;
        std::shared_ptr<tls::HttpsClient> client;
        std::string presented;
    };
    // The last two clients were built without a certificate. The server asks them too, and they
    // have to go on without one and still be served.
    for (const Case& c : {Case{"pinned", *pinned, own.fingerprint}, Case{"probe", *probe, own.fingerprint},
                          Case{"probe without a certificate", *plain_probe, "(none)"},
                          Case{"pinned without a certificate", client, "(none)"}}) {
        auto answer = request(c.client, get(asking.at("/p2p/info"), a.fingerprint));
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().description;
        EXPECT_NE(answer->body.find("\nclient: " + c.presented + "\n"), std::string::npos) << c.what << "\n"
                                                                                           << answer->body;
        // The answer names the server's certificate for both kinds of client, so a caller of the
        // probe client learns whom it reached.
        EXPECT_EQ(answer->server_fingerprint, a.fingerprint) << c.what;
    }
    // a server that does not ask gets none and is served all the same
    TestServer plain(a, TestServer::Mode::echo);
    auto answer = request(*pinned, get(plain.at("/"), a.fingerprint));
    ASSERT_TRUE(answer) << answer.error().description;
    EXPECT_EQ(answer->status, 201u);
}

TEST_F(PinnedClientTest, AFailureSaysWhetherThePinHadPassed) {
    add_peer(*peers, a, "Кухня", true);
    // The peer is trusted and is the one addressed, so the handshake succeeds and only the
    // oversized answer makes the request fail.
    TestServer huge(a, TestServer::Mode::huge_answer);
    auto after = request(client, get(huge.at("/"), a.fingerprint));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().after_handshake) << after.error().description;

    // This server shows the certificate of b where a was asked for, so the request fails within
    // the handshake and the flag has to stay false.
    TestServer other(b, TestServer::Mode::echo);
    auto refused = request(client, get(other.at("/"), a.fingerprint));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().after_handshake) << refused.error().description;

    // Nothing is expected to listen on port 1, so this attempt ends while connecting, before any
    // certificate is seen.
    auto closed = request(client, get(Where{"127.0.0.1", 1, "/"}, a.fingerprint));
    ASSERT_FALSE(closed);
    EXPECT_FALSE(closed.error().after_handshake) << closed.error().description;
}

} // namespace

} // namespace tls_client_test
