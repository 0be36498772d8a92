// The accept loop that both listeners share: each connection goes to the next worker, is admitted to the
// listener's connection table (which may close a waiting connection to make room, or refuse the newcomer),
// and is started there; passing shortages such as running out of descriptors are waited out.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http/connections.hpp"
#include "http/server.hpp"

namespace tessaly::http {

// Starts serving one admitted connection on the worker's context; it must not wait for the connection.
using StartConnection =
    std::function<void(boost::asio::ip::tcp::socket, ConnectionLease, boost::asio::io_context&)>;

// Runs until the acceptor is closed or breaks for good; the error that ended it is the result.
// max_per_address 0: no limit per remote address.
boost::asio::awaitable<boost::system::error_code>
accept_connections(boost::asio::ip::tcp::acceptor& acceptor, Workers& workers, std::size_t max_connections,
                   StartConnection start, std::size_t max_per_address = 0);

} // namespace tessaly::http
