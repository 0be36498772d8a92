#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "util/blocking.hpp"

namespace util_blocking_test {

namespace asio = boost::asio;
namespace util = tessaly::util;

namespace {
// The pool thread that hands a result back may still be leaving the context's post when run() returns, as in
// the node, whose contexts live for the whole process; so the tests' context is never destroyed either.
asio::io_context& test_context() {
    static auto* context = new asio::io_context;
    context->restart();
    return *context;
}
} // namespace

TEST(Blocking, RunsOffTheCallerAndResumesOnIt) {
    asio::io_context& io = test_context();
    std::thread::id io_thread;
    std::thread::id work_thread;
    std::thread::id resumed_thread;
    std::string result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            io_thread = std::this_thread::get_id();
            result = co_await util::run_blocking([&] {
                work_thread = std::this_thread::get_id();
                return std::string("done");
            });
            resumed_thread = std::this_thread::get_id();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(result, "done");
    EXPECT_NE(work_thread, std::thread::id{});
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_thread, io_thread);
    EXPECT_EQ(&util::blocking_pool(), &util::blocking_pool());
}

// g++ 12 destroyed the captures of a job moved into the pool twice; a job owning heap memory shows it.
TEST(Blocking, AJobOwningMemoryIsDestroyedOnce) {
    asio::io_context& io = test_context();
    std::size_t seen = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::string path(200, 'x');
            auto job = [path = std::move(path)] { return path.size(); };
            seen = co_await util::run_blocking(std::move(job));
        },
        asio::detached);
    io.run();
    EXPECT_EQ(seen, 200u);
}

} // namespace util_blocking_test
