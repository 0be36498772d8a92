#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "main/allocator.hpp"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ALLOCATOR_IS_GLIBC 1
#include <malloc.h>
#endif

namespace tessaly::node {
namespace main_allocator_test {
namespace {

#ifdef ALLOCATOR_IS_GLIBC

long resident_bytes() {
    return static_cast<long>(resident_size());
}

// The compiler may not leave out an allocation whose block is never read.
void keep(void* block) {
    __asm__ volatile("" : : "r"(block) : "memory");
}

// A block written through, so that its pages are resident.
void* touched_block(std::size_t bytes) {
    void* block = std::malloc(bytes);
    std::memset(block, 1, bytes);
    keep(block);
    return block;
}

// What a burst leaves behind: several threads gather large blocks (below the size glibc maps on its own)
// with small ones between them, then free the large ones; the small ones stay, so the freed room lies inside
// the arenas' heaps, not at their tops, and is not handed back by free() itself.
constexpr int burst_threads = 8;
constexpr int blocks_per_thread = 160;
constexpr std::size_t large_block = 64 * 1024;
constexpr long burst_bytes = long(burst_threads) * blocks_per_thread * large_block; // 80 MiB

std::vector<void*> burst() {
    std::vector<std::vector<void*>> small(burst_threads);
    std::vector<std::thread> threads;
    // Every thread holds its blocks until all have gathered theirs: on a machine of one or two cores a thread
    // could otherwise end before the next starts, which then takes over its arena and its freed room.
    std::latch gathered(burst_threads);
    for (int t = 0; t < burst_threads; ++t)
        threads.emplace_back([&, t] {
            std::vector<void*> large;
            for (int i = 0; i < blocks_per_thread; ++i) {
                large.push_back(touched_block(large_block));
                small[t].push_back(std::malloc(64));
                keep(small[t].back());
            }
            gathered.arrive_and_wait();
            for (void* block : large)
                std::free(block);
        });
    for (auto& thread : threads)
        thread.join();
    std::vector<void*> kept;
    for (auto& list : small)
        kept.insert(kept.end(), list.begin(), list.end());
    return kept;
}

TEST(Allocator, FreeMemoryOfABurstIsHandedBack) {
    const long before = resident_bytes();
    const std::vector<void*> kept = burst();
    const long held = resident_bytes();
    // the fixture shows the fault left alone: most of the burst stays resident after it was freed
    ASSERT_GE(held - before, burst_bytes / 2);
    ASSERT_TRUE(give_back_free_memory());
    const long after = resident_bytes();
    EXPECT_LE(after - before, burst_bytes / 4)
        << "held " << (held - before) << ", after " << (after - before);
    for (void* block : kept)
        std::free(block);
}

// Bodies of a few MiB gathered whole on several threads, after a larger mapped block was freed (which raises
// glibc's own bounds when they are left to it). What the arenas still hold after the free memory was handed
// back, in MiB, measured in a child process so that the bounds set there do not reach the other tests. The
// allocator's own count, not the resident size: under qemu-user the emulator's pages blur the latter.
constexpr int body_threads = 8;
constexpr std::size_t raising_block = 16 * 1024 * 1024;
constexpr std::size_t body_block = 6 * 1024 * 1024;

// The arenas' heaps as the allocator counts them (blocks mapped apart are not in it).
long arena_bytes() {
    return static_cast<long>(mallinfo2().arena);
}

// Each thread gathers a block of this size and holds it until all have theirs, so that every thread has an
// arena of its own even on one core (a thread that ended first would hand its arena to the next), then frees
// it.
void gather_on_threads(std::size_t bytes) {
    std::latch gathered(body_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < body_threads; ++t)
        threads.emplace_back([&] {
            void* block = touched_block(bytes);
            gathered.arrive_and_wait();
            std::free(block);
        });
    for (auto& thread : threads)
        thread.join();
}

long left_after_bodies_mib(bool bounded) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (bounded && !bound_heap_tops()) ::_exit(255);
        // The threads once before counting, so that their arenas exist.
        gather_on_threads(64);
        give_back_free_memory();
        const long before = arena_bytes();
        std::free(touched_block(raising_block));
        gather_on_threads(body_block);
        give_back_free_memory();
        const long left = (arena_bytes() - before) / (1024 * 1024);
        ::_exit(static_cast<int>(std::clamp(left, 0L, 254L)));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Allocator, BodiesOfSomeMiBLeaveNothingAtTheArenasTops) {
    constexpr long bodies_mib = long(body_threads) * (body_block / (1024 * 1024)); // 48 MiB
    // the fixture shows the fault left alone: the bodies stay at the tops of the threads' arenas
    const long unbounded = left_after_bodies_mib(false);
    ASSERT_GE(unbounded, bodies_mib / 2);
    const long bounded = left_after_bodies_mib(true);
    ASSERT_GE(bounded, 0);
    EXPECT_LE(bounded, 1) << "left alone " << unbounded << " MiB of " << bodies_mib;
}

// Threads that each leave somewhat less than the heap top bound free at their arena's top (blocks gathered,
// then freed last first, so that every one goes back into the top), then hand the free memory back; with
// give_back_tops, each thread then gives back its own arena's top. What the arenas still hold, in MiB, in a
// child process as above.
constexpr int top_threads = 8;
constexpr std::size_t top_block = 16 * 1024;
constexpr std::size_t top_blocks = 60; // 960 KiB, below heap_top_kept_bytes

long left_at_thread_tops_mib(bool give_back_tops) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!bound_heap_tops()) ::_exit(255);
        gather_on_threads(64);
        give_back_free_memory();
        const long before = arena_bytes();
        std::latch freed(top_threads + 1);
        std::latch trimmed(1);
        std::latch tops_given(top_threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < top_threads; ++t)
            threads.emplace_back([&] {
                std::vector<void*> blocks;
                blocks.reserve(
                    top_blocks); // below the blocks: a list grown between them would fence them off
                for (std::size_t i = 0; i < top_blocks; ++i)
                    blocks.push_back(touched_block(top_block));
                for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
                    std::free(*it);
                freed.arrive_and_wait();
                trimmed.wait(); // the thread keeps its arena until the whole process has been trimmed
                if (give_back_tops && !give_back_thread_arena_top()) ::_exit(254);
                tops_given.count_down();
                tops_given.wait();
            });
        freed.arrive_and_wait();
        give_back_free_memory();
        trimmed.count_down();
        tops_given.wait();
        const long left = (arena_bytes() - before) / (1024 * 1024);
        for (auto& thread : threads)
            thread.join();
        ::_exit(static_cast<int>(std::clamp(left, 0L, 253L)));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Allocator, ThreadsGiveTheFreeTopsOfTheirArenasBack) {
    // the fixture shows the fault left alone: malloc_trim leaves most of every thread arena's free top
    const long kept = left_at_thread_tops_mib(false);
    ASSERT_GE(kept, 4);
    ASSERT_LT(kept, 250);
    const long given = left_at_thread_tops_mib(true);
    ASSERT_GE(given, 0);
    EXPECT_LE(given, 2) << "without the threads' own give-back " << kept << " MiB";
}

