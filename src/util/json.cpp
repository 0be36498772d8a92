#include "util/json.hpp"

#include <vector>

#include "util/utf8.hpp"

namespace tessaly::util {

namespace {

using nlohmann::json;

std::string readable_error(std::string_view text);

// Builds the document like the library's own DOM reader, but stops at the first member that an object
// already holds (the library would otherwise keep the last one silently), and at the first value beyond
// the depth or count limits: a tree node takes some 50 bytes, so an unbounded tree of small values would
// take many times the body ("[[[[..." of 16 MiB took 1.8 GB).
class StrictBuilder {
  public:
    json root;
    std::string error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool value) { return put(json(value)); }
    bool number_integer(json::number_integer_t value) { return put(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
    bool string(json::string_t& value) { return put(json(std::move(value))); }
    bool binary(json::binary_t& value) { return put(json(json::binary_t(std::move(value)))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        Level& level = stack_.back();
        if (level.node->contains(name)) {
            error = "duplicate member \"" + name + "\" in the object at " + where() + "";
            return false;
        }
        level.key = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
        // what() starts with "[json.exception.parse_error.101] "; the rest names line and column
        std::string_view text = failure.what();
        if (text.starts_with('[')) {
            const auto end = text.find("] ");
            if (end != std::string_view::npos) text.remove_prefix(end + 2);
        }
        error = readable_error(text);
        return false;
    }

  private:
    struct Level {
        json* node;
        std::string key; // the member being read, for objects
    };
    std::vector<Level> stack_;

    std::size_t values_ = 0;

    bool counted() {
        if (++values_ <= max_json_values) return true;
        error = "more than " + std::to_string(max_json_values) + " values";
        return false;
    }

    json* place(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Level& level = stack_.back();
        if (level.node->is_array()) {
            level.node->push_back(std::move(value));
            return &level.node->back();
        }
        return &((*level.node)[level.key] = std::move(value));
    }
    bool put(json value) {
        if (!counted()) return false;
        place(std::move(value));
        return true;
    }
    bool open(json container) {
        if (!counted()) return false;
        if (stack_.size() >= max_json_depth) {
            error = "nesting deeper than " + std::to_string(max_json_depth) + " levels";
            return false;
        }
        stack_.push_back(Level{place(std::move(container)), {}});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    // A JSON pointer to the object being read ("" is the document itself).
    std::string where() const {
        std::string pointer;
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            const Level& level = stack_[i];
            pointer += '/';
            if (level.node->is_array())
                pointer += std::to_string(level.node->size() - 1);
            else
                pointer += level.key;
        }
        return pointer.empty() ? "the top level" : pointer;
    }
};

// The library quotes the token it stopped in, which may be most of a huge body or hold invalid UTF-8:
// keep its end (where the fault is) and make the text valid UTF-8 for a plain-text answer.
std::string readable_error(std::string_view text) {
    constexpr std::string_view quote_start = "last read: '";
    constexpr std::size_t kept_token_bytes = 40;
    std::string shortened;
    const auto start = text.find(quote_start);
    const auto end = text.rfind('\'');
    if (start != std::string_view::npos && end != std::string_view::npos &&
        end > start + quote_start.size()) {
        const auto token_begin = start + quote_start.size();
        std::string_view token = text.substr(token_begin, end - token_begin);
        shortened = std::string(text.substr(0, token_begin));
        if (token.size() > kept_token_bytes) {
            token = token.substr(token.size() - kept_token_bytes);
            shortened += "...";
        }
        shortened += token;
        shortened += text.substr(end);
    } else {
        shortened = std::string(text);
    }
    return utf8::make_valid(shortened);
}

} // namespace

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
    StrictBuilder builder;
    // strict: anything but white space after the value is an error
    const bool ok =
        json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return std::move(builder.root);
}

std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace tessaly::util
