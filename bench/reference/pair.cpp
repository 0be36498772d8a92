// The transfer benchmark's reference pair: the least a delivery over TLS can cost on this machine.
//
//   pair server IP PORT CERT KEY OUTFILE   accepts one TLS 1.3 connection; each POST body is written into
//                                          OUTFILE (appended) and answered 200 after the write
//   pair client IP PORT FILE CHUNK         posts FILE as bodies of CHUNK bytes on one connection, waiting
//                                          for each answer before the next
//
// Each side prints one line when it is done: "bytes=N requests=N seconds=S user=U sys=S" (seconds: the
// client's wall time from connect to the last answer; user/sys from getrusage of its own process). The server
// prints "ready" once it listens. Built by bench/transfer.py with g++ and the system's OpenSSL, not by the
// project's build.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr const char* kCipherSuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kMaxHeader = 16 * 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pair: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

double cpu_seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

void print_result(unsigned long long bytes, unsigned long long requests, double seconds) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes=%llu requests=%llu seconds=%.6f user=%.6f sys=%.6f\n", bytes, requests, seconds,
                cpu_seconds(usage.ru_utime), cpu_seconds(usage.ru_stime));
    std::fflush(stdout);
}

SSL_CTX* make_context(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    if (SSL_CTX_set_ciphersuites(ctx, kCipherSuites) != 1) fail("ciphersuites");
    return ctx;
}

sockaddr_in address(const char* ip, const char* port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(std::atoi(port)));
    if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) fail("bad address");
    return addr;
}

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) fail("write to file");
        data += n;
        size -= size_t(n);
    }
}

void ssl_write_all(SSL* ssl, const char* data, size_t size) {
    while (size > 0) {
        int n = SSL_write(ssl, data, int(size));
        if (n <= 0) fail("SSL_write");
        data += n;
        size -= size_t(n);
    }
}

// Reads until the header block ends; returns false on a clean close before any byte. The bytes past the
// header block stay in `buffer` after `header_size`.
bool read_head(SSL* ssl, std::string& buffer, size_t& header_size) {
    char block[kReadBlock];
    for (;;) {
        size_t end = buffer.find(kHeaderEnd);
        if (end != std::string::npos) {
            header_size = end + kHeaderEnd.size();
            return true;
        }
        if (buffer.size() > kMaxHeader) fail("header too long");
        int n = SSL_read(ssl, block, sizeof block);
        if (n <= 0) {
            if (buffer.empty()) return false;
            fail("connection closed inside a header");
        }
        buffer.append(block, size_t(n));
    }
}

size_t content_length(std::string_view head) {
    constexpr std::string_view name = "\r\ncontent-length:";
    std::string lower(head);
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(name);
    if (at == std::string::npos) return 0;
    return size_t(std::strtoull(lower.c_str() + at + name.size(), nullptr, 10));
}

int run_server(const char* ip, const char* port, const char* cert, const char* key, const char* out) {
    SSL_CTX* ctx = make_context(true);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) fail("certificate");
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) fail("key");
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = address(ip, port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (listen(listener, 1) != 0) fail("listen");
    std::printf("ready\n");
    std::fflush(stdout);
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) fail("accept");
    close(listener);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int file = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0) fail("open output");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) fail("SSL_accept");

    constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::string pending;
    std::vector<char> body;
    unsigned long long bytes = 0, requests = 0;
    for (;;) {
        size_t header_size = 0;
        if (!read_head(ssl, pending, header_size)) break;
        size_t length = content_length(std::string_view(pending).substr(0, header_size));
        // the whole body is gathered, then written with one call: the least work per byte a receiver can do
        body.resize(length);
        size_t have = std::min(length, pending.size() - header_size);
        std::memcpy(body.data(), pending.data() + header_size, have);
        pending.erase(0, header_size + have);
        while (have < length) {
            int n = SSL_read(ssl, body.data() + have, int(std::min(length - have, size_t(1) << 30)));
            if (n <= 0) fail("connection closed inside a body");
            have += size_t(n);
        }
        write_all(file, body.data(), length);
        ssl_write_all(ssl, answer.data(), answer.size());
        bytes += length;
        ++requests;
    }
    close(file);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    print_result(bytes, requests, 0.0);
    return 0;
}

int run_client(const char* ip, const char* port, const char* path, const char* chunk_text) {
    size_t chunk = size_t(std::strtoull(chunk_text, nullptr, 10));
    if (chunk == 0) fail("bad chunk size");
    int file = open(path, O_RDONLY);
    if (file < 0) fail("open input");
    SSL_CTX* ctx = make_context(false);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE,
                       nullptr); // the benchmark's own certificate, on its own namespaces
    auto start = std::chrono::steady_clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = address(ip, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) fail("SSL_connect");

    std::vector<char> body(chunk);
    std::string pending;
    unsigned long long bytes = 0, requests = 0;
    for (;;) {
        ssize_t got = 0;
        while (size_t(got) < chunk) {
            ssize_t n = ::read(file, body.data() + got, chunk - size_t(got));
            if (n < 0) fail("read input");
            if (n == 0) break;
            got += n;
        }
        if (got == 0) break;
        std::string head =
            "POST /chunk HTTP/1.1\r\nHost: reference\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(got) + "\r\n\r\n";
        ssl_write_all(ssl, head.data(), head.size());
        ssl_write_all(ssl, body.data(), size_t(got));
        size_t header_size = 0;
        if (!read_head(ssl, pending, header_size)) fail("closed before the answer");
        if (pending.compare(0, 12, "HTTP/1.1 200") != 0) fail("answer is not 200");
        pending.erase(0, header_size); // the answer has no body
        bytes += size_t(got);
        ++requests;
    }
    SSL_shutdown(ssl);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SSL_free(ssl);
    close(fd);
    close(file);
    SSL_CTX_free(ctx);
    print_result(bytes, requests, seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "server") == 0)
        return run_server(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (argc == 6 && std::strcmp(argv[1], "client") == 0)
        return run_client(argv[2], argv[3], argv[4], argv[5]);
    std::fprintf(stderr, "usage: pair server IP PORT CERT KEY OUTFILE\n"
                         "       pair client IP PORT FILE CHUNK\n");
    return 2;
}
