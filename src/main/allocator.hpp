// The C library's allocator, for a node that runs for weeks and sees bursts of large buffers (bodies of texts
// gathered whole, a crowd of connections each with its read room) on many worker threads.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace tessaly::node {

// glibc lets each worker thread take an arena of its own and keeps what a thread frees in that arena, where
// the other threads do not reuse it: the resident size grew from burst to burst. Free memory is handed back
// to the system this often. (Fixed allocator settings, fewer arenas or a fixed mapping bound, did the same
// for the bursts but cost the state snapshot two to three times its throughput.)
inline constexpr std::chrono::seconds allocator_give_back_period{2};

// Hands the allocator's free memory back to the system (glibc: malloc_trim). False where the C library
// gives freed memory back on its own (bionic, musl) or a sanitizer owns the allocator.
bool give_back_free_memory();

// Calls give_back_free_memory every allocator_give_back_period, for as long as the executor runs; nothing
// where it does nothing.
void start_allocator_give_back(const boost::asio::any_io_executor& executor);

} // namespace tessaly::node
