// Streaming routes for the server tests: a handler that reads its body as it arrives and can be made to stop
// reading part-way, so that a test can see what the server does while nobody takes the body.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/body.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace tessaly::http::streamed {

// One pause of a streaming handler: it reads at least pause_after bytes, reports how many it read, and
// waits until released before it reads the rest.
struct Gate {
    std::atomic<std::uint64_t> pause_after{0}; // 0: no pause
    std::atomic<std::uint64_t> read_before_pause{0};
    std::atomic<bool> paused{false};
    std::atomic<bool> released{false};
    void arm(std::uint64_t after) {
        pause_after = after;
        read_before_pause = 0;
        paused = false;
        released = false;
    }
};

inline Gate& gate() {
    static Gate one;
    return one;
}

// Reads the body in pieces of at most 64 KiB (pausing at the gate when armed) and answers
// "<bytes> <sum of the bytes>".
inline boost::asio::awaitable<Response> read_streamed(const Request& request) {
    namespace asio = boost::asio;
    auto body = body_source_of(request);
    std::uint64_t total = 0;
    std::uint64_t sum = 0;
    bool paused_once = false;
    for (;;) {
        Gate& g = gate();
        if (!paused_once && g.pause_after != 0 && total >= g.pause_after) {
            paused_once = true;
            g.read_before_pause = total;
            g.paused = true;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!g.released) {
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        auto piece = co_await body->read(64 * 1024);
        if (!piece) co_return text(400, "broken: " + piece.error().description);
        if (piece->empty()) break;
        total += piece->size();
        for (const unsigned char c : *piece)
            sum += c;
    }
    co_return text(200, std::to_string(total) + " " + std::to_string(sum));
}

inline std::string streamed_answer(std::string_view bytes) {
    std::uint64_t sum = 0;
    for (const unsigned char c : bytes)
        sum += c;
    return std::to_string(bytes.size()) + " " + std::to_string(sum);
}

inline void add_streaming_routes(Router& router) {
    router.add_streaming("POST", "/streamed", read_streamed, no_body_limit);
    router.add_streaming("POST", "/streamed-limited", read_streamed); // the router's body limit
}

} // namespace tessaly::http::streamed
