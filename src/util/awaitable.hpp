// The completion token of the node's coroutines: `co_await op(util::use_tuple)` gives the error code (and the
// results) as a tuple instead of throwing, so that network and timer failures are values.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaly::util {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace tessaly::util
