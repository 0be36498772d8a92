// The completion of tasks nobody waits for: an exception that escapes one is logged with its place.
#include "models/detached.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "models/app_state.hpp"

namespace models_detached_test {

namespace {

using namespace tessaly;
namespace asio = boost::asio;

std::shared_ptr<models::AppState> make_state() {
    return std::make_shared<models::AppState>("Me", "10.0.0.1", 8443, std::string(64, 'a'),
                                              std::make_shared<models::PeerTable>());
}

// state.logs() is called once and kept in a local, so begin and end belong to the same container,
// and the vector built from it can be indexed.
std::vector<std::string> logs_of(const models::AppState& state) {
    const auto logs = state.logs();
    return {logs.begin(), logs.end()};
}

// The text is taken by value so that the coroutine frame owns it: the body starts only when the
// context runs, after this call has returned.
asio::awaitable<void> fails_with(std::string what) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); // fails after a suspension
    throw std::runtime_error(what);
}

// The co_return is not reached but makes this a coroutine, so the throw happens inside the task
// and not at the call. The int result gives the completion a second argument after the exception
// pointer.
asio::awaitable<int> fails_with_result() {
    throw std::logic_error("no result");
    co_return 1;
}

// An int cannot be caught as std::exception, so there is no what() to log and a fixed text is
// expected instead.
asio::awaitable<void> throws_no_exception_class() {
    throw 42;
    co_return;
}

asio::awaitable<void> ends_well(bool& ran) {
    ran = true;
    co_return;
}

// What a task wrote to standard output while the context ran it to its end.
template <class Task, class Completion> std::string output_of(Task task, Completion completion) {
    asio::io_context context;
    // Nothing runs the context yet, so the task's body waits for run(), between the start and the
    // end of the capture. run() returns once no work is left, which also covers the suspension in
    // fails_with.
    asio::co_spawn(context, std::move(task), std::move(completion));
    testing::internal::CaptureStdout();
    context.run();
    return testing::internal::GetCapturedStdout();
}

TEST(LogEscaped, WritesTheExceptionWithItsPlaceAndSpawnSiteToStandardOutput) {
    // The place logged is that of the log_escaped call, so the call has to stay on the line right
    // after this one.
    const int line = __LINE__ + 1;
    const auto output = output_of(fails_with("диск переполнен"), models::log_escaped("проверочная задача"));
    EXPECT_EQ(output, "[LOG] Фоновая задача 'проверочная задача' (tests/unit/models_detached.cpp:" +
                          std::to_string(line) + ") прервана исключением: диск переполнен\n");
}

TEST(LogEscaped, WithAStateTheLineAlsoGoesToTheNodesLog) {
    const auto state = make_state();
    const auto output = output_of(fails_with("нет места"), models::log_escaped("сохранение", state));
    const auto logs = logs_of(*state);
    ASSERT_EQ(logs.size(), 1u);
    // Only the text after the first "] " is compared, so what the log puts before it does not
    // matter.
    const auto message = logs[0].substr(logs[0].find("] ") + 2);
    EXPECT_NE(message.find("Фоновая задача 'сохранение' (tests/unit/models_detached.cpp:"), std::string::npos)
        << message;
    EXPECT_TRUE(message.ends_with(") прервана исключением: нет места")) << message;
    EXPECT_EQ(output, "[LOG] " + message + "\n"); // one line on the console, the same text
}

TEST(LogEscaped, CoversResultsForeignExceptionsAndAStateThatIsGone) {
    struct Case {
        const char* what;
        std::string output;
        std::string expected_end;
    };
    std::weak_ptr<models::AppState> gone = make_state(); // dies at once: the line still reaches the console
    // The rows run their tasks one after another while the array is built, each with its own
    // context and capture.
    const Case cases[] = {
        {"a task with a result", output_of(fails_with_result(), models::log_escaped("с результатом")),
         "прервана исключением: no result\n"},
        {"not a std::exception", output_of(throws_no_exception_class(), models::log_escaped("чужое")),
         "прервана исключением: неизвестное исключение\n"},
        {"the state is gone", output_of(fails_with("после конца"), models::log_escaped("поздно", gone)),
         "прервана исключением: после конца\n"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.output.starts_with("[LOG] Фоновая задача '")) << c.what << ": " << c.output;
        EXPECT_TRUE(c.output.ends_with(c.expected_end)) << c.what << ": " << c.output;
        EXPECT_EQ(std::count(c.output.begin(), c.output.end(), '\n'), 1) << c.what;
    }
}

TEST(LogEscaped, ATaskThatEndsWellLogsNothing) {
    const auto state = make_state();
    bool ran = false;
    const auto output = output_of(ends_well(ran), models::log_escaped("тихая", state));
    ASSERT_TRUE(ran); // the task has run to its end before anything is looked at
    EXPECT_EQ(output, "");
    EXPECT_TRUE(logs_of(*state).empty());
}

TEST(LogEscaped, TheWhatOfAPeerCannotDriveTheTerminal) {
    // The newline and the escape byte come out as visible \x0a and \x1b, while the Cyrillic text
    // stays readable. The one real newline left is the end of the log line.
    const auto output = output_of(fails_with("имя\n[LOG] подделка\x1b[2J"), models::log_escaped("приём"));
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_NE(output.find("имя\\x0a[LOG] подделка\\x1b[2J\n"), std::string::npos) << output;
}

} // namespace

} // namespace models_detached_test
