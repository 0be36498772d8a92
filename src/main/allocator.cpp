/*
 * Caps how much freed memory glibc holds on to and hands the rest back at intervals.
 * start_allocator_give_back sets the bounds, trims once in the caller, then spawns a coroutine
 * that waits and trims in turn. Without the glibc macro both helpers answer false and nothing is
 * spawned.
 */
#include "main/allocator.hpp"

#include <cstdlib> // on glibc, defines __GLIBC__

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "models/detached.hpp"
#include "util/awaitable.hpp"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#define TESSALY_GLIBC_MALLOC 1
#endif

namespace tessaly::node {

namespace asio = boost::asio;

bool bound_heap_tops() {
#ifdef TESSALY_GLIBC_MALLOC
    // mallopt answers 1 on success
    return mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_apart_bytes)) == 1 &&
           mallopt(M_TRIM_THRESHOLD, static_cast<int>(heap_top_kept_bytes)) == 1;
#else
    return false;
#endif
}

bool give_back_free_memory() {
#ifdef TESSALY_GLIBC_MALLOC
    malloc_trim(0); // every arena, and free pages inside the heaps as well as at their tops
    // True means trimming is supported here, not that memory was released: malloc_trim's own
    // answer is dropped.
    return true;
#else
    return false;
#endif
}

namespace {

asio::awaitable<void> give_back_periodically() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(allocator_give_back_period);
        const auto [error] = co_await timer.async_wait(util::use_tuple);
        // A cancelled wait ends the coroutine.
        if (error) co_return;
        give_back_free_memory();
    }
}

} // namespace

void start_allocator_give_back(const asio::any_io_executor& executor) {
    if (!bound_heap_tops() || !give_back_free_memory()) return;
    asio::co_spawn(executor, give_back_periodically(), models::log_escaped("возврат свободной памяти"));
}

} // namespace tessaly::node
