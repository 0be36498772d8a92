// A JSON text writer for documents built often and large (the state snapshot): values are appended straight
// to one string, with no tree in between. Its text is byte for byte what util::dump_json makes of the
// same values: compact, non-ASCII left as UTF-8, control characters escaped the same way, and every maximal
// invalid UTF-8 subpart replaced by U+FFFD. The caller writes object members in the order it wants them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly::models {

class JsonWriter {
  public:
    explicit JsonWriter(std::size_t expected_size = 0) { text_.reserve(expected_size); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The member's name; the next value written is its value.
    void key(std::string_view name);

    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(std::uint64_t number);
    void value(bool flag);
    void null();

    // A member with a plain value: key(name), then value(v).
    template <class T> void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

    std::string take() && { return std::move(text_); }
    const std::string& text() const { return text_; }

  private:
    void open(char bracket);
    void close(char bracket);
    void separate(); // the comma before a second or later element or member
    void quoted(std::string_view text);

    std::string text_;
    bool first_ = true;      // nothing written yet in the innermost object or array
    bool after_key_ = false; // a key was written and waits for its value
};

} // namespace tessaly::models
