// Shared fixtures of the peer API tests: a node state, a fixed clock, requests, and running a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/message.hpp"
#include "models/app_state.hpp"
#include "models/clock.hpp"
#include "support/state.hpp"

namespace tessaly::p2p::test {

inline constexpr std::uint64_t start_secs = 1'700'000'000;
inline const std::string own_fingerprint = "3fa9c0d1e2" + std::string(54, 'b');
inline const std::string peer_fingerprint = std::string(64, 'a');

inline std::atomic<std::uint64_t>& test_now() {
    static std::atomic<std::uint64_t> now{start_secs};
    return now;
}

inline void use_fixed_clock(std::uint64_t secs = start_secs) {
    test_now() = secs;
    models::set_clock_for_tests([] { return test_now().load(); });
}

using tessaly::test::make_state;
using tessaly::test::StateOptions;

// The receiving node of the peer API tests: a fixed name, address and fingerprint, and no clients.
inline StateOptions receiving_node(std::string name = "Гостиная", bool trusted_only = false) {
    return {.device_name = std::move(name),
            .ip = "10.0.0.5",
            .fingerprint = own_fingerprint,
            .trusted_only = trusted_only,
            .clients = false};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

inline http::Request make_request(std::string method, Headers headers, std::string body = {},
                                  std::string remote = "10.0.0.7", std::string client_fingerprint = {}) {
    http::Request request;
    request.client_fingerprint = std::move(client_fingerprint);
    request.method = std::move(method);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.remote_address = std::move(remote);
    return request;
}

using Handler = boost::asio::awaitable<http::Response> (*)(models::AppState&, const http::Request&);

// One context for every call, never destroyed: a blocking-pool thread may still let go of its hold on the
// context just after the answer has been delivered.
inline boost::asio::io_context& test_io() {
    static auto* io = new boost::asio::io_context;
    return *io;
}

// Runs one handler to its answer. Background tasks it leaves behind stay queued and are never waited for.
inline http::Response call(Handler handler, models::AppState& state, const http::Request& request) {
    auto& io = test_io();
    std::optional<http::Response> answer;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, handler(state, request),
                          [&](std::exception_ptr error, http::Response response) {
                              failure = error;
                              answer = std::move(response);
                              io.stop();
                          });
    // Only now, with the handler's own work counted, so that a late release of earlier work cannot stop it.
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!answer) throw std::runtime_error("the handler did not answer");
    return std::move(*answer);
}

} // namespace tessaly::p2p::test
