// The pool for blocking file work, and the one helper through which coroutines use it, so that no worker
// thread of the runtime waits for the disk.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaly::util {

// The process-wide blocking pool (created on first use).
boost::asio::thread_pool& blocking_pool();

// Runs fn on the blocking pool and resumes the calling coroutine on its own executor with fn's result.
// fn must not throw (file work reports failures as values).
// The coroutine itself hops to the pool and back: g++ 12 destroys the captures of a coroutine lambda handed
// to co_spawn twice, so fn stays a plain parameter of this frame.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking_on(boost::asio::thread_pool& on, Fn fn) {
    namespace asio = boost::asio;
    auto caller = co_await asio::this_coro::executor;
    auto pool = on.get_executor();
    co_await asio::post(pool, asio::bind_executor(pool, asio::use_awaitable));
    if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
        fn();
        co_await asio::post(caller, asio::bind_executor(caller, asio::use_awaitable));
    } else {
        auto result = fn();
        co_await asio::post(caller, asio::bind_executor(caller, asio::use_awaitable));
        co_return result;
    }
}

// The same on the process-wide blocking pool.
template <class Fn> boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
    auto job = run_blocking_on(blocking_pool(), std::move(fn)); // named: g++ 12 and temporaries in co_await
    co_return co_await std::move(job);
}

} // namespace tessaly::util
