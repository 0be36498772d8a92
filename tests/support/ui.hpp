// Shared fixtures of the control API tests: a node state with real HTTPS clients, a fake peer, and helpers
// that run one handler to completion.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/message.hpp"
#include "models/app_state.hpp"
#include "support/fake_peer.hpp"
#include "support/state.hpp"

namespace tessaly::test {

namespace asio = boost::asio;

inline http::Request json_request(std::string body, std::string method = "POST") {
    http::Request request;
    request.method = std::move(method);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    return request;
}

// Runs the io_context only until the handler has answered: background tasks it started (timers) stay
// pending instead of holding the test up.
template <class Handler> http::Response run_handler(asio::io_context& context, Handler handler) {
    auto answer = asio::co_spawn(context, std::move(handler), asio::use_future);
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        context.restart();
        context.run_one();
    }
    return answer.get();
}

inline std::vector<std::string> logs_of(const models::AppState& state) {
    const auto logs = state.logs();
    return {logs.begin(), logs.end()};
}

// Log lines without their "[secs] " prefix, newest first.
inline std::vector<std::string> log_messages(const models::AppState& state) {
    std::vector<std::string> messages;
    for (const auto& line : logs_of(state)) {
        auto space = line.find("] ");
        messages.push_back(space == std::string::npos ? line : line.substr(space + 2));
    }
    return messages;
}

inline std::vector<models::TransferProgress> transfers_of(const models::AppState& state) {
    return state.transfers();
}

} // namespace tessaly::test
