// The transfer benchmark's TLS reads: what the receiving side of one TLS 1.3 connection spends per GiB for
// each way of handing the socket's bytes to OpenSSL, on 127.0.0.1 in one process.
//
//   tls_reads WAY CERT KEY OUTFILE
//
// A sender thread writes 1 GiB as 512 KiB SSL_writes (the node's chunk size); the receiving thread reads it
// in 512 KiB pieces (the node's write piece) and writes every piece into OUTFILE (the first 64 MiB of it over
// and over: page-cache writes, as the receiver does). Ways:
//   socket       a socket BIO, one record at a time: a recv for each record's header and one for its body
//                (the reference server's way)
//   read-ahead   a BIO over a 128 KiB buffer of our own, filled by one recv of what the socket holds; OpenSSL
//                copies each record out of it (the node's way)
//   direct       a BIO that receives straight into OpenSSL's buffer, with OpenSSL's own read-ahead (its
//                buffer of the default size: about one record per recv)
//   direct-64k   the same with a 64 KiB OpenSSL buffer (fewer recvs; OpenSSL moves what is left of the
//                buffer to its front at every record)
//   scatter      a BIO that receives the rest of a record straight into OpenSSL's buffer and what follows
//                into a 128 KiB buffer of our own (one recvmsg into both)
// Prints one line: "way=W user=U sys=S" (the receiving thread's CPU seconds from getrusage). Built by
// bench/transfer.py with g++ and the system's OpenSSL, not by the project's build.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kTotal = size_t(1) << 30;
constexpr size_t kChunk = 512 * 1024;
constexpr size_t kPiece = 512 * 1024;
constexpr size_t kOwnBuffer = 128 * 1024;
constexpr size_t kRewritten = 64u << 20;
constexpr long kLargeEngineBuffer = 64 * 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tls_reads: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

enum class Way { socket, read_ahead, direct, direct_64k, scatter };

struct Source {
    int fd = -1;
    Way way = Way::socket;
    std::vector<char> own = std::vector<char>(kOwnBuffer);
    size_t begin = 0, end = 0;
};

int take_own(Source& s, char* out, int size) {
    const size_t n = std::min(size_t(size), s.end - s.begin);
    std::memcpy(out, s.own.data() + s.begin, n);
    s.begin += n;
    return int(n);
}

int bio_read(BIO* bio, char* out, int size) {
    auto& s = *static_cast<Source*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (s.end > s.begin) return take_own(s, out, size);
    s.begin = s.end = 0;
    if (s.way == Way::read_ahead) {
        const ssize_t n = ::recv(s.fd, s.own.data(), s.own.size(), 0);
        if (n <= 0) return int(n);
        s.end = size_t(n);
        return take_own(s, out, size);
    }
    if (s.way == Way::scatter) {
        iovec parts[2] = {{out, size_t(size)}, {s.own.data(), s.own.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        const ssize_t n = ::recvmsg(s.fd, &message, 0);
        if (n <= size) return int(n);
        s.end = size_t(n) - size_t(size);
        return size;
    }
    return int(::recv(s.fd, out, size_t(size), 0));
}

int bio_write(BIO* bio, const char* data, int size) {
    auto& s = *static_cast<Source*>(BIO_get_data(bio));
    return int(::send(s.fd, data, size_t(size), MSG_NOSIGNAL));
}

long bio_ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls_reads");
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: tls_reads WAY CERT KEY OUTFILE");
    const std::string name = argv[1];
    Way way;
    if (name == "socket")
        way = Way::socket;
    else if (name == "read-ahead")
        way = Way::read_ahead;
    else if (name == "direct")
        way = Way::direct;
    else if (name == "direct-64k")
        way = Way::direct_64k;
    else if (name == "scatter")
        way = Way::scatter;
    else
        fail("unknown way");

    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    if (!server_ctx || !client_ctx) fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(server_ctx, TLS1_3_VERSION);
    SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_chain_file(server_ctx, argv[2]) != 1) fail("certificate");
    if (SSL_CTX_use_PrivateKey_file(server_ctx, argv[3], SSL_FILETYPE_PEM) != 1) fail("key");

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listener, 1) != 0) fail("listen");
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(client_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) fail("SSL_connect");
        std::vector<char> data(kChunk);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 7919 >> 3);
        for (size_t sent = 0; sent < kTotal; sent += kChunk) {
            size_t written = 0;
            if (SSL_write_ex(ssl, data.data(), data.size(), &written) != 1) fail("SSL_write");
        }
        // the receiver's one byte says it has read everything: closing before would reset the connection
        char done = 0;
        size_t got = 0;
        SSL_read_ex(ssl, &done, 1, &got);
        SSL_free(ssl);
        ::close(fd);
    });

    Source source;
    source.fd = ::accept(listener, nullptr, nullptr);
    source.way = way;
    SSL* ssl = SSL_new(server_ctx);
    if (way == Way::socket) {
        SSL_set_fd(ssl, source.fd);
    } else {
        BIO* bio = BIO_new(bio_method());
        BIO_set_data(bio, &source);
        SSL_set_bio(ssl, bio, bio);
        if (way == Way::direct || way == Way::direct_64k) SSL_set_read_ahead(ssl, 1);
        if (way == Way::direct_64k) SSL_set_default_read_buffer_len(ssl, kLargeEngineBuffer);
    }
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_accept(ssl) != 1) fail("SSL_accept");
    const int out = ::open(argv[4], O_WRONLY | O_CREAT, 0600);
    if (out < 0) fail("open");

    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    std::vector<char> piece(kPiece);
    size_t received = 0;
    while (received < kTotal) {
        size_t filled = 0;
        while (filled < piece.size() && received + filled < kTotal) {
            size_t n = 0;
            if (SSL_read_ex(ssl, piece.data() + filled, piece.size() - filled, &n) != 1) fail("SSL_read");
            filled += n;
        }
        if (::pwrite(out, piece.data(), filled, off_t(received % kRewritten)) != ssize_t(filled))
            fail("pwrite");
        received += filled;
    }
    getrusage(RUSAGE_THREAD, &after);
    size_t written = 0;
    SSL_write_ex(ssl, "k", 1, &written);
    sender.join();
    std::printf("way=%s user=%.6f sys=%.6f\n", name.c_str(),
                seconds(after.ru_utime) - seconds(before.ru_utime),
                seconds(after.ru_stime) - seconds(before.ru_stime));
    SSL_free(ssl);
    ::close(out);
    return 0;
}
