// The node's log line on standard output, and what a log line may be handed to when no more of the state is
// at hand than that.
#pragma once

#include <string>
#include <string_view>

namespace tessaly::models {

// The console copy of a log message: control characters (C0 but tab, DEL, C1) written as \xNN, so that a
// peer's name cannot drive the terminal or forge log lines.
std::string escape_for_console(std::string_view message);

// Writes "[LOG] message" (escaped as above) to standard output and flushes it: the node's log line where no
// state is at hand. AppState::add_log writes the same line and keeps the message.
void write_console_log(std::string_view message);

// Takes a log line: AppState, which writes it as write_console_log does and keeps it for the page.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void add_log(std::string message) = 0;
};

} // namespace tessaly::models
