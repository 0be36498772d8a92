#include "util/blocking.hpp"

#include <cstddef>

namespace tessaly::util {
namespace {
constexpr std::size_t blocking_threads = 4;
}

boost::asio::thread_pool& blocking_pool() {
    // Deliberately never destroyed: detached tasks may still post file work while the process exits.
    static auto* pool = new boost::asio::thread_pool(blocking_threads);
    return *pool;
}

} // namespace tessaly::util