// The fixture shows what the gate is for: a burst freed is seen in the sample, and a quiet stretch is not.
TEST(Allocator, AFreedBurstMakesAGiveBackDueAndQuietDoesNot) {
    GiveBackGate gate;
    const auto start = sample_heap();
    ASSERT_TRUE(start);
    EXPECT_TRUE(gate.due(*start)); // the first period gives back
    gate.given_back(*start);
    const auto quiet = sample_heap();
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(gate.due(*quiet));
    const std::vector<void*> kept = burst();
    const auto freed = sample_heap();
    ASSERT_TRUE(freed);
    // the burst shows in one figure or the other: room freed by an earlier test and taken again shows as
    // resident memory only
    EXPECT_TRUE(freed->free_bytes >= start->free_bytes + burst_bytes / 2 ||
                freed->resident_bytes >= start->resident_bytes + burst_bytes / 2)
        << "free " << long(freed->free_bytes) - long(start->free_bytes) << ", resident "
        << long(freed->resident_bytes) - long(start->resident_bytes);
    EXPECT_TRUE(gate.due(*freed));
    ASSERT_TRUE(give_back_free_memory());
    const auto after = sample_heap();
    ASSERT_TRUE(after);
    gate.given_back(*after);
    const auto later = sample_heap();
    ASSERT_TRUE(later);
    EXPECT_FALSE(gate.due(*later)) << "given back already";
    for (void* block : kept)
        std::free(block);
}

#else

TEST(Allocator, OnlyGlibcIsAskedToHandBack) {
    EXPECT_FALSE(bound_heap_tops());
    EXPECT_FALSE(give_back_free_memory());
    EXPECT_FALSE(give_back_thread_arena_top());
}

#endif

