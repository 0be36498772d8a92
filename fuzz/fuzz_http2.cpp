// The HTTP/2 server on arbitrary frames from a client, over a real TLS connection made in-process with a
// throwaway certificate. The input (after the client preface, added when missing) and a closing GOAWAY are
// written; when nothing moves any more the client half-closes, and the server must then close. Everything the
// server sent is split into frames and its header blocks decoded: every answer must be one the router could
// give, with a length that matches its body.
#include <cstdlib>
#include <map>
#include <set>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include "fuzz_server.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using fuzz::tcp;
// Awaited operations hand back their error code as a tuple element instead of throwing, so a
// failed handshake, read or write is handled in the normal flow of the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The fixed 24 bytes that open an HTTP/2 connection from the client's side.
constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto quiet_round = std::chrono::milliseconds(1);
// Three rounds of 1 ms in a row without any handler running, so about 3 ms of silence, count as
// both sides waiting.
constexpr int quiet_rounds = 3;
// GOAWAY, last stream 0, NO_ERROR: the client has nothing more to say.
constexpr std::string_view client_goaway{"\x00\x00\x08\x07\x00\x00\x00\x00\x00"
                                         "\x00\x00\x00\x00\x00\x00\x00\x00",
                                         17};

// A self-signed P-256 certificate made once per run; nothing checks it.
std::pair<std::string, std::string> throwaway_identity() {
    // Returns the certificate and the private key, in that order, both as DER bytes held in
    // strings.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 24 * 3600 = 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1,
                               -1, 0);
    // Issuer equal to subject is what makes the certificate self-signed. The signature covers
    // every field, so signing has to stay the last step.
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) == 0) fuzz::fail("cannot sign the throwaway certificate");
    // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free has to
    // release it after the copy.
    unsigned char* der = nullptr;
    const int cert_size = i2d_X509(cert, &der);
    std::string cert_der(reinterpret_cast<char*>(der), static_cast<std::size_t>(cert_size));
    OPENSSL_free(der);
    // Must be null again: with the old pointer, i2d_PrivateKey would write into the buffer just
    // freed instead of allocating a new one.
    der = nullptr;
    const int key_size = i2d_PrivateKey(key, &der);
    std::string key_der(reinterpret_cast<char*>(der), static_cast<std::size_t>(key_size));
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return {cert_der, key_der};
}

// What all inputs share: the io context, the router and both TLS contexts. Making keys and
// contexts for each input would slow the run down, so only the sockets and streams are new each
// time.
struct World {
    fuzz::Loopback net;
    std::shared_ptr<const tessaly::http::Router> router = fuzz::make_router();
    std::shared_ptr<ssl::context> server_tls;
    ssl::context client_tls{ssl::context::tls_client};

    World() {
        const auto [cert, key] = throwaway_identity();
        auto made = tessaly::http::make_server_tls_context(cert, key);
        if (!made) fuzz::fail("the server TLS context was refused", made.error());
        server_tls = *made;
        // The certificate is signed by itself and chains to no trusted root, so verification would
        // end every handshake.
        client_tls.set_verify_mode(ssl::verify_none);
        // ALPN wire form: one length byte, here 2, then the name. The terminating zero is left out
        // by sizeof alpn - 1, which gives 3 bytes.
        static const unsigned char alpn[] = "\x02h2";
        SSL_CTX_set_alpn_protos(client_tls.native_handle(), alpn, sizeof alpn - 1);
    }
};

World& world() {
    // Built at the first call, not at program start, and kept until exit. The server coroutine
    // reaches the router through here too.
    static World instance;
    return instance;
}

// What talk reports back. It is written through a reference, so it has to outlive that coroutine;
// closed is set after any read error, be it an orderly end or a reset.
struct Exchange {
    std::string received;
    bool handshake_done = false;
    bool closed = false;
};

// The stream is taken by value, so the coroutine owns it: a failed handshake simply returns and
// destroys the stream, which closes the socket and lets the client's read end.
asio::awaitable<void> serve(tessaly::http::TlsStream stream) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await tessaly::http::serve_http2_connection(std::move(stream), world().router, fuzz::short_limits());
}

// The client's side: handshake, then writing and reading at the same time until a read fails.
// Stream, exchange and guard are references to the caller's locals, so the caller must run the io
// context dry before it returns.
asio::awaitable<void> talk(ssl::stream<tcp::socket>& stream, std::string data, Exchange& exchange,
                           asio::steady_timer& guard) {
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_ec) fuzz::fail("the in-process TLS handshake failed");
    exchange.handshake_done = true;
    // Writing gets its own coroutine because a large input could fill the socket buffers while the
    // server is itself blocked on sending; with nobody reading, both sides would wait forever. The
    // lambda owns data, since asio::buffer only points at it.
    asio::co_spawn(
        stream.get_executor(),
        [&stream, data = std::move(data)]() -> asio::awaitable<void> {
            co_await asio::async_write(stream, asio::buffer(data), use_tuple);
        },
        asio::detached);
    std::array<char, 16384> buffer;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
        // Appended before the error is looked at, so bytes that come along with an error would
        // still be kept; with n equal to 0 nothing is added.
        exchange.received.append(buffer.data(), n);
        if (ec) break;
    }
    exchange.closed = true;
    // Wakes a pending guard with an error, so its handler does not report a hang and io.run() need
    // not wait for the full limit. Without a pending wait this does nothing.
    guard.cancel();
}

