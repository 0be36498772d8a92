#include "models/detached.hpp"

#include <string>

#include "models/console_log.hpp"

namespace tessaly::models {
namespace {

constexpr const char* escaped_log = "Фоновая задача '";
constexpr const char* unknown_exception = "неизвестное исключение";

// The source file from the project's root ("src/ui/scan.cpp"), not the build machine's whole path.
std::string_view short_file_name(std::string_view path) {
    // Roots are tried in this order, each at its last occurrence: "/home/a/src/ui/scan.cpp" gives
    // "src/ui/scan.cpp", while a relative "src/ui/scan.cpp" has no leading slash to match and
    // falls through to "scan.cpp".
    for (const std::string_view root : {"/src/", "/tests/", "/fuzz/"})
        if (const auto at = path.rfind(root); at != std::string_view::npos) return path.substr(at + 1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Needs a non-null pointer, since rethrowing a null one is undefined; the caller checks. The text
// is copied out while the exception is still alive.
std::string what_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return unknown_exception;
    }
}

} // namespace

std::string escaped_exception_message(std::string_view place, const std::source_location& where,
                                      const std::exception_ptr& failure) {
    std::string message = escaped_log;
    message += place;
    message += "' (";
    message += short_file_name(where.file_name());
    message += ':';
    message += std::to_string(where.line());
    message += ") прервана исключением: ";
    message += failure ? what_of(failure) : std::string(unknown_exception);
    return message;
}

void LogEscaped::log(const std::exception_ptr& failure) const {
    auto message = escaped_exception_message(place_, where_, failure);
    // The lock holds the state for the whole call; it is also empty when no state was given.
    if (auto state = state_.lock())
        state->add_log(std::move(message));
    else
        write_console_log(message);
}

} // namespace tessaly::models
