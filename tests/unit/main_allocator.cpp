#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "main/allocator.hpp"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#define ALLOCATOR_IS_GLIBC 1
#endif

namespace tessaly::node {
namespace {

#ifdef ALLOCATOR_IS_GLIBC

// Runs fn in a child process (the allocator's settings stay its own), after tune_allocator when tuned; fn's
// number comes back through a pipe.
long in_child(bool tuned, const std::function<long()>& fn) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        long value = -1;
        if (!tuned || tune_allocator()) value = fn();
        _exit(::write(out[1], &value, sizeof value) == sizeof value ? 0 : 1);
    }
    ::close(out[1]);
    long value = -1;
    if (::read(out[0], &value, sizeof value) != sizeof value) value = -1;
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return value;
}

// The compiler may not leave out an allocation whose block is never read.
void keep(void* block) {
    __asm__ volatile("" : : "r"(block) : "memory");
}

// Bytes held in blocks of their own mapping when a 1 MiB body is gathered after an 8 MiB one was freed:
// glibc raises its mapping bound to the largest block freed, and the 1 MiB body then lands in an arena,
// where it stays after use.
long mapped_for_a_body_after_a_larger_one() {
    void* large = std::malloc(8u << 20);
    std::memset(large, 1, 8u << 20);
    keep(large);
    std::free(large);
    void* body = std::malloc(1u << 20);
    std::memset(body, 2, 1u << 20);
    keep(body);
    const long mapped = static_cast<long>(mallinfo2().hblkhd);
    std::free(body);
    return mapped;
}

// The arenas in use after 12 threads allocated at the same time (malloc_info lists one heap per arena).
long arenas_after_many_threads() {
    std::vector<std::thread> threads;
    std::vector<void*> blocks(12);
    std::atomic<int> ready{0};
    for (std::size_t i = 0; i < blocks.size(); ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < static_cast<int>(blocks.size()))
                std::this_thread::yield();
            blocks[i] = std::malloc(1000);
            keep(blocks[i]);
        });
    for (auto& thread : threads)
        thread.join();
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    malloc_info(0, out);
    std::fclose(out);
    long heaps = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
        ++heaps;
    std::free(text);
    for (void* block : blocks)
        std::free(block);
    return heaps;
}

TEST(Allocator, ABodyAfterALargerOneIsStillMappedOnItsOwn) {
    // the fixture shows the fault left alone: the body is not mapped on its own
    EXPECT_EQ(in_child(false, mapped_for_a_body_after_a_larger_one), 0);
    EXPECT_GE(in_child(true, mapped_for_a_body_after_a_larger_one), 1l << 20);
}

TEST(Allocator, ManyThreadsShareAFewArenas) {
    EXPECT_GT(in_child(false, arenas_after_many_threads), max_allocator_arenas);
    const long tuned = in_child(true, arenas_after_many_threads);
    EXPECT_GE(tuned, 1);
    EXPECT_LE(tuned, max_allocator_arenas);
}

#else

TEST(Allocator, OnlyGlibcIsTuned) {
    EXPECT_FALSE(tune_allocator());
}

#endif

} // namespace
} // namespace tessaly::node
