// The HTTPS listener against real clients (curl, openssl s_client, raw TLS sockets) on 127.0.0.1.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/edge.hpp"
#include "http/server.hpp"
#include "support/certificate.hpp"
#include "support/loopback_server.hpp"
#include "support/streamed_routes.hpp"
#include "support/wait.hpp"

namespace http_tls_test {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace tessaly::http;
using namespace std::chrono_literals;

using Identity = tessaly::test::TestCertificate;
using tessaly::test::sha256_hex;

Identity make_identity() {
    return Identity::make();
}

// A certificate that names itself as issuer but is signed by another key: not self-signed.
Identity make_forged_identity() {
    return Identity::make({.serial = 2, .signed_by_other_key = true});
}

// A client certificate that the test servers trust (their trusted_client, unless a test sets its own): a
// trusted peer gets the full HTTP/2 windows from the start, a stranger the protocol's, grown as it is read.
const Identity& trusted_peer() {
    static const Identity id = Identity::make({.serial = 7});
    return id;
}

ServerLimits trusting_the_peer(ServerLimits limits) {
    if (!limits.trusted_client)
        limits.trusted_client = [fingerprint = sha256_hex(trusted_peer().cert_der)](const std::string& seen) {
            return seen == fingerprint;
        };
    return limits;
}

// Built on the first call and kept for the whole run, so every listener started here presents the
// same certificate. Tests that need a second, unrelated key call make_identity() instead.
const Identity& identity() {
    static const Identity id = make_identity();
    return id;
}

// The bytes depend only on size and seed, so a failing run can be repeated exactly. Each generator
// step yields 8 bytes and the last word is cut to fit: for 3 MiB + 123 bytes the final copy takes
// 3 bytes, because 123 = 15 * 8 + 3.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const auto word = generator();
        std::memcpy(data.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return data;
}

// A file under /tmp that disappears with the object.
struct TempFile {
    std::string path;
    explicit TempFile(std::string_view content) {
        // mkstemp replaces the X characters in place, so the template must be a writable array,
        // and path is taken from it only after the call.
        char name[] = "/tmp/http_tls_XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        std::size_t done = 0;
        // write may accept fewer bytes than it was offered, so the loop goes on from done until
        // everything is in the file or a call makes no progress.
        while (done < content.size()) {
            const auto n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

// An identity as the PEM certificate and key files that curl takes; removed with the object.
struct PemFiles {
    std::string cert_path;
    std::string key_path;
    explicit PemFiles(const Identity& id) {
        // The d2i functions advance the pointer they are given past what they parsed, so each gets
        // a local copy of the data pointer rather than something the identity still needs.
        const auto* cert_bytes = reinterpret_cast<const unsigned char*>(id.cert_der.data());
        X509* cert = d2i_X509(nullptr, &cert_bytes, static_cast<long>(id.cert_der.size()));
        const auto* key_bytes = reinterpret_cast<const unsigned char*>(id.key_der.data());
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(id.key_der.size()));
        // mkstemp creates each file under a unique name; its descriptor is closed at once and the
        // file is reopened by name, because the PEM writers take a FILE.
        char cert_name[] = "/tmp/http_tls_cert_XXXXXX";
        char key_name[] = "/tmp/http_tls_key_XXXXXX";
        ::close(::mkstemp(cert_name));
        ::close(::mkstemp(key_name));
        cert_path = cert_name;
        key_path = key_name;
        FILE* out = std::fopen(cert_path.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        out = std::fopen(key_path.c_str(), "w");
        // No cipher and no passphrase: the key is written in the clear, so that curl can load it
        // without asking for a password.
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~PemFiles() {
        ::unlink(cert_path.c_str());
        ::unlink(key_path.c_str());
    }
    // The paths are in single quotes because the result becomes part of a shell command line in
    // run().
    std::string curl_options() const { return "--cert '" + cert_path + "' --key '" + key_path + "'"; }
};

struct CommandResult {
    // Stays -1 when the command could not be started. Otherwise it holds the wait status from
    // pclose, where 0 means a normal exit with code 0; an exit code of 28 would appear as 28 * 256
    // = 7168.
    int status = -1;
    std::string output;
};

CommandResult run(const std::string& command) {
    CommandResult result;
    // Standard error is merged into the output, so a tool's complaint shows up in the message of
    // the assertion that failed.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    std::size_t n = 0;
    // The pipe is drained to its end before pclose waits for the child. In the other order, a
    // child with more output than the pipe holds could block on writing while the test waits for
    // it to exit.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    result.status = ::pclose(pipe);
    return result;
}

// Set by a test, read by the server's threads: the socket between them is no ordering a race detector sees.
std::mutex download_path_mutex;
// The file that GET /file opens. It is one value for all servers in the process, so a test sets it
// before its request and keeps the TempFile behind it alive until the answer is complete.
std::string download_path_value;

void set_download_path(std::string path) {
    std::lock_guard lock(download_path_mutex);
    download_path_value = std::move(path);
}

std::string download_path() {
    std::lock_guard lock(download_path_mutex);
    return download_path_value;
}

// Builds a fresh route table for one listener; limit is the largest request body that the
// buffering routes accept. The handlers put what they received into the body, so a test can judge
// a request from the answer's text alone.
std::shared_ptr<Router> make_router(std::size_t limit) {
    auto router = std::make_shared<Router>();
    router->set_body_limit(limit);
    router->add("GET", "/hello",
                [](const Request&) -> asio::awaitable<Response> { co_return text(200, "hello"); });
    // Everything the server filled in, so that both protocols can be compared field by field.
    auto echo = [](const Request& r) -> asio::awaitable<Response> {
        auto h = r.header("x-test");
        co_return text(200, r.method + "|" + r.target + "|" + r.path + "|" + std::string(h ? *h : "<none>") +
                                "|" + r.remote_address + "|" + std::to_string(r.body.size()));
    };
    router->add("GET", "/echo", echo);
    // The brackets make an empty fingerprint visible as "[]", and they tell an answer from this
    // handler apart from an empty or failed one.
    router->add("GET", "/whoami", [](const Request& r) -> asio::awaitable<Response> {
        co_return text(200, "[" + r.client_fingerprint + "]");
    });
    router->add("POST", "/echo", echo);
    // Length and digest together prove that an upload arrived whole and in order without sending
    // it back.
    router->add("POST", "/upload", [](const Request& r) -> asio::awaitable<Response> {
        co_return text(200, std::to_string(r.body.size()) + " " + sha256_hex(r.body));
    });
    router->add("POST", "/size", [](const Request& r) -> asio::awaitable<Response> {
        co_return text(200, std::to_string(r.body.size()));
    });
    // Answers only after a wait, when no request bytes are arriving any more.
    router->add("GET", "/slow", [](const Request&) -> asio::awaitable<Response> {
        // The wait suspends the coroutine and leaves its thread free, so other requests, even on
        // the same HTTP/2 connection, can be answered during these 200 ms.
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return text(200, "slow");
    });
    // The route /streamed, which later tests post to, comes from here; its handler reads the body
    // piece by piece under the control of streamed::gate().
    streamed::add_streaming_routes(*router);
    router->add("GET", "/file", [](const Request&) -> asio::awaitable<Response> {
        // The file is opened anew for each request. FileBody receives the descriptor together with
        // the size that fstat reported, and this handler does not close it itself.
        const int fd = ::open(download_path().c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        Response response;
        response.content_type = content_type_bytes;
        response.file = std::make_shared<FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
        co_return response;
    });
    return router;
}

// A TLS listener with the router above.
class Server : public tessaly::test::LoopbackServer {
  public:
    Server(std::size_t body_limit, ServerLimits limits)
        : LoopbackServer([&](tcp::acceptor acceptor, Workers& workers) {
              auto context = make_server_tls_context(identity().cert_der, identity().key_der);
              if (!context) throw std::runtime_error(context.error());
              return serve_tls(std::move(acceptor), *context, make_router(body_limit), workers,
                               trusting_the_peer(limits));
          }) {}
};

// A budget of its own that one connection may fill: the large uploads below are buffered whole.
ServerLimits big_limits() {
    ServerLimits limits;
    limits.budget =
        std::make_shared<BodyBudget>(body_limit, small_body_reserve, BudgetShares{body_limit, body_limit});
    return limits;
}

Server& big_server() {
    static Server server(body_limit, big_limits());
    return server;
}

// 1 MiB, small enough that the tests can step over the limit by a single byte.
constexpr std::size_t small_limit = 1 << 20;

// The small server's head, idle and stall times: short, so that the tests of its cuts end soon, yet far
// longer than a handshake takes under an emulator on a loaded machine (the head time counts from the accept,
// the handshake included).
constexpr auto small_time = 2s;

Server& small_server() {
    static Server server(small_limit, ServerLimits{small_time, small_time, small_time});
    return server;
}

struct CurlAnswer {
    std::string body;
    std::string status;
    std::string version;
};

// curl with the answer's status and HTTP version appended after a marker line.
CurlAnswer curl(const std::string& options, const std::string& url) {
    // -k accepts the self-signed certificate and --max-time turns a hang into a failure. The
    // doubled backslash passes \n through to curl, which expands it itself when it prints the -w
    // text.
    auto result = run("curl -sS -k --max-time 60 -o - -w '\\n@@%{http_code} %{http_version}' " + options +
                      " '" + url + "'");
    CurlAnswer answer;
    // Searched from the end, since a body could contain the marker too. For "hello\n@@200 2" the
    // marker is at 5, the tail from 8 is "200 2", and this splits into status "200" and version
    // "2".
    const auto marker = result.output.rfind("\n@@");
    // Without a marker, status and version stay empty, so a comparison with an expected status
    // fails and the raw output is there to print.
    if (marker == std::string::npos) {
        answer.body = result.output;
        return answer;
    }
    answer.body = result.output.substr(0, marker);
    const std::string tail = result.output.substr(marker + 3);
    answer.status = tail.substr(0, tail.find(' '));
    answer.version = tail.substr(tail.find(' ') + 1);
    return answer;
}

// --- the TLS configuration ---------------------------------------------------------------------------

TEST(ServerTlsContext, BuildsFromDerCertificateAndPkcs8Key) {
    auto context = make_server_tls_context(identity().cert_der, identity().key_der);
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_NE((*context)->native_handle(), nullptr);
}

TEST(ServerTlsContext, RefusesUnusableMaterial) {
    // A valid identity with a different key, needed for the last case: both halves parse, and only
    // a check of the key against the certificate can refuse the pair.
    const Identity other = make_identity();
    struct Case {
        const char* what;
        std::string cert;
        std::string key;
    };
    // Each case spoils one half and keeps the other half good, so a refusal can be put down to the
    // half that was spoiled or to the mismatch.
    const std::vector<Case> cases = {
        {"empty certificate", "", identity().key_der},
        {"garbage certificate", "not a certificate", identity().key_der},
        {"empty key", identity().cert_der, ""},
        {"garbage key", identity().cert_der, std::string(100, 'k')},
        {"key of another certificate", identity().cert_der, other.key_der},
    };
    for (const auto& c : cases) {
        auto context = make_server_tls_context(c.cert, c.key);
        EXPECT_FALSE(context.has_value()) << c.what;
        if (!context) {
            EXPECT_FALSE(context.error().empty()) << c.what;
        }
    }
}

TEST(ServerTls, AlpnPrefersH2ThenHttp11) {
    struct Case {
        const char* options;
        const char* expected;
    };
    // The second case lists http/1.1 first and still expects h2, which shows that the server's
    // order decides. With no protocol in common the handshake must still complete, just without
    // ALPN.
    const std::vector<Case> cases = {
        {"-alpn h2,http/1.1", "ALPN protocol: h2"},
        {"-alpn http/1.1,h2", "ALPN protocol: h2"},
        {"-alpn http/1.1", "ALPN protocol: http/1.1"},
        {"-alpn spdy/3", "No ALPN negotiated"},
        {"", "No ALPN negotiated"},
    };
    for (const auto& c : cases) {
        // Standard input from /dev/null gives s_client an immediate end of input, so it exits
        // after the handshake instead of waiting for typing.
        auto result = run("openssl s_client -connect 127.0.0.1:" + std::to_string(big_server().port()) + " " +
                          c.options + " </dev/null");
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.options << "\n" << result.output;
        // A client may hold back its certificate when the server names authorities that did not
        // issue it. Self-signed client certificates have no such authority, so the server must
        // send an empty list.
        EXPECT_NE(result.output.find("No client certificate CA names sent"), std::string::npos) << c.options;
    }
}

TEST(ServerTls, SpeaksTls12AndTls13) {
    struct Case {
        const char* option;
        const char* expected;
    };
    // Each option pins the client to a single version. The TLS 1.2 line can be checked down to the
    // key exchange and signature, while TLS 1.3 suite names no longer contain them.
    for (const Case c :
         {Case{"-tls1_2", "New, TLSv1.2, Cipher is ECDHE-ECDSA-"}, Case{"-tls1_3", "New, TLSv1.3,"}}) {
        auto result = run("openssl s_client -connect 127.0.0.1:" + std::to_string(big_server().port()) + " " +
                          c.option + " </dev/null");
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.option << "\n" << result.output;
    }
}

// A TLS 1.2 client that asks for a second handshake on an open connection is refused, and the listener
// serves on: a handshake in the middle of a connection would put a write behind input that the connection's
// read is waiting for.
TEST(ServerTls, Tls12RenegotiationIsRefusedAndTheServerServesOn) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
    ssl::stream<tcp::socket> stream(io, context);
    boost::system::error_code first, second;
    std::string answer;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto token = asio::as_tuple(asio::use_awaitable);
            auto [connect_error] = co_await stream.next_layer().async_connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), big_server().port()), token);
            if (connect_error) co_return;
            auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, token);
            first = handshake_error;
            if (first) co_return;
            SSL_renegotiate(stream.native_handle());
            auto [again_error] = co_await stream.async_handshake(ssl::stream_base::client, token);
            second = again_error;
        },
        asio::detached);
    io.run_for(10s);
    EXPECT_FALSE(first) << first.message();
    EXPECT_TRUE(second) << "the server took a second handshake";
    EXPECT_EQ(curl("--http1.1", big_server().url("/whoami")).status, "200");
}