// Reads count bytes, at most 4, as a big-endian number: 00 01 02 gives 258. The caller makes sure
// that they exist. The cast to unsigned char stops bytes from 0x80 up from being sign-extended.
std::uint32_t be(std::string_view bytes, std::size_t at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// One stream's answer as it builds up: fields once its header block is complete, body frame by
// frame, ended when END_STREAM has been seen.
struct Answer {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool ended = false;
    // The first value under that name, or an empty string. A missing field and an empty one look
    // alike here, so the content-length check asks has first.
    std::string find(std::string_view name) const {
        for (const auto& [n, v] : fields)
            if (n == name) return v;
        return {};
    }
    bool has(std::string_view name) const {
        for (const auto& field : fields)
            if (field.first == name) return true;
        return false;
    }
};

// Decodes one complete header block. HPACK keeps a dynamic table between blocks, so one inflater
// must see all blocks of the connection in the order they were sent. The parameter all only serves
// the failure report.
std::vector<std::pair<std::string, std::string>> inflate(nghttp2_hd_inflater* inflater,
                                                         std::string_view block, const std::string& all) {
    std::vector<std::pair<std::string, std::string>> fields;
    auto* in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(block.data()));
    std::size_t left = block.size();
    for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        // The last argument says that the input holds the whole block, so a field cut off at its
        // end is an error and not a request for more bytes.
        const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        if (used < 0) fuzz::fail("the server sent a header block that does not decode", all);
        in += used;
        left -= static_cast<std::size_t>(used);
        // A call yields at most one field, hence the loop. The name and value belong to the
        // inflater and may change with the next call, so they are copied now.
        if (flags & NGHTTP2_HD_INFLATE_EMIT)
            fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            // Resets the inflater for the next block; the dynamic table stays.
            nghttp2_hd_inflate_end_headers(inflater);
            break;
        }
        // No field came out and no bytes are left, so another turn could not get any further.
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
    return fields;
}

// Called when a stream ends, by its HEADERS or by its last DATA frame, because only then is the
// body complete and its length comparable.
void check_answer(const Answer& answer, const std::string& all) {
    fuzz::check(!answer.fields.empty() && answer.fields.front().first == ":status",
                "an answer whose first field is not :status", all);
    const std::string status = answer.fields.front().second;
    static const std::set<std::string> known{"200", "400", "404", "405", "413", "415", "422", "431"};
    fuzz::check(known.contains(status), "an answer with a status the router does not give", status);
    // Compared as text, so a 5-byte body needs exactly "5"; "05" would fail. An answer without the
    // field passes.
    if (answer.has("content-length"))
        fuzz::check(answer.find("content-length") == std::to_string(answer.body.size()),
                    "content-length differs from the body sent", all);
    if (answer.find("content-type") == tessaly::http::content_type_text)
        fuzz::check(fuzz::valid_utf8(answer.body), "a UTF-8 text answer that is not UTF-8", answer.body);
    if (answer.find("x-route") == "files")
        fuzz::check(status == "200" && answer.body.starts_with(fuzz::files_prefix),
                    "the parameter route answered something else", answer.body);
    if (answer.find("x-route") == "download")
        fuzz::check(status == "200" && answer.body == fuzz::served_file_content(),
                    "a streamed file arrived changed");
}

