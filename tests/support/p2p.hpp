// Shared fixtures of the peer API tests: a node state, a fixed clock, requests, and running a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/message.hpp"
#include "models/app_state.hpp"
#include "models/clock.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partials.hpp"
#include "support/certificate.hpp"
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
using tessaly::test::sha256_hex;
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

// Bytes that differ from their neighbours and repeat only every 251, so a misplaced piece shows.
inline std::string pattern(std::size_t size, unsigned seed = 7) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * seed + seed) % 251);
    return data;
}

// The headers of one chunk of a file, as a sending node writes them.
inline Headers chunk(const std::string& id, const std::string& filename, std::uint64_t offset,
                     std::uint64_t total, const std::string& sender = "Alice") {
    return {{"X-Sender", sender},
            {"X-Filename", filename},
            {"X-Transfer-Id", id},
            {"X-Offset", std::to_string(offset)},
            {"X-Total-Size", std::to_string(total)},
            {"Content-Type", "image/jpeg"}};
}

// A receiving node in a scratch working folder of its own (received_media/ lands there), on the fixed clock.
class ReceivingNode : public ::testing::Test {
  protected:
    void SetUp() override {
        use_fixed_clock();
        previous_dir = std::filesystem::current_path();
        char name[] = "/tmp/p2p_receiving_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        // the claims on partial files are the process's: none is left for the next test
        expire_idle_incoming_transfers(std::numeric_limits<std::uint64_t>::max());
        forget_receiver_rates(); // and so are the counts per address
        std::filesystem::current_path(previous_dir);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        models::set_clock_for_tests({});
    }

    http::Response send(Headers headers, std::string body, std::string remote = "10.0.0.7") {
        return call(p2p_receive_media, *state,
                    make_request("POST", std::move(headers), std::move(body), std::move(remote)));
    }
    std::optional<models::TransferProgress> record(const std::string& id) {
        for (const auto& r : state->transfers())
            if (r.id == id) return r;
        return std::nullopt;
    }

    std::filesystem::path previous_dir;
    std::filesystem::path dir;
    std::shared_ptr<models::AppState> state = make_state(receiving_node());
};

} // namespace tessaly::p2p::test