TEST(ServerTls, Tls12OffersOnlyEcdheWithAead) {
    auto context = make_server_tls_context(identity().cert_der, identity().key_der);
    ASSERT_TRUE(context) << context.error();
    SSL* ssl = SSL_new((*context)->native_handle());
    // This lists the suites that the connection would really offer under its settings. The caller
    // owns the list but not the suites in it, so the list alone is freed below.
    STACK_OF(SSL_CIPHER)* suites = SSL_get1_supported_ciphers(ssl);
    ASSERT_NE(suites, nullptr);
    int tls12 = 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
        const SSL_CIPHER* suite = sk_SSL_CIPHER_value(suites, i);
        // TLS 1.3 suites do not fix a key exchange, so the ECDHE comparison below would fail for
        // them.
        if (std::string_view(SSL_CIPHER_get_version(suite)) == "TLSv1.3") continue;
        ++tls12;
        EXPECT_EQ(SSL_CIPHER_get_kx_nid(suite), NID_kx_ecdhe) << SSL_CIPHER_get_name(suite);
        EXPECT_TRUE(SSL_CIPHER_is_aead(suite)) << SSL_CIPHER_get_name(suite);
    }
    // Without this, a context with no TLS 1.2 suites at all would pass the loop without checking
    // anything.
    EXPECT_GT(tls12, 0);
    sk_SSL_CIPHER_free(suites);
    SSL_free(ssl);

    // and on the wire: a client that offers only older suites gets no handshake
    struct Case {
        const char* suite;
        bool agreed;
    };
    // The first two suites have both ECDHE and AEAD. The next two have ECDHE but use CBC with a
    // separate MAC, AES128-GCM-SHA256 is AEAD without ECDHE, and the last one exchanges keys by
    // DHE.
    for (const Case c :
         {Case{"ECDHE-ECDSA-AES128-GCM-SHA256", true}, Case{"ECDHE-ECDSA-CHACHA20-POLY1305", true},
          Case{"ECDHE-ECDSA-AES128-SHA", false}, Case{"ECDHE-ECDSA-AES256-SHA384", false},
          Case{"AES128-GCM-SHA256", false}, Case{"DHE-RSA-AES128-GCM-SHA256", false}}) {
        auto result = run("openssl s_client -connect 127.0.0.1:" + std::to_string(big_server().port()) +
                          " -tls1_2 -cipher " + c.suite + " </dev/null");
        // The whole phrase is matched because a failed handshake also prints a cipher line, with
        // "(NONE)" in place of a suite.
        const bool agreed = result.output.find(std::string("Cipher is ") + c.suite) != std::string::npos;
        EXPECT_EQ(agreed, c.agreed) << c.suite << "\n" << result.output;
    }
}

// --- client certificates -----------------------------------------------------------------------------

TEST(ServerTls, ClientCertificateFingerprintReachesEveryRequestOverBothProtocols) {
    const Identity client = make_identity();
    const PemFiles files(client);
    // The fingerprint is the SHA-256 of the certificate's DER bytes in hex, computed here
    // independently of the server.
    const std::string expected = "[" + sha256_hex(client.cert_der) + "]";
    for (const char* protocol : {"--http2", "--http1.1", "--no-alpn"}) {
        auto with = curl(std::string(protocol) + " " + files.curl_options(), big_server().url("/whoami"));
        EXPECT_EQ(with.status, "200") << protocol << " " << with.body;
        EXPECT_EQ(with.body, expected) << protocol;
        // two requests on one connection both carry it
        auto twice = run("curl -sS -k --max-time 60 " + std::string(protocol) + " " + files.curl_options() +
                         " '" + big_server().url("/whoami") + "' '" + big_server().url("/whoami") + "'");
        // curl prints the two bodies back to back with nothing between them, hence the plain
        // concatenation.
        EXPECT_EQ(twice.output, expected + expected) << protocol;
        // The certificate is optional: a client without one is served, and its fingerprint is
        // empty.
        auto without = curl(protocol, big_server().url("/whoami"));
        EXPECT_EQ(without.status, "200") << protocol;
        EXPECT_EQ(without.body, "[]") << protocol;
    }
}

TEST(ServerTls, ClientCertificateThatIsNotSelfSignedEndsTheHandshake) {
    const PemFiles forged(make_forged_identity());
    for (const char* protocol : {"--http2", "--http1.1"}) {
        auto answer = curl(std::string(protocol) + " " + forged.curl_options(), big_server().url("/whoami"));
        // In TLS 1.3 the client finishes its side of the handshake before the server has judged
        // its certificate, so the failure may surface only when curl sends or reads. The test
        // therefore checks that no 200 came, not a particular curl error.
        EXPECT_NE(answer.status, "200") << protocol << " " << answer.body;
        // Every answer of /whoami contains a bracket, so its absence shows that the request did
        // not reach the handler.
        EXPECT_EQ(answer.body.find('['), std::string::npos) << protocol;
    }
    // the listener serves the next client as before
    EXPECT_EQ(curl("--http2", big_server().url("/whoami")).body, "[]");
}

// --- requests over both protocols --------------------------------------------------------------------

TEST(ServerTls, ServesHttp2AndHttp11ByAlpn) {
    struct Case {
        const char* options;
        const char* version;
    };
    const std::vector<Case> cases = {
        {"--http2", "2"},
        {"--http1.1", "1.1"},
        {"--no-alpn", "1.1"},
    };
    for (const auto& c : cases) {
        auto answer = curl(c.options, big_server().url("/hello"));
        EXPECT_EQ(answer.status, "200") << c.options << " " << answer.body;
        EXPECT_EQ(answer.version, c.version) << c.options;
        EXPECT_EQ(answer.body, "hello") << c.options;
    }
}

TEST(ServerTls, RequestFieldsAreTheSameOverBothProtocols) {
    for (const char* protocol : {"--http2", "--http1.1"}) {
        auto get = curl(std::string(protocol) + " -H 'X-Test: a b'", big_server().url("/echo?x=1&y"));
        // The target keeps the query untouched, including the "y" that has no value, while the
        // path ends before the question mark. The final 0 is the body size.
        EXPECT_EQ(get.body, "GET|/echo?x=1&y|/echo|a b|127.0.0.1|0") << protocol;
        auto post = curl(std::string(protocol) + " --data-binary 'twelve bytes'", big_server().url("/echo"));
        EXPECT_EQ(post.body, "POST|/echo|/echo|<none>|127.0.0.1|12") << protocol;
        auto missing = curl(protocol, big_server().url("/nowhere"));
        EXPECT_EQ(missing.status, "404") << protocol;
    }
}

TEST(ServerTls, LargeUploadOverHttp2ArrivesWhole) {
    // 20 MiB is more than the connection window, which Http2WindowsAreRaisedForUploads holds to at
    // most 8 MiB. The upload can finish only if the server keeps giving window back as it reads.
    const std::string data = random_bytes(20u << 20, 7);
    TempFile file(data);
    auto answer = curl("--http2 --data-binary @" + file.path, big_server().url("/upload"));
    EXPECT_EQ(answer.version, "2");
    EXPECT_EQ(answer.body, std::to_string(data.size()) + " " + sha256_hex(data));
}

