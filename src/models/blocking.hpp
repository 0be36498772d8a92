// The pool for blocking file work, and the one helper through which coroutines use it, so that no worker
// thread of the runtime waits for the disk.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaly::models {

// The process-wide blocking pool (created on first use).
boost::asio::thread_pool& blocking_pool();

// Runs fn on the blocking pool and resumes the calling coroutine on its own executor with fn's result.
// fn must not throw (file work reports failures as values).
template <class Fn> boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
    using Result = std::invoke_result_t<Fn>;
    // The completion of co_spawn is delivered on the awaiting coroutine's own executor.
    co_return co_await boost::asio::co_spawn(
        blocking_pool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(); },
        boost::asio::use_awaitable);
}

} // namespace tessaly::models
