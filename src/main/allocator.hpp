// The C library's allocator, for a node that runs for weeks and sees bursts of large buffers (bodies of texts
// gathered whole, a crowd of connections each with its read room) on many worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace tessaly::node {

// glibc lets each worker thread take an arena of its own and keeps what a thread frees in that arena, where
// the other threads do not reuse it: the resident size grew from burst to burst. Free memory is handed back
// to the system this often. (Settings tried before, four arenas, or blocks mapped apart from 320 KiB, each
// cost the state snapshot two to three times its throughput; the two bounds below, of 1 MiB, cost it nothing
// measurable.)
inline constexpr std::chrono::seconds allocator_give_back_period{2};
// It is also handed back as soon as the resident size has grown by burst_growth_bytes since the last time,
// looked at every allocator_watch_period: in a burst (a flood of connections, their bodies gathered and
// dropped) the threads free and touch memory so fast that a flood's first two seconds took the node 70 MiB
// above what a give-back left, most of it freed already. Deliveries reuse their buffers and stay below it.
inline constexpr std::chrono::milliseconds allocator_watch_period{250};
inline constexpr std::size_t burst_growth_bytes = 4 * 1024 * 1024;

// glibc raises, on its own, the size from which a block is mapped apart to the largest mapped block freed so
// far (up to 32 MiB), and the size from which a heap's free top is given back to twice that; malloc_trim
// gives back free pages inside the heaps but never the free top of a thread's arena. After a burst of bodies
// of a few MiB each (texts gathered whole), every arena kept up to 9 MiB at its top, 65 MiB over 13 arenas,
// attack after attack. Both bounds are fixed here instead: blocks from 1 MiB are mapped apart and unmapped
// when freed, and a heap top beyond 1 MiB is given back: three attacks in a row now leave the node at its
// rest (15 MiB) where they left 35, 90 and 81 MiB. Smaller blocks (the snapshot's buffers, the chunks'
// pieces) stay in the arenas as before, which is what the snapshot's speed needs.
inline constexpr std::size_t mapped_apart_bytes = 1024 * 1024;
inline constexpr std::size_t heap_top_kept_bytes = 1024 * 1024;

// A thread's arena keeps the free room at its top up to heap_top_kept_bytes, and malloc_trim never touches
// it (only the main arena's): a node past a burst kept 0.5-1 MiB in each of its worker threads' arenas,
// 9-11 MiB above its rest for good. glibc shrinks a thread arena's top only inside a free() of a block of
// 64 KiB or more on that thread, against the trim bound of that moment: such a free, with the bound
// lowered for it, gives the top back down to the allocator's own pad.
inline constexpr std::size_t arena_top_probe_bytes = 64 * 1024;

// Sets those two bounds (glibc). False where the C library or a sanitizer has no such settings.
bool bound_heap_tops();

// The process's resident size (from /proc/self/statm); 0 where it cannot be read.
std::size_t resident_size();

// Hands the allocator's free memory back to the system (glibc: malloc_trim). False where the C library
// gives freed memory back on its own (bionic, musl) or a sanitizer owns the allocator.
bool give_back_free_memory();

// Gives the free top of the calling thread's arena back (see arena_top_probe_bytes). False where
// give_back_free_memory does nothing.
bool give_back_thread_arena_top();

// A node at rest frees nothing between two periods, yet every give-back walked all arenas, gave their free
// pages back only for the next poll to fault them in again, and woke every worker: most of what a quiet node
// of 10 spent. A period gives back only once the allocator holds this much more free room, or the process
// this much more resident memory, than the least seen since the last give-back.
inline constexpr std::size_t give_back_due_bytes = 256 * 1024;

// What the allocator holds free in its arenas, and the process's resident size.
struct HeapSample {
    std::size_t free_bytes = 0;
    std::size_t resident_bytes = 0;
};

// The sample now (glibc), or none.
std::optional<HeapSample> sample_heap();

// Decides, from one sample a period, whether a give-back may give anything back.
class GiveBackGate {
  public:
    // Due at the first sample, and whenever either figure has grown by give_back_due_bytes over the least
    // seen since the last give-back.
    bool due(const HeapSample& now);
    // The sample right after a give-back is the new baseline (what the workers give back of their tops
    // later only lowers the least seen). `released`: what that give-back took off the resident size; while
    // it is give_back_due_bytes or more, the next period is due as well: a burst's freed room is touched
    // again between give-backs, which neither figure shows (after a flood the node stayed 30 MiB above its
    // rest with the free room it had then counted as the baseline).
    void given_back(const HeapSample& after, std::size_t released = 0) {
        baseline_ = after;
        busy_ = released >= give_back_due_bytes;
    }
    // A burst: the resident size has grown by burst_growth_bytes over what the last give-back left (the
    // least seen since). Never before the first sample.
    bool burst(std::size_t resident) const {
        return baseline_ && resident >= baseline_->resident_bytes + burst_growth_bytes;
    }

  private:
    std::optional<HeapSample> baseline_;
    bool busy_ = false;
};

// Sets the bounds, then every allocator_give_back_period when the gate finds it due, and at once in a burst
// (looked at every allocator_watch_period), calls give_back_free_memory and has each of `threads` (executors
// of one thread each: the workers) give back its own arena's top, for as long as the executor runs; nothing
// where it does nothing.
void start_allocator_give_back(const boost::asio::any_io_executor& executor,
                               std::vector<boost::asio::any_io_executor> threads = {});

} // namespace tessaly::node