TEST(ServerTls, HandlerThatWaitsIsAnsweredOverHttp2) {
    // Two requests multiplexed on one connection: the slow one answers while nothing more arrives.
    auto result = run("curl -sS -k --http2 -Z --parallel-max 2 --max-time 20 '" + big_server().url("/slow") +
                      "' '" + big_server().url("/hello") + "'");
    EXPECT_EQ(result.status, 0) << result.output;
    // Both answers are looked for without regard to order, because the quick one may well be
    // printed before the slow one.
    EXPECT_NE(result.output.find("slow"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("hello"), std::string::npos) << result.output;
}

TEST(ServerTls, FileBodyIsStreamedOverHttp2) {
    // The odd 123 bytes leave a last piece that fills no round block size, so a lost or padded
    // tail would show.
    const std::string data = random_bytes((3u << 20) + 123, 11);
    TempFile source(data);
    set_download_path(source.path);
    // An empty file that reserves a name for curl to write to and that is removed at the end of
    // the test.
    TempFile target("");
    auto result =
        run("curl -sS -k --http2 --max-time 30 -o " + target.path + " '" + big_server().url("/file") + "'");
    ASSERT_EQ(result.status, 0) << result.output;
    std::ifstream in(target.path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared before the digest because a wrong length says more about a cut transfer than two
    // different hashes do.
    EXPECT_EQ(received.size(), data.size());
    EXPECT_EQ(sha256_hex(received), sha256_hex(data));
}

TEST(ServerTls, ClientsThatLeaveEarlyDoNotDisturbTheServer) {
    const std::string data = random_bytes(8u << 20, 13);
    TempFile source(data);
    set_download_path(source.path);
    // Gone while the handler waits, and gone in the middle of a file answer.
    run("curl -sS -k --http2 --max-time 0.05 -o /dev/null '" + big_server().url("/slow") + "'");
    // At 1 MiB/s for 0.3 s curl takes roughly 0.3 MiB of the 8 MiB file, so it leaves while most
    // of the answer is unsent. Its failure status is expected and is not looked at.
    run("curl -sS -k --http2 --limit-rate 1M --max-time 0.3 -o /dev/null '" + big_server().url("/file") +
        "'");
    std::this_thread::sleep_for(300ms); // the slow handler finishes after its client left
    EXPECT_EQ(curl("--http2", big_server().url("/hello")).body, "hello");
    EXPECT_EQ(curl("--http2", big_server().url("/slow")).body, "slow");
}

// --- limits ------------------------------------------------------------------------------------------

TEST(ServerTls, BodyLimitOverHttp2) {
    struct Case {
        const char* what;
        std::size_t size;
        const char* how; // --data-binary declares the length; -T - streams without one
        const char* status;
    };
    // Both ways of sending are tried on each side of the limit. A declared length can be refused
    // from the head alone, while a streamed body has to be counted as it arrives, so they test
    // different checks.
    const std::vector<Case> cases = {
        {"exactly the limit, declared", small_limit, "--data-binary @", "200"},
        {"one byte over, declared", small_limit + 1, "--data-binary @", "413"},
        {"exactly the limit, streamed", small_limit, "-X POST -T ", "200"},
        {"one byte over, streamed", small_limit + 1, "-X POST -T ", "413"},
        {"far over, streamed", 8 * small_limit, "-X POST -T ", "413"},
    };
    for (const auto& c : cases) {
        const std::string data = random_bytes(c.size, 3);
        TempFile file(data);
        const std::string how = c.how;
        // A trailing "@" takes the file name directly, as in "--data-binary @/tmp/x". Otherwise
        // the file is fed through standard input, as in "-X POST -T - </tmp/x", where curl cannot
        // know the length in advance.
        const std::string source = how.back() == '@' ? how + file.path : how + "- <" + file.path;
        auto answer = curl("--http2 " + source, small_server().url("/upload"));
        EXPECT_EQ(answer.version, "2") << c.what;
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        if (std::string(c.status) == "200")
            EXPECT_EQ(answer.body, std::to_string(data.size()) + " " + sha256_hex(data)) << c.what;
        else
            EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded") << c.what;
    }
    // The connection's window is not left exhausted by the refused bodies: the listener still serves.
    EXPECT_EQ(curl("--http2", small_server().url("/hello")).body, "hello");
}

TEST(ServerTls, OversizedHeaderListIsRefusedOverHttp2) {
    // 16 fields of about 3.9 KB: over the listener's header limit, within what the HTTP/2 engine parses.
    auto fields = [](int count) {
        // A field "X-Big-0" counts 7 + 3900 bytes. In names and values 14 fields come to 54,702
        // bytes and 16 to 62,518, so the accepted and the refused request lie close to each other
        // on either side of the limit.
        std::string headers;
        for (int i = 0; i < count; ++i)
            headers += "X-Big-" + std::to_string(i) + ": " + std::string(3900, 'a') + "\n";
        return headers;
    };
    TempFile near(fields(14)), over(fields(16)), far(fields(40));
    // curl reads the fields from the file, which keeps tens of kilobytes of headers off the
    // command line.
    EXPECT_EQ(curl("--http2 -H @" + near.path, big_server().url("/hello")).status, "200");
    auto refused = curl("--http2 -H @" + over.path, big_server().url("/hello"));
    EXPECT_EQ(refused.status, "431") << refused.body;
    // Far beyond: the engine refuses the stream itself; no answer reaches the handler.
    EXPECT_NE(curl("--http2 -H @" + far.path, big_server().url("/hello")).status, "200");
    EXPECT_EQ(curl("--http2", big_server().url("/hello")).body, "hello");
}

// A raw TLS client: sends bytes, then reads until the server closes or the wait ends.
struct RawOutcome {
    bool closed_by_server = false;
    // Measured from just before the connect. It keeps its zero when the connect or handshake fails
    // or the wait runs out, so closed_by_server has to be checked along with it.
    std::chrono::milliseconds after{0};
    std::string received;
};

// Runs one connection on its own io_context in the calling thread. With tls false nothing is sent
// and a single read waits for the server to close; bytes is then unused. A failed connect or
// handshake leaves closed_by_server false.
RawOutcome raw_exchange(unsigned short port, const char* alpn, std::string bytes, bool tls,
                        std::chrono::milliseconds wait) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    ssl::stream<tcp::socket> stream(io, context);
    if (alpn != nullptr) {
        // ALPN's wire format puts a length byte before each name, so "h2" becomes 02 'h' '2'. It
        // has to be set before the handshake, which carries it.
        std::string wire = std::string(1, char(std::strlen(alpn))) + alpn;
        SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    RawOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // With this token errors arrive as values. A server that closes the connection is the
            // expected outcome here, not an exception.
            auto token = asio::as_tuple(asio::use_awaitable);
            auto [connect_error] = co_await stream.next_layer().async_connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), token);
            if (connect_error) co_return;
            std::array<char, 4096> buffer;
            if (!tls) {
                auto [ec, n] = co_await stream.next_layer().async_read_some(asio::buffer(buffer), token);
                outcome.closed_by_server = bool(ec);
            } else {
                auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, token);
                if (handshake_error) co_return;
                // The write's error is ignored: a server that has already hung up is noticed by
                // the read that follows.
                co_await asio::async_write(stream, asio::buffer(bytes), token);
                for (;;) {
                    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), token);
                    // An orderly end, a reset and a cut TLS stream all count as closed by the
                    // server.
                    if (ec) {
                        outcome.closed_by_server = true;
                        break;
                    }
                    outcome.received.append(buffer.data(), n);
                }
            }
            outcome.after = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        },
        asio::detached);
    // Returns as soon as the coroutine ends, so wait is an upper bound that is spent in full only
    // when the server does not close.
    io.run_for(wait);
    return outcome;
}

// The fixed text with which an HTTP/2 client must open a connection, ahead of its first SETTINGS
// frame.
const std::string client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The explicit length is needed because the text starts with a zero byte. The nine bytes are a
// frame header: length 0, type 4 (SETTINGS), no flags, stream 0.
const std::string empty_settings_frame("\0\0\0\x04\0\0\0\0\0", 9);

TEST(ServerTls, MalformedHttp2EndsOnlyThatConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In order: bytes that are no preface, noise whose first three bytes read as a huge frame
    // length, a DATA frame claiming 16,777,215 bytes against the default maximum of 16,384, and a
    // HEADERS frame on stream 0, which belongs to the connection and cannot carry a request.
    const std::vector<Case> cases = {
        {"HTTP/1.1 spoken after choosing h2", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"garbage after the preface", client_preface + std::string(64, '\xff')},
        {"oversized frame", client_preface + empty_settings_frame +
                                std::string("\xff\xff\xff\0\0\0\0\0\x01", 9) + std::string(100, 'x')},
        {"headers on stream 0",
         client_preface + empty_settings_frame + std::string("\0\0\x01\x01\x05\0\0\0\0\x82", 10)},
    };
    for (const auto& c : cases) {
        auto outcome = raw_exchange(big_server().port(), "h2", c.bytes, true, 5s);
        EXPECT_TRUE(outcome.closed_by_server) << c.what;
        // Asked after each case, so a listener harmed by one kind of input is reported under that
        // case's name.
        EXPECT_EQ(curl("--http2", big_server().url("/hello")).body, "hello") << c.what;
    }
}

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

std::uint32_t be32(std::string_view bytes) {
    // Reads the first four bytes, most significant first. The cast to an unsigned byte matters: a
    // plain char of 0xff may be negative, and its sign bits would overwrite everything shifted in
    // so far.
    std::uint32_t value = 0;
    for (char c : bytes.substr(0, 4))
        value = (value << 8) | std::uint8_t(c);
    return value;
}

