// The completion of a coroutine that nobody waits for: co_spawn(executor, task(), log_escaped("scan",
// state)). Asio's `detached` drops an exception that escapes such a coroutine without a word; this one writes
// it to the node's log with the place it came from, and the task's end is then at least visible.
#pragma once

#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace tessaly::models {

class LogSink; // console_log.hpp: AppState is one

// "Фоновая задача 'scan' (src/ui/scan.cpp:139) прервана исключением: what()": the log line of an exception
// that escaped the task `place` started at `where`.
std::string escaped_exception_message(std::string_view place, const std::source_location& where,
                                      const std::exception_ptr& failure);

class LogEscaped {
  public:
    // Logs to standard output only: for tasks that have no node state at hand (the HTTP layer).
    explicit LogEscaped(const char* place, std::source_location where = std::source_location::current())
        : place_(place), where_(where) {}
    // Logs through the state (standard output and the page's log) while the state lives; it is not kept
    // alive by this.
    LogEscaped(const char* place, std::weak_ptr<LogSink> state,
               std::source_location where = std::source_location::current())
        : place_(place), where_(where), state_(std::move(state)) {}

    void operator()(std::exception_ptr failure) const {
        if (failure) log(failure);
    }
    // A task with a result: the result is not wanted.
    template <class Result> void operator()(std::exception_ptr failure, Result&&) const { (*this)(failure); }

    // Writes the line for `failure` (not null).
    void log(const std::exception_ptr& failure) const;

  private:
    const char* place_;
    std::source_location where_;
    std::weak_ptr<LogSink> state_;
};

inline LogEscaped log_escaped(const char* place,
                              std::source_location where = std::source_location::current()) {
    return LogEscaped(place, where);
}

inline LogEscaped log_escaped(const char* place, std::weak_ptr<LogSink> state,
                              std::source_location where = std::source_location::current()) {
    return LogEscaped(place, std::move(state), where);
}

} // namespace tessaly::models
