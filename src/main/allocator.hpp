// The C library's allocator, set for a node that runs for weeks and sees bursts of large buffers (bodies of
// texts gathered whole, a crowd of connections each with its read room) from many worker threads.
#pragma once

#include <cstddef>

namespace tessaly::node {

// glibc keeps up to 8 arenas per core and lets each worker thread take its own; what one thread frees stays
// in its arena, where the others do not reuse it, so the resident size after a burst grew from burst to
// burst. With 4 arenas it came back to within a few MiB of its rest.
inline constexpr int max_allocator_arenas = 4;
// Blocks from this size up are mapped on their own and given back to the system when freed. glibc would
// otherwise raise this bound to the largest block freed so far (up to 32 MiB), and large bodies would then
// stay in the arenas after use. It lies above the buffers the transfer path keeps for each connection (256
// KiB of read room, 256 KiB write pieces), which come and go with every request.
inline constexpr std::size_t large_block_bytes = 320 * 1024;
// Free memory at the top of a heap beyond this goes back to the system.
inline constexpr std::size_t heap_trim_bytes = 1024 * 1024;

// Applies the three settings above where the C library is glibc (nothing elsewhere: bionic's and other
// allocators give freed memory back on their own). True when they were applied. Call it before the worker
// threads start.
bool tune_allocator();

} // namespace tessaly::node
