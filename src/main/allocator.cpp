#include "main/allocator.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib> // on glibc, defines __GLIBC__
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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

std::size_t resident_size() {
    // opened once and read from its start each time: the watch asks four times a second
    static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) return 0;
    std::array<char, 128> text{};
    const ssize_t n = ::pread(statm, text.data(), text.size() - 1, 0);
    if (n <= 0) return 0;
    // "size resident shared ...", in pages
    const char* end = text.data() + n;
    const char* at = std::find(static_cast<const char*>(text.data()), end, ' ');
    unsigned long pages = 0;
    if (at == end || std::from_chars(at + 1, end, pages).ec != std::errc()) return 0;
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return static_cast<std::size_t>(pages) * page;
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

bool give_back_thread_arena_top() {
#ifdef TESSALY_GLIBC_MALLOC
    // The bound is the process's: lowered for this one free only, and by one thread at a time. A free on
    // another thread in between may trim its own top as well, which is no harm.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    mallopt(M_TRIM_THRESHOLD, 0);
    void* volatile probe = std::malloc(arena_top_probe_bytes); // volatile: the pair must not be left out
    std::free(probe);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(heap_top_kept_bytes));
    return true;
#else
    return false;
#endif
}

std::optional<HeapSample> sample_heap() {
#ifdef TESSALY_GLIBC_MALLOC
    HeapSample sample;
    sample.free_bytes = mallinfo2().fordblks;
    sample.resident_bytes = resident_size();
    if (sample.resident_bytes == 0) return std::nullopt;
    return sample;
#else
    return std::nullopt;
#endif
}

bool GiveBackGate::due(const HeapSample& now) {
    if (!baseline_) {
        baseline_ = now;
        return true;
    }
    baseline_->free_bytes = std::min(baseline_->free_bytes, now.free_bytes);
    baseline_->resident_bytes = std::min(baseline_->resident_bytes, now.resident_bytes);
    if (busy_) return true;
    return now.free_bytes >= baseline_->free_bytes + give_back_due_bytes ||
           now.resident_bytes >= baseline_->resident_bytes + give_back_due_bytes;
}

namespace {

asio::awaitable<void> give_back_periodically(std::vector<asio::any_io_executor> threads) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    GiveBackGate gate;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_after(allocator_watch_period);
        const auto [error] = co_await timer.async_wait(util::use_tuple);
        if (error) co_return;
        // a burst is given back at once; anything else once a period, when the gate finds it due (without a
        // sample, every period gives back, as before the gate)
        const auto now = std::chrono::steady_clock::now();
        if (!gate.burst(resident_size())) {
            if (now - last < allocator_give_back_period) continue;
            last = now;
            const auto sample = sample_heap();
            if (sample && !gate.due(*sample)) continue;
        }
        last = now;
        const std::size_t before = resident_size();
        give_back_free_memory();
        for (const auto& thread : threads)
            asio::post(thread, [] { give_back_thread_arena_top(); });
        if (const auto after = sample_heap())
            gate.given_back(*after, before > after->resident_bytes ? before - after->resident_bytes : 0);
    }
}

} // namespace

void start_allocator_give_back(const asio::any_io_executor& executor,
                               std::vector<asio::any_io_executor> threads) {
    if (!bound_heap_tops() || !give_back_free_memory()) return;
    asio::co_spawn(executor, give_back_periodically(std::move(threads)),
                   models::log_escaped("возврат свободной памяти"));
}

} // namespace tessaly::node
