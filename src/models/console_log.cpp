#include "models/console_log.hpp"

#include <cstdio>

#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace tessaly::models {
namespace {

constexpr std::string_view console_prefix = "[LOG] ";

bool is_console_control(char32_t cp) {
    return (cp < 0x20 && cp != '\t') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

void append_hex_escape(std::string& out, unsigned value) {
    const char byte = static_cast<char>(value);
    out += "\\x";
    out += util::to_hex(std::string_view(&byte, 1));
}

} // namespace

std::string escape_for_console(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t pos = 0; pos < message.size();) {
        const util::utf8::Step step = util::utf8::next(message, pos);
        if (step.code_point == util::utf8::invalid) {
            // a stray byte such as 0x9B is a control sequence introducer to some terminals
            for (std::size_t i = 0; i < step.length; ++i)
                append_hex_escape(out, static_cast<unsigned char>(message[pos + i]));
        } else if (is_console_control(step.code_point)) {
            append_hex_escape(out, static_cast<unsigned>(step.code_point));
        } else {
            out.append(message.substr(pos, step.length));
        }
        pos += step.length;
    }
    return out;
}

void write_console_log(std::string_view message) {
    // One write per line, flushed at once: whoever reads the node's output sees every line as it happens.
    std::string console;
    console.reserve(console_prefix.size() + message.size() + 1);
    console += console_prefix;
    console += escape_for_console(message);
    console += '\n';
    std::fwrite(console.data(), 1, console.size(), stdout);
    std::fflush(stdout);
}

} // namespace tessaly::models
