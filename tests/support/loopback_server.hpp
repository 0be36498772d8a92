// A real listener of ours on an ephemeral 127.0.0.1 port, served by workers on threads of their own, for
// tests that talk to it with real clients.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"

namespace tessaly::test {

class LoopbackServer {
  public:
    // listen(acceptor, workers) gives the listener coroutine to run (serve_plain, serve_tls, ...).
    template <class Listen>
    explicit LoopbackServer(Listen&& listen, std::size_t workers = 2) : workers_(workers) {
        using boost::asio::ip::tcp;
        tcp::acceptor acceptor(workers_.first(),
                               tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor.local_endpoint().port();
        listener_ = acceptor.native_handle();
        auto listener = listen(std::move(acceptor), workers_);
        boost::asio::co_spawn(
            workers_.first(), std::move(listener), [](std::exception_ptr failure, auto... ended) {
                // A listener ends only when the test tears it down; anything else is worth a line in the
                // output.
                if (failure) std::fprintf(stderr, "listener failed\n");
                if constexpr (sizeof...(ended) == 1)
                    std::fprintf(stderr, "listener ended: %s\n", std::string(ended...).c_str());
            });
        workers_.run_in_background();
        first_ = std::thread([this] { workers_.run_first(); });
    }
    ~LoopbackServer() {
        workers_.first().stop();
        first_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return port_; }
    // The listening socket, for tests that look at its queue.
    int listener() const { return listener_; }
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

  private:
    http::Workers workers_;
    std::thread first_;
    unsigned short port_ = 0;
    int listener_ = -1;
};

} // namespace tessaly::test