// Splits received bytes into frames of a 9-byte header plus payload. An incomplete frame at the
// end is left out, so this can be called again on the same growing buffer after more bytes have
// come in.
std::vector<Frame> parse_frames(std::string_view bytes) {
    std::vector<Frame> frames;
    while (bytes.size() >= 9) {
        // The length has 24 bits, so a zero byte is put in front to make it four: 00 00 06 becomes
        // 00 00 00 06, which is 6. The explicit size 1 is needed, as "\0" alone would give an
        // empty string.
        const std::size_t length = be32(std::string("\0", 1) + std::string(bytes.substr(0, 3)));
        if (bytes.size() < 9 + length) break;
        // The top bit of the stream field is reserved and is masked off.
        frames.push_back({std::uint8_t(bytes[3]), std::uint8_t(bytes[4]),
                          be32(bytes.substr(5, 4)) & 0x7fffffffu, std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    return frames;
}

// The reverse of parse_frames. Each char() keeps the low 8 bits, so a payload of 1000 bytes writes
// its length as 00 03 e8. The payload is not split here; callers keep it within the 16,384 bytes
// that a peer accepts by default.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(payload.size());
    out += char(length >> 16);
    out += char(length >> 8);
    out += char(length);
    out += char(type);
    out += char(flags);
    for (int shift : {24, 16, 8, 0})
        out += char(stream >> shift);
    out += payload;
    return out;
}

// A header block of literal fields (never indexed, no Huffman), enough for short names and values.
std::string literal_headers(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Each field is 0x10, then a length byte and the text for the name and again for the value;
    // ":path" with "/hello" gives 10 05 ":path" 06 "/hello". A single length byte holds up to 126,
    // so longer texts do not fit. Nothing enters the compression table, so the same block can be
    // sent again on another stream or connection.
    std::string block;
    for (const auto& [name, value] : fields) {
        block += '\x10';
        block += char(name.size());
        block += name;
        block += char(value.size());
        block += value;
    }
    return block;
}

// The header block of a GET of /hello, which the test router answers "hello".
std::string hello_head() {
    return literal_headers(
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/hello"}, {":authority", "x"}});
}

TEST(ServerTls, IdleHttp2ConnectionIsClosed) {
    // The small server allows small_time of idleness.
    auto outcome =
        raw_exchange(small_server().port(), "h2", client_preface + empty_settings_frame, true, 15s);
    EXPECT_TRUE(outcome.closed_by_server);
    EXPECT_GE(outcome.after, small_time - 50ms);
    EXPECT_LT(outcome.after, 10s);
    // The server said goodbye properly, with a GOAWAY frame before the end.
    bool goaway = false;
    for (const auto& f : parse_frames(outcome.received))
        goaway = goaway || f.type == 7;
    EXPECT_TRUE(goaway);
}

TEST(ServerTls, DeclaredOversizedBodyIsRefusedBeforeItArrives) {
    // Only the head is sent: the refusal must come from the declared length alone.
    const std::string head = literal_headers({{":method", "POST"},
                                              {":scheme", "https"},
                                              {":path", "/upload"},
                                              {":authority", "x"},
                                              {"content-length", std::to_string(2 * small_limit)}});
    auto outcome = raw_exchange(small_server().port(), "h2",
                                client_preface + empty_settings_frame + frame(1, 0x4, 1, head), true, 15s);
    std::string body;
    bool answered_headers = false;
    for (const auto& f : parse_frames(outcome.received)) {
        if (f.stream != 1) continue;
        if (f.type == 1) answered_headers = true;
        if (f.type == 0) body += f.payload;
    }
    EXPECT_TRUE(answered_headers);
    EXPECT_EQ(body, "Failed to buffer the request body: length limit exceeded");
}

TEST(ServerTls, ClientThatStopsTakingTheAnswerIsDropped) {
    const std::string data = random_bytes(4u << 20, 17);
    TempFile source(data);
    set_download_path(source.path);
    // The client's 64 KiB default window is never reopened: the answer cannot move, the small server gives
    // up.
    const std::string head =
        literal_headers({{":method", "GET"}, {":scheme", "https"}, {":path", "/file"}, {":authority", "x"}});
    auto outcome = raw_exchange(small_server().port(), "h2",
                                client_preface + empty_settings_frame + frame(1, 0x5, 1, head), true, 15s);
    EXPECT_TRUE(outcome.closed_by_server);
    EXPECT_LT(outcome.after, 10s);
    std::size_t body = 0;
    for (const auto& f : parse_frames(outcome.received))
        if (f.type == 0 && f.stream == 1) body += f.payload.size();
    EXPECT_GT(body, 0u);
    EXPECT_LT(body, data.size());
}

TEST(ServerTls, SilentClientIsDroppedBeforeTheHandshake) {
    auto outcome = raw_exchange(small_server().port(), nullptr, "", false, 15s);
    EXPECT_TRUE(outcome.closed_by_server);
    EXPECT_LT(outcome.after, 10s);
    EXPECT_EQ(curl("--http2", small_server().url("/hello")).body, "hello");
}

// --- the accept loop ---------------------------------------------------------------------------------

TEST(ServerTlsListener, SurvivesRunningOutOfDescriptors) {
    Server& server = big_server();
    // This also forces the shared server to exist before descriptors run out.
    ASSERT_EQ(curl("--http2", server.url("/hello")).body, "hello"); // the listener is up and running
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    ssl::stream<tcp::socket> client(io, context);
    // The socket is opened now because that takes a descriptor; connecting it later takes none on
    // the client's side.
    client.next_layer().open(tcp::v4());

    // No new descriptor can be made in this process while the limit is down, so the server's accept fails.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, so every number below it is in use. If it is 12, a limit
    // of 12 allows 0 to 11, all taken, and the next descriptor request fails.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    boost::system::error_code connect_error;
    // The kernel completes the TCP connection and queues it without the server's accept, so this
    // succeeds while the server cannot take it.
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()),
                                connect_error);
    // Time for the accept loop to run into the error while the limit is still down.
    std::this_thread::sleep_for(350ms);
    // Restored before the connect result is asserted; otherwise a failure there would leave the
    // rest of the run without descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(connect_error) << connect_error.message();

    // The queued connection is taken once descriptors are back, and the listener goes on serving.
    boost::system::error_code handshake_error = asio::error::timed_out;
    // The error starts as timed_out, so a handshake that has not completed within the five seconds
    // below counts as a failure.
    client.async_handshake(ssl::stream_base::client,
                           [&](boost::system::error_code ec) { handshake_error = ec; });
    io.run_for(5s);
    EXPECT_FALSE(handshake_error) << handshake_error.message();
    EXPECT_EQ(curl("--http2", server.url("/hello")).body, "hello");
}

TEST(ServerTlsListener, ReturnsTheErrorWhenTheListenerBreaks) {
    Workers workers(1);
    auto context = make_server_tls_context(identity().cert_der, identity().key_der);
    ASSERT_TRUE(context.has_value());
    tcp::acceptor acceptor(workers.first(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The handle and port are read before the acceptor is moved into serve_tls; the test needs the
    // raw handle later to break the socket.
    const int listener = acceptor.native_handle();
    const auto port = acceptor.local_endpoint().port();
    std::promise<std::string> ended;
    auto end = ended.get_future();
    // serve_tls ends with a message, which the completion handler passes on through the promise.
    // If it ended by an exception, the message would be empty and the last check would fail.
    asio::co_spawn(workers.first(),
                   serve_tls(std::move(acceptor), *context, make_router(small_limit), workers),
                   [&](std::exception_ptr, std::string message) { ended.set_value(std::move(message)); });
    std::thread runner([&] { workers.first().run(); });
    // A request answered shows the listener serving; it had not ended before it took the connection.
    EXPECT_EQ(curl("--http2", "https://127.0.0.1:" + std::to_string(port) + "/hello").body, "hello");
    EXPECT_EQ(end.wait_for(0s), std::future_status::timeout) << "a healthy listener keeps serving";
    // A listening socket shut down for good makes every accept fail with EINVAL.
    ::shutdown(listener, SHUT_RDWR);
    // The result is stored rather than asserted on the spot, because the thread must be joined
    // first: leaving the test with a joinable std::thread would end the whole process.
    const bool returned = end.wait_for(20s) == std::future_status::ready;
    workers.first().stop();
    runner.join();
    ASSERT_TRUE(returned);
    EXPECT_FALSE(end.get().empty());
}

// --- the connection cap and the head time ------------------------------------------------------------

// A client driven step by step from the test: connect (and maybe handshake), send, then read for a while.
class StepClient {
  public:
    StepClient(unsigned short port, const char* alpn, bool handshake, const Identity* own = nullptr)
        : context_(ssl::context::tls_client), stream_(io_, context_), tls_(handshake) {
        if (own != nullptr) {
            SSL* ssl = stream_.native_handle();
            SSL_use_certificate_ASN1(ssl, reinterpret_cast<const unsigned char*>(own->cert_der.data()),
                                     static_cast<int>(own->cert_der.size()));
            SSL_use_PrivateKey_ASN1(EVP_PKEY_EC, ssl,
                                    reinterpret_cast<const unsigned char*>(own->key_der.data()),
                                    static_cast<long>(own->key_der.size()));
        }
        if (alpn != nullptr) {
            std::string wire = std::string(1, char(std::strlen(alpn))) + alpn;
            SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
        }
        stream_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        if (handshake) stream_.handshake(ssl::stream_base::client);
    }
    void handshake() {
        tls_ = true;
        stream_.handshake(ssl::stream_base::client);
    }
    void send(std::string_view bytes) { asio::write(stream_, asio::buffer(bytes)); }
    // Reads until done(received) holds, the server closes, or the wait ends. True unless the wait ended.
    bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds wait) {
        bool finished = done(received_);
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto token = asio::as_tuple(asio::use_awaitable);
                std::array<char, 16384> buffer;
                while (!finished) {
                    auto [ec, n] =
                        tls_ ? co_await stream_.async_read_some(asio::buffer(buffer), token)
                             : co_await stream_.next_layer().async_read_some(asio::buffer(buffer), token);
                    if (ec == asio::error::operation_aborted) co_return;
                    if (ec) {
                        closed_ = true;
                        finished = true;
                        co_return;
                    }
                    received_.append(buffer.data(), n);
                    finished = done(received_);
                }
            },
            asio::detached);
        io_.run_for(wait);
        if (!io_.stopped()) {
            boost::system::error_code ignored;
            stream_.next_layer().cancel(ignored);
            io_.run();
        }
        io_.restart();
        return finished;
    }
    bool closed_within(std::chrono::milliseconds wait) {
        read_until([](const std::string&) { return false; }, wait);
        return closed_;
    }
    const std::string& received() const { return received_; }

  private:
    // The io_context and the TLS context are declared before the stream, so they are built before
    // it and destroyed after it.
    asio::io_context io_;
    ssl::context context_;
    ssl::stream<tcp::socket> stream_;
    bool tls_;
    // Once set it stays set, so closed_within also reports a close that an earlier read noticed.
    bool closed_ = false;
    // Everything received since the connection was made. It is never trimmed, which lets the frame
    // helpers parse it from the start each time.
    std::string received_;
};

