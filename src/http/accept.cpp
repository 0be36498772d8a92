#include "http/accept.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "http/edge.hpp"
#include "util/awaitable.hpp"

namespace tessaly::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using util::use_tuple;

// A failed accept (no descriptors left, a connection reset before accept) is retried after this pause.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// Errors after which the acceptor can never accept again.
bool fatal_accept_error(const error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
           ec == asio::error::invalid_argument || ec == asio::error::operation_not_supported ||
           ec == asio::error::operation_aborted;
}

} // namespace

std::expected<tcp::acceptor, std::string> listen_on(asio::io_context& context,
                                                    const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(context);
    error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(error.message());
    return acceptor;
}

asio::awaitable<error_code> accept_connections(tcp::acceptor& acceptor, Workers& workers,
                                               std::size_t max_connections, StartConnection start,
                                               std::size_t max_per_address,
                                               std::shared_ptr<AddressGate> gate) {
    asio::steady_timer pause(acceptor.get_executor());
    auto table = std::make_shared<ConnectionTable>(max_connections, max_per_address);
    for (;;) {
        if (!workers.prepare_sockets()) {
            // out of descriptors before the first connections: wait for some to be freed
            pause.expires_after(accept_retry_pause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // The connection lives on the worker that accepts it, so all its coroutines share one thread.
        asio::io_context& target = workers.next();
        error_code ec;
        bool setup_failed = false;
        tcp::socket accepted(target);
        try {
            std::tie(ec, accepted) = co_await acceptor.async_accept(target, use_tuple);
        } catch (const boost::system::system_error& error) {
            // the library could not set the accept up (out of descriptors or memory): a passing shortage
            ec = error.code();
            setup_failed = true;
        }
        if (ec) {
            if (!setup_failed && (fatal_accept_error(ec) || !acceptor.is_open())) co_return ec;
            // e.g. out of descriptors: give the running connections a moment to finish
            pause.expires_after(accept_retry_pause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        std::string remote;
        if (max_per_address != 0 || gate) {
            remote = connection_context(accepted).remote_address;
            if (remote.empty()) continue; // already gone
        }
        if (gate && gate->banned(remote)) {
            accepted.close(ec);
            continue;
        }
        ConnectionLease lease = table->admit(target.get_executor(), std::move(remote));
        if (!lease.slot()) {
            // full, and every connection is at work: the newcomer is the one that goes
            accepted.close(ec);
            continue;
        }
        start(std::move(accepted), std::move(lease), target);
    }
}

} // namespace tessaly::http
