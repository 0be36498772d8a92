// The accept loop that both listeners share: each connection goes to the next worker, is admitted to the
// listener's connection table (which may close a waiting connection to make room, or refuse the newcomer),
// and is started there; passing shortages such as running out of descriptors are waited out.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http/admission.hpp"
#include "http/connections.hpp"
#include "http/server.hpp"

namespace tessaly::http {

// A bound and listening acceptor on the worker's context (the address may be taken again at once after a
// listener on it closed); the system's description when the address cannot be had.
std::expected<boost::asio::ip::tcp::acceptor, std::string>
listen_on(boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint);

// Starts serving one admitted connection on the worker's context; it must not wait for the connection.
using StartConnection =
    std::function<void(boost::asio::ip::tcp::socket, ConnectionLease, boost::asio::io_context&)>;

// Runs until the acceptor is closed or breaks for good; the error that ended it is the result.
// max_per_address 0: no limit per remote address. With a gate, connections from an address it has shut
// out are closed at once, before they take a place in the table.
boost::asio::awaitable<boost::system::error_code>
accept_connections(boost::asio::ip::tcp::acceptor& acceptor, Workers& workers, std::size_t max_connections,
                   StartConnection start, std::size_t max_per_address = 0,
                   std::shared_ptr<AddressGate> gate = nullptr);

} // namespace tessaly::http