// Connections waiting in a listening socket's queue, not yet taken by accept (Linux reports it for a
// listener in the TCP information's unacked field).
std::uint32_t accept_queue_of(int listener) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // A failed query returns the largest value, so it cannot be mistaken for an empty queue.
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return ~0u;
    return info.tcpi_unacked;
}

// A SETTINGS frame with the ACK flag, by which the client confirms the settings the server
// announced.
const std::string settings_ack("\0\0\0\x04\x01\0\0\0\0", 9);

bool has_goaway(const std::string& bytes) {
    for (const auto& f : parse_frames(bytes))
        if (f.type == 7) return true;
    return false;
}

TEST(ServerTlsListener, FullListenerMakesRoomByClosingWaitingConnections) {
    ServerLimits limits;
    limits.max_connections = 3;
    Server server(body_limit, limits);

    // An HTTP/2 connection that has been answered and now idles, then two that never start their handshake.
    StepClient idle(server.port(), "h2", true);
    const std::string head = hello_head();
    idle.send(client_preface + empty_settings_frame + settings_ack + frame(1, 0x5, 1, head));
    ASSERT_TRUE(idle.read_until(
        [](const std::string& bytes) {
            for (const auto& f : parse_frames(bytes))
                if (f.type == 0 && f.stream == 1 && (f.flags & 1)) return true;
            return false;
        },
        5s));
    StepClient silent(server.port(), nullptr, false);
    StepClient late(server.port(), nullptr, false);
    // Both taken by the server, in this order, before any newcomer knocks.
    ASSERT_TRUE(tessaly::test::wait_until([&] { return accept_queue_of(server.listener()) == 0; }));

    // Newcomers: the idle connection goes first, then the silent one accepted first.
    EXPECT_EQ(curl("--http2", server.url("/hello")).body, "hello");
    EXPECT_TRUE(idle.closed_within(10s));
    StepClient newest(server.port(), nullptr, false); // fills the place the finished newcomer left
    EXPECT_EQ(curl("--http1.1", server.url("/hello")).body, "hello");
    EXPECT_TRUE(silent.closed_within(10s));
    // The one left still gets its answer.
    late.handshake();
    late.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(late.read_until([](const std::string& bytes) { return bytes.ends_with("hello"); }, 5s));
    // The server has since served a whole request: a close of the newest, had the newcomer chosen it, would
    // have come long before.
    EXPECT_FALSE(newest.closed_within(50ms));
}

TEST(ServerTlsListener, FullListenerOfWorkingConnectionsRefusesTheNewcomer) {
    ServerLimits limits;
    limits.max_connections = 2;
    Server server(body_limit, limits);

    // Held by pointer because a StepClient owns an io_context and can be neither copied nor moved.
    std::vector<std::unique_ptr<StepClient>> uploads;
    for (int i = 0; i < 2; ++i) {
        uploads.push_back(std::make_unique<StepClient>(server.port(), "http/1.1", true));
        uploads.back()->send(
            "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n");
        // The interim answer shows that the server has taken the head and now wants the body, so
        // this connection is at work and not one that may be closed to make room.
        ASSERT_TRUE(uploads.back()->read_until(
            [](const std::string& bytes) { return bytes.find("100 Continue\r\n\r\n") != std::string::npos; },
            5s));
        // Half of the six declared bytes; the request stays open until "def" follows.
        uploads.back()->send("abc");
    }
    StepClient refused(server.port(), nullptr, false);
    // at once, well before the 30 s head time that would close it otherwise
    EXPECT_TRUE(refused.closed_within(10s));
    for (auto& upload : uploads) {
        upload->send("def");
        // The body is the single character 6, right after the empty line that ends the head, so
        // both halves arrived and the refused newcomer disturbed neither upload.
        EXPECT_TRUE(
            upload->read_until([](const std::string& bytes) { return bytes.ends_with("\r\n\r\n6"); }, 5s))
            << upload->received();
    }
}

TEST(ServerTls, HandshakeAndFirstHeadShareTheHeadTime) {
    ServerLimits limits;
    limits.head_timeout = 3s;
    Server server(body_limit, limits);
    for (const char* alpn : {"http/1.1", "h2"}) {
        SCOPED_TRACE(alpn);
        const auto began = std::chrono::steady_clock::now();
        StepClient client(server.port(), alpn, false);
        // Uses up two of the three seconds before the handshake starts.
        std::this_thread::sleep_for(2s);
        client.handshake();
        // a head that is never finished
        client.send(std::string_view(alpn) == "h2" ? client_preface + empty_settings_frame
                                                   : "GET /hello HTT");
        EXPECT_TRUE(client.closed_within(10s));
        const auto after = std::chrono::steady_clock::now() - began;
        // counted from the accept (3 s), not from the end of the handshake (5 s)
        EXPECT_GE(after, 2900ms);
        EXPECT_LT(after, 4500ms);
    }
}

TEST(ServerTls, TricklingHttp2HeadIsCutAtTheHeadTime) {
    // the head time counts from the accept, so it must leave room for a handshake under an emulator
    ServerLimits limits{2s, 8s, 8s};
    Server server(body_limit, limits);
    StepClient client(server.port(), "h2", true);
    client.send(client_preface + empty_settings_frame + settings_ack);
    // A first request is answered; the second one's header block comes a byte at a time, each within the
    // stall time, and never ends.
    const std::string head = hello_head();
    client.send(frame(1, 0x5, 1, head));
    ASSERT_TRUE(client.read_until(
        [](const std::string& bytes) { return bytes.find("hello") != std::string::npos; }, 10s));
    const std::string trickled = frame(1, 0x1, 3, head + std::string(200, 'x')); // END_STREAM, no END_HEADERS
    const auto began = std::chrono::steady_clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < trickled.size() && !closed; ++i) {
        client.send(std::string_view(trickled).substr(i, 1));
        closed = client.closed_within(50ms);
    }
    EXPECT_TRUE(closed);
    const auto after = std::chrono::steady_clock::now() - began;
    EXPECT_GE(after, 1900ms);
    EXPECT_LT(after, 7s); // the head time, not the stall time nor the end of the trickle some 12 s on
    EXPECT_TRUE(has_goaway(client.received()));
}

// A POST head whose stream stays open for a body. Without a length the content-length field is
// left out, and the server learns the size only from the data.
std::string upload_head(std::uint32_t id, const char* path, std::optional<std::size_t> length) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":scheme", "https"}, {":path", path}, {":authority", "x"}};
    if (length) fields.emplace_back("content-length", std::to_string(*length));
    return frame(1, 0x4, id, literal_headers(fields));
}

// Cuts the bytes into DATA frames of at most 16,384: 40,000 bytes give 16,384, 16,384 and 7,232.
// With end set, the last one carries END_STREAM, and an empty body still yields one empty frame
// for that flag. The flow-control window is not looked at; callers stay within it.
std::string data_frames(std::uint32_t id, std::string_view bytes, bool end) {
    std::string out;
    for (std::size_t sent = 0; sent < bytes.size() || (end && sent == 0); sent += 16384) {
        const std::size_t n = std::min<std::size_t>(16384, bytes.size() - sent);
        out += frame(0, (end && sent + n == bytes.size()) ? 0x1 : 0x0, id, bytes.substr(sent, n));
        if (n == 0) break;
    }
    return out;
}

// Joins the DATA payloads of each stream. A stream gets an entry with its first DATA frame, even
// an empty one, so an entry means that an answer has begun and not that it is complete.
std::map<std::uint32_t, std::string> answer_bodies(const std::string& bytes) {
    std::map<std::uint32_t, std::string> bodies;
    for (const auto& f : parse_frames(bytes))
        if (f.type == 0) bodies[f.stream] += f.payload;
    return bodies;
}

// The window the server has given back for one stream so far.
std::uint64_t window_given(const std::string& bytes, std::uint32_t stream) {
    // Each update is an increment, so the total is their sum and not the latest value.
    std::uint64_t given = 0;
    for (const auto& f : parse_frames(bytes))
        if (f.type == 8 && f.stream == stream) given += be32(f.payload) & 0x7fffffffu;
    return given;
}

// A PING has to carry exactly 8 bytes.
const std::string ping_frame = frame(6, 0, 0, std::string(8, 'p'));

bool has_ping_ack(const std::string& bytes) {
    for (const auto& f : parse_frames(bytes))
        if (f.type == 6 && (f.flags & 1) != 0) return true;
    return false;
}

TEST(ServerTls, Http2StreamingHandlerThatStopsReadingHoldsTheSenderBack) {
    const std::size_t window = 1u << 20; // the server's initial stream window
    const std::string body = random_bytes(3 * window, 5);
    Server server(small_limit, ServerLimits{});
    StepClient client(server.port(), "h2", true, &trusted_peer());
    streamed::gate().arm(640u << 10);
    client.send(client_preface + empty_settings_frame + settings_ack);
    client.send(upload_head(1, "/streamed", body.size()) +
                data_frames(1, std::string_view(body).substr(0, window), false));
    // The handler takes 640 KiB and stops; the window given back is what it took, not what arrived.
    for (int waited = 0; waited < 1000 && !streamed::gate().paused; ++waited)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(streamed::gate().paused);
    ASSERT_TRUE(client.read_until([](const std::string& bytes) { return window_given(bytes, 1) > 0; }, 10s));
    client.send(ping_frame); // everything the server had to say about the data before comes before the ack
    ASSERT_TRUE(client.read_until([](const std::string& bytes) { return has_ping_ack(bytes); }, 10s));
    const std::uint64_t taken = streamed::gate().read_before_pause;
    EXPECT_LE(window_given(client.received(), 1), taken);
    EXPECT_LT(taken, window);

    // Released, it reads on, and the client sends only as far as the window goes.
    streamed::gate().released = true;
    std::size_t sent = window;
    while (sent < body.size()) {
        ASSERT_TRUE(client.read_until(
            [&](const std::string& bytes) { return window + window_given(bytes, 1) > sent; }, 10s));
        const std::size_t allowed = window + window_given(client.received(), 1) - sent;
        const std::size_t n = std::min(allowed, body.size() - sent);
        client.send(data_frames(1, std::string_view(body).substr(sent, n), sent + n == body.size()));
        sent += n;
    }
    ASSERT_TRUE(
        client.read_until([](const std::string& bytes) { return answer_bodies(bytes).count(1) != 0; }, 10s));
    EXPECT_EQ(answer_bodies(client.received())[1], streamed::streamed_answer(body));
    streamed::gate().arm(0);
}