// The gate's rule on samples of its own: each row feeds the samples after a first one of 10 MiB free and
// 20 MiB resident, and says whether the last one makes a give-back due.
TEST(Allocator, GiveBackIsDueOnlyWhenThereIsNewRoomToGive) {
    constexpr std::size_t mib = 1024 * 1024;
    constexpr std::size_t due = give_back_due_bytes;
    const HeapSample first{10 * mib, 20 * mib};
    struct Case {
        const char* what;
        std::vector<HeapSample> samples;
        bool due;
    };
    const std::vector<Case> cases = {
        {"nothing changed", {first}, false},
        {"a little more free room", {{first.free_bytes + due - 1, first.resident_bytes}}, false},
        {"as much more free room as is due", {{first.free_bytes + due, first.resident_bytes}}, true},
        {"more resident memory", {{first.free_bytes, first.resident_bytes + due}}, true},
        {"less of both", {{first.free_bytes - mib, first.resident_bytes - mib}}, false},
        // room taken again by a burst and freed: measured from the least seen, not from the first
        {"free room taken and freed again",
         {{first.free_bytes - 4 * mib, first.resident_bytes}, {first.free_bytes, first.resident_bytes}},
         true},
        {"resident memory given back elsewhere, then grown again",
         {{first.free_bytes, first.resident_bytes - 2 * mib}, {first.free_bytes, first.resident_bytes}},
         true},
    };
    for (const auto& c : cases) {
        GiveBackGate gate;
        ASSERT_TRUE(gate.due(first)) << "the first sample gives back";
        bool last = false;
        for (const auto& sample : c.samples)
            last = gate.due(sample);
        EXPECT_EQ(last, c.due) << c.what;
    }
    // after a give-back, growth counts from what it left
    GiveBackGate gate;
    ASSERT_TRUE(gate.due(first));
    ASSERT_TRUE(gate.due({first.free_bytes + 3 * mib, first.resident_bytes}));
    gate.given_back({first.free_bytes + 3 * mib, first.resident_bytes});
    EXPECT_FALSE(gate.due({first.free_bytes + 3 * mib, first.resident_bytes}));
    EXPECT_TRUE(gate.due({first.free_bytes + 3 * mib + due, first.resident_bytes}));
}

// A burst is seen between two periods by the resident size alone, against what the last give-back left (or
// the least seen since): never before a first give-back.
TEST(Allocator, ABurstIsDueAtOnceAgainstWhatTheLastGiveBackLeft) {
    constexpr std::size_t mib = 1024 * 1024;
    const HeapSample left{10 * mib, 20 * mib};
    GiveBackGate gate;
    EXPECT_FALSE(gate.burst(left.resident_bytes + burst_growth_bytes)) << "before any give-back";
    gate.given_back(left);
    struct Case {
        std::size_t resident;
        bool burst;
    };
    for (const Case& c :
         {Case{left.resident_bytes, false}, Case{left.resident_bytes + burst_growth_bytes - 1, false},
          Case{left.resident_bytes + burst_growth_bytes, true}, Case{left.resident_bytes - mib, false}})
        EXPECT_EQ(gate.burst(c.resident), c.burst) << c.resident;
    // the workers gave their tops back after it: growth counts from the least seen since
    ASSERT_FALSE(gate.due({left.free_bytes, left.resident_bytes - 2 * mib}));
    EXPECT_TRUE(gate.burst(left.resident_bytes - 2 * mib + burst_growth_bytes));
}

// A give-back that took much off the resident size makes the next period due whatever the samples say; one
// that took next to nothing leaves it to them.
TEST(Allocator, AGiveBackThatReleasedMuchMakesTheNextPeriodDue) {
    constexpr std::size_t mib = 1024 * 1024;
    const HeapSample left{10 * mib, 20 * mib};
    struct Case {
        std::size_t released;
        bool due;
    };
    for (const Case& c : {Case{0, false}, Case{give_back_due_bytes - 1, false},
                          Case{give_back_due_bytes, true}, Case{30 * mib, true}}) {
        GiveBackGate gate;
        ASSERT_TRUE(gate.due(left));
        gate.given_back(left, c.released);
        // the same figures as it left, and less free room: neither shows anything to give back
        EXPECT_EQ(gate.due({left.free_bytes - mib, left.resident_bytes}), c.due) << c.released;
    }
}

} // namespace
} // namespace main_allocator_test
} // namespace tessaly::node

#undef ALLOCATOR_IS_GLIBC