// Splits the server's bytes into frames; a cut-off last frame is fine (the server may close mid-write only
// when the connection is failing anyway).
void check_frames(const std::string& all) {
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) fuzz::fail("no HPACK inflater");
    // A table size update above the inflater's limit is a decoding error. The input may contain a
    // SETTINGS frame that allows the server more than the default 4096 bytes, so the limit is
    // raised to 1 MiB.
    nghttp2_hd_inflate_change_table_size(inflater, 1u << 20);
    std::map<std::uint32_t, Answer> answers;
    std::string block; // header block being collected
    std::uint32_t block_stream = 0;
    bool block_ends_stream = false;
    bool first = true;
    std::size_t at = 0;
    // A frame header has 9 bytes: length 3, type 1, flags 1, stream 4. The subtraction cannot
    // wrap, as at only moves past frames that are wholly there.
    while (all.size() - at >= 9) {
        const std::uint32_t length = be(all, at, 3);
        const auto type = static_cast<std::uint8_t>(all[at + 3]);
        const auto flags = static_cast<std::uint8_t>(all[at + 4]);
        // The top bit is reserved and not part of the stream number.
        const std::uint32_t stream = be(all, at + 5, 4) & 0x7FFFFFFFu;
        // Tested before substr, which would quietly return a shorter payload: a length of 10 with
        // 4 bytes left ends the loop.
        if (all.size() - at - 9 < length) break;
        const std::string_view payload = std::string_view(all).substr(at + 9, length);
        at += 9 + length;
        if (first)
            fuzz::check(type == NGHTTP2_SETTINGS && stream == 0, "the server did not start with SETTINGS",
                        all);
        first = false;
        // A non-empty block is still waiting for END_HEADERS, and HTTP/2 lets nothing but
        // CONTINUATION come in between.
        fuzz::check(block.empty() || type == NGHTTP2_CONTINUATION,
                    "a header block interrupted by another frame", all);

        if (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) {
            std::string_view fragment = payload;
            if (type == NGHTTP2_HEADERS) {
                // Clients open odd-numbered streams; an even number would be a server push or
                // stream 0.
                fuzz::check(stream % 2 == 1, "an answer on a stream the client cannot have opened", all);
                // Without padding and priority data the whole payload is header fragment and can
                // be appended as it is.
                fuzz::check((flags & (NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY)) == 0, "unexpected flags",
                            all);
                block_stream = stream;
                // END_STREAM stands on HEADERS even when CONTINUATION frames follow, so it is kept
                // until the block is complete.
                block_ends_stream = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
            }
            block.append(fragment);
            if (flags & NGHTTP2_FLAG_END_HEADERS) {
                Answer& answer = answers[block_stream];
                fuzz::check(answer.fields.empty(), "two header blocks on one stream", all);
                answer.fields = inflate(inflater, block, all);
                block.clear();
                // An answer without a body ends with its headers, and no DATA frame will come to
                // trigger the check.
                if (block_ends_stream) {
                    answer.ended = true;
                    check_answer(answer, all);
                }
            }
        } else if (type == NGHTTP2_DATA) {
            // For a stream without headers this creates an empty entry, which then fails the next
            // check.
            Answer& answer = answers[stream];
            fuzz::check(!answer.fields.empty() && !answer.ended, "DATA outside an answer", all);
            answer.body.append(payload);
            if (flags & NGHTTP2_FLAG_END_STREAM) {
                answer.ended = true;
                check_answer(answer, all);
            }
        } else if (type == NGHTTP2_RST_STREAM) {
            // A reset stream may have stopped halfway through its body, so its answer is dropped
            // instead of being measured against content-length.
            answers.erase(stream);
        }
    }
    nghttp2_hd_inflate_del(inflater);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    const std::string_view input = fuzz::as_text(data, size);
    std::string frames;
    if (!input.starts_with(client_preface)) frames = client_preface;
    frames.append(input);
    frames.append(client_goaway);

    // Client, exchange, guard and hung live in this frame and are used by reference in the
    // coroutines and the timer handler; io.run() below returns only when those are finished.
    auto [client_socket, server_socket] = w.net.connect();
    ssl::stream<tcp::socket> client(std::move(client_socket), w.client_tls);
    tessaly::http::TlsStream server(std::move(server_socket), *w.server_tls);

    Exchange exchange;
    asio::steady_timer guard(w.net.io);
    bool hung = false;
    // Spawning only queues the coroutines; nothing runs before the loop below.
    asio::co_spawn(w.net.io, serve(std::move(server)), asio::detached);
    asio::co_spawn(w.net.io, talk(client, std::move(frames), exchange, guard), asio::detached);

    // Everything runs on this thread, so a few quiet milliseconds in a row mean both sides are waiting: the
    // server for more input, which will not come. (Loopback delivery can lag on a busy machine: a single
    // empty poll is not enough.)
    w.net.io.restart();
    // Any handler that runs sets the count back to 0: two empty rounds, one handler, then three
    // empty rounds are needed to leave.
    for (int idle = 0; !exchange.closed && idle < quiet_rounds;)
        idle = w.net.io.run_one_for(quiet_round) == 0 ? idle + 1 : 0;
    if (!exchange.closed) {
        fuzz::check(exchange.handshake_done, "the TLS handshake stalled");
        boost::system::error_code ignored;
        // Shuts only the sending side of the TCP socket beneath TLS: the server reads an end of
        // stream, while its remaining answers can still arrive.
        client.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
        guard.expires_after(fuzz::hang_limit);
        // If the limit passes, closing the socket makes the read in talk fail, so io.run() can
        // return and the hang is reported by the check after it.
        guard.async_wait([&](boost::system::error_code ec) {
            if (ec) return;
            hung = true;
            boost::system::error_code ignored_too;
            client.next_layer().close(ignored_too);
        });
    }
    // An io context that has run out of work stays stopped, and run() would return at once without
    // this.
    w.net.io.restart();
    w.net.io.run();

    fuzz::check(!hung, "the server kept the connection open after the client finished", input);
    // FUZZ_SHOW=file writes what the server sent to that file, for looking at a saved input by hand.
    if (const char* show = std::getenv("FUZZ_SHOW")) {
        if (std::FILE* out = std::fopen(show, "wb")) {
            std::fwrite(exchange.received.data(), 1, exchange.received.size(), out);
            std::fclose(out);
        }
    }
    check_frames(exchange.received);
    return 0;
}