TEST(ServerTls, StalledHttp2BodyIsCutAtTheStallLimit) {
    // The small server allows a body small_time without a byte, buffered or streamed.
    for (const char* path : {"/size", "/streamed"}) {
        StepClient client(small_server().port(), "h2", true);
        const auto began = std::chrono::steady_clock::now();
        client.send(client_preface + empty_settings_frame + settings_ack + upload_head(1, path, 1000) +
                    data_frames(1, std::string(10, 's'), false));
        EXPECT_TRUE(client.closed_within(15s)) << path;
        EXPECT_GE(std::chrono::steady_clock::now() - began, small_time - 50ms) << path;
        EXPECT_TRUE(has_goaway(client.received())) << path;
    }
}

TEST(ServerTls, Http2BufferedBodiesWaitForTheBudgetThenGet503) {
    // Two uploads of 600 KiB under a 1 MiB budget: the second waits while the first holds its room; with a
    // short head time it gets 503, with a long one it is served once the first is done.
    const std::size_t part = 600u << 10;
    const std::string body(part, 'b');
    // (the short head time leaves room for the handshake under an emulator: it counts from the accept)
    for (const auto head_time : {2000ms, 20000ms}) {
        SCOPED_TRACE(head_time.count());
        ServerLimits limits;
        limits.head_timeout = head_time;
        limits.budget = std::make_shared<BodyBudget>(1u << 20, 0, BudgetShares{1u << 20, 1u << 20});
        Server server(small_limit, limits);
        StepClient client(server.port(), "h2", true);
        client.send(client_preface + empty_settings_frame + settings_ack);
        // the first holds the 500 KiB it has sent; the second's 600 KiB cannot all come in beside them
        const std::size_t sent_first = 500u << 10;
        client.send(upload_head(1, "/size", part) +
                    data_frames(1, std::string_view(body).substr(0, sent_first), false));
        ASSERT_TRUE(tessaly::test::wait_until([&] { return limits.budget->in_use() == sent_first; }));
        client.send(upload_head(3, "/size", part) + data_frames(3, body, true));
        if (head_time < 5s) {
            ASSERT_TRUE(
                client.read_until([](const std::string& b) { return answer_bodies(b).count(3) != 0; }, 10s));
            EXPECT_EQ(answer_bodies(client.received())[3], body_budget_text);
            client.send(data_frames(1, std::string_view(body).substr(sent_first), true));
            ASSERT_TRUE(
                client.read_until([](const std::string& b) { return answer_bodies(b).count(1) != 0; }, 10s));
            EXPECT_EQ(answer_bodies(client.received())[1], std::to_string(part));
        } else {
            // both half-read and waiting for room: the younger makes way at once, the older completes
            ASSERT_TRUE(tessaly::test::wait_until(
                [&] { return limits.budget->in_use() > (1u << 20) - (64u << 10); }));
            client.send(data_frames(1, std::string_view(body).substr(sent_first), true));
            ASSERT_TRUE(
                client.read_until([](const std::string& b) { return answer_bodies(b).size() == 2; }, 10s));
            EXPECT_EQ(answer_bodies(client.received())[1], std::to_string(part));
            EXPECT_EQ(answer_bodies(client.received())[3], body_budget_text);
        }
        // the room is given back, and the connection still serves
        client.send(upload_head(5, "/size", part) + data_frames(5, body, true));
        ASSERT_TRUE(
            client.read_until([](const std::string& b) { return answer_bodies(b).count(5) != 0; }, 10s));
        EXPECT_EQ(answer_bodies(client.received())[5], std::to_string(part));
        EXPECT_EQ(limits.budget->in_use(), 0u);
    }
}

TEST(ServerTls, Http2PieceWaitingForTheBudgetKeepsItsWindowClosed) {
    // The first upload holds three quarters of the budget; the second's first pieces fill it (about half of
    // its stream's window, where nghttp2 starts giving window back), and its handler then holds a piece it
    // cannot store yet. Those bytes are in memory: the window given back for the second stream is at most
    // what it has stored until they are stored too.
    ServerLimits limits;
    limits.budget = std::make_shared<BodyBudget>(2u << 20, 0, BudgetShares{2u << 20, 2u << 20});
    Server server(body_limit, limits);
    StepClient client(server.port(), "h2", true, &trusted_peer());
    client.send(client_preface + empty_settings_frame + settings_ack);
    const std::string first(3u << 19, 'a');
    client.send(upload_head(1, "/size", first.size()) + data_frames(1, first, false));
    ASSERT_TRUE(tessaly::test::wait_until([&] { return limits.budget->in_use() == first.size(); }));
    const std::string second(900u << 10, 'b');
    client.send(upload_head(3, "/size", second.size()) + data_frames(3, second, true));
    ASSERT_TRUE(
        tessaly::test::wait_until([&] { return limits.budget->in_use() > (2u << 20) - (16u << 10); }));
    std::this_thread::sleep_for(200ms); // the second handler has taken its next piece and waits for room
    const std::size_t stored = limits.budget->in_use() - first.size();
    client.send(ping_frame); // whatever the server says about the data comes before the ack
    ASSERT_TRUE(client.read_until([](const std::string& bytes) { return has_ping_ack(bytes); }, 10s));
    EXPECT_LE(window_given(client.received(), 3), stored);
    // the first ends and gives its room back: the second is stored and answered
    client.send(frame(0, 0x1, 1, ""));
    ASSERT_TRUE(client.read_until([](const std::string& b) { return answer_bodies(b).size() == 2; }, 10s));
    EXPECT_EQ(answer_bodies(client.received())[1], std::to_string(first.size()));
    EXPECT_EQ(answer_bodies(client.received())[3], std::to_string(second.size()));
}

// --- what a stranger may make the listener spend ------------------------------------------------------

// A TLS handshake from 127.0.0.1 to the port, over in at most 5 s: whether it completed.
bool handshake_completes(unsigned short port) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    ssl::stream<tcp::socket> stream(io, context);
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto token = asio::as_tuple(asio::use_awaitable);
            auto [connect_error] = co_await stream.next_layer().async_connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), token);
            if (connect_error) co_return;
            auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, token);
            done = !handshake_error;
        },
        asio::detached);
    io.run_for(5s);
    return done;
}

