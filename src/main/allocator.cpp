#include "main/allocator.hpp"

#include <cstdlib> // on glibc, defines __GLIBC__

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#define TESSALY_GLIBC_MALLOC 1
#endif

namespace tessaly::node {

bool tune_allocator() {
#ifdef TESSALY_GLIBC_MALLOC
    // mallopt answers 1 on success
    return mallopt(M_ARENA_MAX, max_allocator_arenas) == 1 &&
           mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block_bytes)) == 1 &&
           mallopt(M_TRIM_THRESHOLD, static_cast<int>(heap_trim_bytes)) == 1;
#else
    return false;
#endif
}

} // namespace tessaly::node