TEST(ServerTls, NewHandshakesPerAddressAreRationed) {
    ServerLimits limits;
    limits.handshakes.burst = 3;
    limits.handshakes.per_second = 0.01; // nothing comes back within the test
    Server server(body_limit, limits);
    // connections that never send a byte cost no handshake and spend nothing
    std::vector<std::unique_ptr<tcp::socket>> silent;
    asio::io_context io;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(std::make_unique<tcp::socket>(io));
        silent.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    }
    std::this_thread::sleep_for(100ms);
    silent.clear();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(handshake_completes(server.port())) << i;
    // the fourth is closed before the server does any work for it
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(handshake_completes(server.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

// One HEADERS block that puts a 4,000-byte field into the header table once and refers to it 12,000 times:
// about 16 KB on the wire, 48 MB of header list.
std::string header_bomb(std::uint32_t stream) {
    std::string block = hello_head();
    const std::string name = "x-bomb";
    const std::size_t value_length = 4000;
    block += '\x40'; // literal with incremental indexing, new name
    block += char(name.size());
    block += name;
    block += '\x7f'; // a length of 127 + the rest, in 7-bit groups
    std::size_t rest = value_length - 127;
    while (rest >= 128) {
        block += char((rest & 0x7f) | 0x80);
        rest >>= 7;
    }
    block += char(rest);
    block += std::string(value_length, 'b');
    block += std::string(12000, '\xbe'); // indexed: the first entry of the header table (62)
    return frame(1, 0x5, stream, block);
}

TEST(ServerTls, HeaderBlockFarBeyondItsBoundEndsTheConnectionAndRepeatsAreShutOut) {
    ServerLimits limits;
    limits.handshakes.strikes = 3;
    Server server(body_limit, limits);
    for (int round = 0; round < 3; ++round) {
        StepClient client(server.port(), "h2", true);
        const auto began = std::chrono::steady_clock::now();
        client.send(client_preface + empty_settings_frame + settings_ack + header_bomb(1));
        EXPECT_TRUE(client.closed_within(5s)) << round;
        // cut at the bound: decoding 48 MB of fields would take far longer
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << round;
        EXPECT_EQ(answer_bodies(client.received()).count(1), 0u) << round;
    }
    // three times: the address is refused at accept for a while, before any handshake
    EXPECT_FALSE(handshake_completes(server.port()));
}

// The SETTINGS the server sends first, and how it answers requests that are all open at once.
struct StreamsSeen {
    std::optional<std::uint32_t> advertised;
    bool goaway = false;
    std::size_t answered = 0;
};

StreamsSeen open_streams(unsigned short port, const Identity* own, std::uint32_t count) {
    StepClient client(port, "h2", true, own);
    const std::string head =
        literal_headers({{":method", "GET"}, {":scheme", "https"}, {":path", "/slow"}, {":authority", "x"}});
    std::string requests;
    for (std::uint32_t id = 1; id < 2 * count; id += 2)
        requests += frame(1, 0x5, id, head);
    client.send(client_preface + empty_settings_frame + settings_ack);
    // the server's SETTINGS first, so that its bound applies when the requests come
    client.read_until([](const std::string& bytes) { return !parse_frames(bytes).empty(); }, 5s);
    client.send(requests);
    StreamsSeen seen;
    client.read_until(
        [&](const std::string& bytes) {
            std::size_t done = 0;
            for (const auto& f : parse_frames(bytes))
                if ((f.type == 0 && (f.flags & 1)) || f.type == 3) ++done;
            return done >= count;
        },
        5s);
    for (const auto& f : parse_frames(client.received())) {
        if (f.type == 4 && (f.flags & 1) == 0)
            for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
                if (((std::uint8_t(f.payload[at]) << 8) | std::uint8_t(f.payload[at + 1])) == 3)
                    seen.advertised = be32(std::string_view(f.payload).substr(at + 2, 4));
        if (f.type == 7) seen.goaway = true;
        if (f.type == 0 && (f.flags & 1)) ++seen.answered;
    }
    return seen;
}

// What the server's first words grant a client: the stream window of its SETTINGS, the connection's
// WINDOW_UPDATE (0 when none came) and the streams it may open at once.
struct FirstGrant {
    std::optional<std::uint32_t> stream_window, concurrent;
    std::uint64_t connection_increment = 0;
};

FirstGrant first_grant(unsigned short port, const Identity* own) {
    StepClient client(port, "h2", true, own);
    client.send(client_preface + empty_settings_frame);
    client.read_until([](const std::string&) { return false; }, 300ms);
    FirstGrant grant;
    for (const auto& f : parse_frames(client.received())) {
        if (f.type == 4 && (f.flags & 1) == 0) {
            for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
                const unsigned id = (std::uint8_t(f.payload[at]) << 8) | std::uint8_t(f.payload[at + 1]);
                const auto value = be32(std::string_view(f.payload).substr(at + 2, 4));
                if (id == 4) grant.stream_window = value;
                if (id == 3) grant.concurrent = value;
            }
        }
        if (f.type == 8 && f.stream == 0) grant.connection_increment += be32(f.payload) & 0x7fffffffu;
    }
    return grant;
}

TEST(ServerTls, Http2WindowsAreRaisedForUploads) {
    // A trusted peer's windows are well above the 64 KiB default, so that two 512 KiB chunks can be in
    // flight; the windows are all the memory that unread bodies can take on a connection, so they stay a
    // few MiB.
    const auto peer = first_grant(small_server().port(), &trusted_peer());
    ASSERT_TRUE(peer.stream_window && peer.concurrent);
    EXPECT_GE(*peer.stream_window, 1u << 20);
    EXPECT_GE(peer.connection_increment + 65535u, 2u << 20);
    EXPECT_LE(peer.connection_increment + 65535u, 8u << 20);
    EXPECT_GT(*peer.concurrent, 1u);
    // A stranger (no certificate, or one not trusted) starts at the protocol's windows: more only as its
    // bytes are read.
    const Identity stranger = Identity::make({.serial = 8});
    for (const Identity* own : {static_cast<const Identity*>(nullptr), &stranger}) {
        const auto grant = first_grant(small_server().port(), own);
        ASSERT_TRUE(grant.stream_window && grant.concurrent);
        EXPECT_EQ(*grant.stream_window, 65535u);
        EXPECT_EQ(grant.connection_increment, 0u);
        EXPECT_GT(*grant.concurrent, 1u);
    }
}

TEST(ServerTls, StrangersGetFewerHttp2StreamsThanTrustedPeers) {
    const Identity trusted = make_identity();
    const Identity stranger = Identity::make({.serial = 3});
    ServerLimits limits;
    const std::string trusted_fingerprint = sha256_hex(trusted.cert_der);
    limits.trusted_client = [trusted_fingerprint](const std::string& fingerprint) {
        return fingerprint == trusted_fingerprint;
    };
    Server server(body_limit, limits);
    // without a certificate, or with one the node does not trust: 8 at once, and a ninth ends the connection
    for (const Identity* own : {static_cast<const Identity*>(nullptr), &stranger}) {
        const auto eight = open_streams(server.port(), own, 8);
        EXPECT_EQ(eight.advertised, 8u);
        EXPECT_EQ(eight.answered, 8u);
        EXPECT_FALSE(eight.goaway);
        const auto nine = open_streams(server.port(), own, 9);
        EXPECT_TRUE(nine.goaway);
        EXPECT_LT(nine.answered, 9u);
    }
    const auto seen = open_streams(server.port(), &trusted, 9);
    EXPECT_GT(seen.advertised.value_or(0), 8u);
    EXPECT_FALSE(seen.goaway);
    EXPECT_EQ(seen.answered, 9u);
}

TEST(ServerTls, PingsAreNoProgressOfAStalledStream) {
    // A body that stops, and an answer behind a window the client never opens: each is cut at the 300 ms
    // stall limit although the client keeps sending PINGs (the head and idle times are far longer).
    const std::string data = random_bytes(4u << 20, 23);
    TempFile source(data);
    set_download_path(source.path);
    ServerLimits limits{5s, 5s, 300ms};
    Server server(body_limit, limits);
    struct Case {
        const char* what;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"buffered body", upload_head(1, "/size", 1000) + data_frames(1, std::string(10, 's'), false)},
        {"streamed body", upload_head(1, "/streamed", 1000) + data_frames(1, std::string(10, 's'), false)},
        {"answer behind a zero window",
         frame(1, 0x5, 1,
               literal_headers(
                   {{":method", "GET"}, {":scheme", "https"}, {":path", "/file"}, {":authority", "x"}}))},
    };
    for (const auto& c : cases) {
        StepClient client(server.port(), "h2", true);
        const auto began = std::chrono::steady_clock::now();
        client.send(client_preface + empty_settings_frame + settings_ack + c.request);
        bool closed = false;
        for (int i = 0; i < 40 && !closed; ++i) {
            client.send(ping_frame);
            closed = client.closed_within(100ms);
        }
        EXPECT_TRUE(closed) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.what;
        EXPECT_TRUE(has_ping_ack(client.received())) << c.what; // the PINGs were taken, and did not help
    }
}

TEST(ServerTls, DeclaredLengthsHoldNoBudgetUntilTheirBytesArrive) {
    ServerLimits limits;
    limits.budget = std::make_shared<BodyBudget>(1u << 20, 0);
    Server server(body_limit, limits);
    const std::size_t part = 200u << 10;
    StepClient promiser(server.port(), "h2", true);
    std::string heads;
    for (std::uint32_t id = 1; id <= 15; id += 2)
        heads += upload_head(id, "/size", part);
    promiser.send(client_preface + empty_settings_frame + settings_ack + heads);
    promiser.read_until([](const std::string&) { return false; }, 300ms);
    EXPECT_EQ(limits.budget->in_use(), 0u);
    // 1.6 MiB promised on one connection leave the 1 MiB budget free for a body that comes
    StepClient sender(server.port(), "h2", true);
    const std::string body(part, 'd');
    sender.send(client_preface + empty_settings_frame + settings_ack + upload_head(1, "/size", part) +
                data_frames(1, body, true));
    ASSERT_TRUE(sender.read_until([](const std::string& b) { return answer_bodies(b).count(1) != 0; }, 10s));
    EXPECT_EQ(answer_bodies(sender.received())[1], std::to_string(part));
    // a promise kept is served as usual
    promiser.send(data_frames(1, body, true));
    ASSERT_TRUE(
        promiser.read_until([](const std::string& b) { return answer_bodies(b).count(1) != 0; }, 10s));
    EXPECT_EQ(answer_bodies(promiser.received())[1], std::to_string(part));
}

// The connection window the server grants beyond the protocol's 65,535 at the start of a connection.
std::uint64_t connection_window_granted(StepClient& client) {
    client.send(client_preface + empty_settings_frame + settings_ack);
    client.read_until([](const std::string&) { return false; }, 300ms);
    return window_given(client.received(), 0);
}

TEST(ServerTls, Http2WindowsShrinkWhenTheTotalIsNear) {
    ServerLimits limits;
    // windows may take three quarters: 6 MiB of the address's 8 MiB share, with the connections' own bytes
    limits.http2_held = std::make_shared<HeldBytes>(16u << 20, 8u << 20);
    Server server(body_limit, limits);
    const std::uint64_t full = (4u << 20) - 65535;
    const std::uint64_t own = http2_connection_own_bytes;
    auto first = std::make_unique<StepClient>(server.port(), "h2", true, &trusted_peer());
    EXPECT_EQ(connection_window_granted(*first), full);
    // what is left of the windows' part of the share, then nothing beyond the protocol's window
    StepClient second(server.port(), "h2", true, &trusted_peer());
    EXPECT_EQ(connection_window_granted(second), (6u << 20) - full - 2 * own);
    StepClient third(server.port(), "h2", true, &trusted_peer());
    EXPECT_EQ(connection_window_granted(third), 0u);
    // the third connection's own bytes are counted beyond the windows' part: it exists already
    EXPECT_EQ(limits.http2_held->held_by("127.0.0.1"), (6u << 20) + own);
    // a connection that ends gives its window back
    first.reset();
    ASSERT_TRUE(
        tessaly::test::wait_until([&] { return limits.http2_held->held_by("127.0.0.1") < (3u << 20); }));
    StepClient fourth(server.port(), "h2", true, &trusted_peer());
    EXPECT_EQ(connection_window_granted(fourth), full - own); // its own bytes are in the part too
    // a stream is still served on a connection at the protocol's window: its head has the last quarter
    third.send(frame(1, 0x5, 1, hello_head()));
    ASSERT_TRUE(third.read_until([](const std::string& b) { return answer_bodies(b).count(1) != 0; }, 5s));
    EXPECT_EQ(answer_bodies(third.received())[1], "hello");
}

// Many connections leave no room for windows beyond the protocol's by their own bytes alone, nothing sent
// on them; a request still has the last quarter for its head, and a connection that ends gives its own
// bytes back.
TEST(ServerTls, Http2ConnectionsOwnBytesShrinkTheWindowsOfTheNextOnes) {
    const std::uint64_t own = http2_connection_own_bytes;
    ServerLimits limits;
    // the windows' part is three connections' own bytes
    limits.http2_held = std::make_shared<HeldBytes>(4 * own, 4 * own);
    Server server(body_limit, limits);
    auto first = std::make_unique<StepClient>(server.port(), "h2", true, &trusted_peer());
    EXPECT_EQ(connection_window_granted(*first), 2 * own);
    StepClient second(server.port(), "h2", true, &trusted_peer());
    EXPECT_EQ(connection_window_granted(second), 0u);
    StepClient third(server.port(), "h2", true, &trusted_peer());
    EXPECT_EQ(connection_window_granted(third), 0u);
    EXPECT_EQ(limits.http2_held->in_use(), 5 * own);
    third.send(frame(1, 0x5, 1, hello_head()));
    ASSERT_TRUE(third.read_until([](const std::string& b) { return answer_bodies(b).count(1) != 0; }, 5s));
    EXPECT_EQ(answer_bodies(third.received())[1], "hello");
    first.reset();
    ASSERT_TRUE(tessaly::test::wait_until([&] { return limits.http2_held->in_use() == 2 * own; }));
}

// Sends `body` as stream `id` of an HTTP/2 connection whose SETTINGS exchange is done, never beyond the
// windows the server gave (the stream's `stream_window` and the connection's 65,535 bytes at the start, then
// what the WINDOW_UPDATEs add; `sent_before` bytes went on the connection before), and waits for the answer.
// With `from`, the head and that much of the body went out before.
void send_within_windows(StepClient& client, std::uint32_t id, const std::string& body,
                         std::uint64_t sent_before = 0, std::uint64_t stream_window = 1u << 20,
                         std::uint64_t from = 0) {
    if (from == 0) client.send(upload_head(id, "/streamed", body.size()));
    std::uint64_t sent = from;
    const auto allowed = [&](const std::string& bytes) -> std::uint64_t {
        const std::uint64_t on_stream = stream_window + window_given(bytes, id);
        const std::uint64_t on_connection = 65535 + window_given(bytes, 0) - sent_before;
        const std::uint64_t limit = std::min(on_stream, on_connection);
        return limit - std::min(sent, limit);
    };
    while (sent < body.size()) {
        ASSERT_TRUE(client.read_until([&](const std::string& bytes) { return allowed(bytes) > 0; }, 10s))
            << "no window after " << sent << " bytes";
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(allowed(client.received()), body.size() - sent));
        client.send(data_frames(id, std::string_view(body).substr(sent, n), sent + n == body.size()));
        sent += n;
    }
    ASSERT_TRUE(
        client.read_until([&](const std::string& b) { return answer_bodies(b).count(id) != 0; }, 10s));
    EXPECT_EQ(answer_bodies(client.received())[id], streamed::streamed_answer(body));
}

TEST(ServerTls, Http2WindowsGrantedBeforeTheTotalWasNearShrinkAsTheirBodiesAreRead) {
    const std::uint64_t full = (4u << 20) - 65535;
    const std::uint64_t own = http2_connection_own_bytes;
    const std::string body = random_bytes(6u << 20, 9);
    // Alone, a connection keeps its whole window: every byte the handler takes is given back.
    {
        ServerLimits limits;
        limits.http2_held = std::make_shared<HeldBytes>(32u << 20, 32u << 20);
        Server server(small_limit, limits);
        StepClient client(server.port(), "h2", true, &trusted_peer());
        ASSERT_EQ(connection_window_granted(client), full);
        send_within_windows(client, 1, body);
        EXPECT_GE(window_given(client.received(), 0) - full, body.size() - (2u << 20)) << "the window shrank";
        EXPECT_EQ(limits.http2_held->in_use(), full + own);
    }
    // Windows may take 6 MiB: the first connection gets a whole window, the second the rest, the third none.
    ServerLimits limits;
    limits.http2_held = std::make_shared<HeldBytes>(8u << 20, 8u << 20);
    Server server(small_limit, limits);
    StepClient first(server.port(), "h2", true, &trusted_peer());
    ASSERT_EQ(connection_window_granted(first), full);
    StepClient second(server.port(), "h2", true, &trusted_peer());
    ASSERT_EQ(connection_window_granted(second), (6u << 20) - full - 2 * own);
    StepClient third(server.port(), "h2", true, &trusted_peer());
    ASSERT_EQ(connection_window_granted(third), 0u);
    // The first one's body is read: it keeps no more than a third of what the three connections' own bytes
    // leave of the 6 MiB, the rest of what it took is not given back to the client, and the total has that
    // room again.
    send_within_windows(first, 1, body);
    const std::uint64_t share = ((6u << 20) - 3 * own) / 3;
    EXPECT_LE(window_given(first.received(), 0) - full, body.size() - (full - share));
    EXPECT_EQ(limits.http2_held->in_use(), (6u << 20) + own - (full - share));
    // a connection opened now gets that room, less its own bytes and the third's, which are beyond the part
    StepClient fourth(server.port(), "h2", true, &trusted_peer());
    EXPECT_EQ(connection_window_granted(fourth), full - share - 2 * own);
    // The first one still carries bodies, at its share.
    send_within_windows(first, 3, random_bytes(1u << 20, 4), body.size());
}

// A stranger's connection starts with nothing of the total beyond its own bytes, and its windows grow only
// as its handler takes the bytes: while the handler holds the protocol's window unread nothing more is
// granted; read on, the windows grow to the whole window while the total has room, and no further.
TEST(ServerTls, Http2StrangersWindowsGrowOnlyAsTheirBytesAreRead) {
    const std::uint64_t full = (4u << 20) - 65535;
    const std::uint64_t own = http2_connection_own_bytes;
    const std::string body = random_bytes(6u << 20, 11);
    {
        ServerLimits limits;
        limits.http2_held = std::make_shared<HeldBytes>(32u << 20, 32u << 20);
        Server server(small_limit, limits);
        StepClient client(server.port(), "h2", true);
        ASSERT_EQ(connection_window_granted(client), 0u);
        EXPECT_EQ(limits.http2_held->in_use(), own);
        // the protocol's window, sent whole, to a handler that takes one piece of it and stops
        streamed::gate().arm(1);
        client.send(upload_head(1, "/streamed", body.size()) +
                    data_frames(1, std::string_view(body).substr(0, 65535), false));
        ASSERT_TRUE(tessaly::test::wait_until([] { return streamed::gate().paused.load(); }));
        client.send(ping_frame);
        ASSERT_TRUE(client.read_until([](const std::string& bytes) { return has_ping_ack(bytes); }, 10s));
        EXPECT_EQ(window_given(client.received(), 0), 0u);
        EXPECT_EQ(window_given(client.received(), 1), 0u);
        EXPECT_LE(limits.http2_held->in_use(), own + (16u << 10)); // its own bytes and its head's
        // read on: every byte taken reopens its window and grows it by as much, up to the whole window
        streamed::gate().released = true;
        send_within_windows(client, 1, body, 0, 65535, 65535);
        EXPECT_EQ(limits.http2_held->in_use(), own + full);
        streamed::gate().arm(0);
    }
    // With 3 MiB for windows (a 4 MiB total), the growth stops at what the total leaves.
    ServerLimits limits;
    limits.http2_held = std::make_shared<HeldBytes>(4u << 20, 4u << 20);
    Server server(small_limit, limits);
    StepClient client(server.port(), "h2", true);
    ASSERT_EQ(connection_window_granted(client), 0u);
    send_within_windows(client, 1, body, 0, 65535);
    // (the head's hold took its part of the room while the body came)
    EXPECT_LE(limits.http2_held->in_use(), 3u << 20);
    EXPECT_GT(limits.http2_held->in_use(), (3u << 20) - (64u << 10));
    EXPECT_LE(window_given(client.received(), 0), body.size() + (3u << 20) - own);
}

TEST(HeldBytes, TheTotalAndEachAddressesShareBoundWhatIsHeld) {
    auto held = std::make_shared<HeldBytes>(100, 60);
    auto a = held->hold_for("a");
    auto a2 = held->hold_for("a");
    auto b = held->hold_for("b");
    EXPECT_EQ(a.take_up_to(50), 50u);
    EXPECT_EQ(a2.take_up_to(50), 10u); // the address's share
    EXPECT_FALSE(a2.take(1));
    EXPECT_EQ(b.take_up_to(60), 40u); // the total
    EXPECT_FALSE(b.take(1));
    a.reset();
    EXPECT_TRUE(b.take(20));
    EXPECT_EQ(held->held_by("a"), 10u);
    EXPECT_EQ(held->in_use(), 70u);
    // windows leave the last quarter of the total and of the share free
    auto c = held->hold_for("c");
    EXPECT_EQ(c.take_up_to(100, true), 5u); // 75 of the total, 70 in use
    EXPECT_EQ(c.take_up_to(100), 25u);
}

// Connections' own bytes, counted from a window hold's start to its end: what windows, header blocks and
// the equal share of the windows' part get then. Total 400, 200 per address: windows 300 and 150.
TEST(HeldBytes, ConnectionsOwnBytesCountWithTheWindows) {
    struct Case {
        const char* what;
        std::size_t connections; // of address "a", each with `own` bytes
        std::size_t own;
        std::size_t window;       // what a window of "a" then gets of 1,000 asked
        std::size_t header_block; // then what a header block of "a" gets of 1,000 asked
        std::size_t target;       // window_target(100) before either
    };
    const Case cases[] = {
        {"no own bytes", 2, 0, 150, 50, 100},
        {"some", 2, 30, 90, 50, 100},
        {"the address's windows part taken by them", 3, 60, 0, 50, 100},
        {"more than that part", 4, 60, 0, 50, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto held = std::make_shared<HeldBytes>(400, 200);
        std::vector<HeldBytes::Hold> connections;
        for (std::size_t i = 0; i < c.connections; ++i)
            connections.push_back(held->window_hold_for("a", c.own));
        EXPECT_EQ(held->in_use(), c.connections * c.own);
        EXPECT_EQ(held->held_by("a"), c.connections * c.own);
        EXPECT_EQ(held->window_target(100), c.target);
        auto window = held->window_hold_for("a");
        EXPECT_EQ(window.take_up_to(1000, true), c.window);
        auto header_block = held->hold_for("a");
        EXPECT_EQ(header_block.take_up_to(1000), c.header_block);
        // another address's share is untouched by them, the total's windows part is not
        auto other = held->hold_for("b");
        EXPECT_EQ(other.take_up_to(1000, true),
                  std::min<std::size_t>(150, 300 - c.connections * c.own - c.window - c.header_block));
        connections.clear();
        window.reset();
        header_block.reset();
        other.reset();
        EXPECT_EQ(held->in_use(), 0u);
        EXPECT_EQ(held->held_by("a"), 0u);
    }
}

// --- figures, not a test: run with --gtest_also_run_disabled_tests --gtest_filter='*Measure*' -----------

TEST(ServerTlsFigures, DISABLED_Measure) {
    Server& server = big_server();
    {
        constexpr int rounds = 50;
        asio::io_context io;
        ssl::context context(ssl::context::tls_client);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            // A new stream for each round and no saved session, so each round pays for a full
            // handshake.
            ssl::stream<tcp::socket> stream(io, context);
            stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
            stream.handshake(ssl::stream_base::client);
        }
        const auto spent =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        std::printf("TLS handshake (connect + handshake, TLS 1.3, P-256): %.3f ms each over %d\n",
                    spent.count() / rounds, rounds);
    }
    const std::string data = random_bytes(200u << 20, 5);
    TempFile file(data);
    const std::string expected = std::to_string(data.size());
    // The route /size does not hash the body, so the time is mostly that of the transfer. The
    // three rounds per protocol show how much the figures vary.
    for (const char* protocol : {"--http2", "--http1.1"}) {
        for (int i = 0; i < 3; ++i) {
            auto result = run(std::string("curl -sS -k --max-time 120 -w '\\n%{time_total}' ") + protocol +
                              " --data-binary @" + file.path + " '" + server.url("/size") + "'");
            // The output looks like "209715200\n1.234": the body comes before the last newline and
            // curl's total time in seconds after it.
            const auto newline = result.output.rfind('\n');
            const double seconds = std::stod(result.output.substr(newline + 1));
            std::printf("200 MiB upload %s: %.3f s (%.0f MiB/s)%s\n", protocol, seconds, 200 / seconds,
                        result.output.substr(0, newline) == expected ? "" : " WRONG ANSWER");
        }
    }
}

} // namespace

} // namespace http_tls_test
