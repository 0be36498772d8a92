/*
 * Reads and replaces whole files through raw POSIX descriptors, turning errno into text for the
 * caller. A replacement is built under a temporary name beside the target, then takes the target's
 * place by rename. Contents are synced and the descriptor closed before that rename, so the final
 * name does not come to point at bytes that never reached the disk.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

namespace tessaly::util {
namespace {

// Another writer's temporary file of the same name is taken for a collision this many times at most.
constexpr int temp_name_attempts = 16;
constexpr std::size_t read_piece_bytes = 8192;

std::string os_error(int code) {
    return std::system_category().message(code);
}

std::string folder_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

} // namespace

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view text,
                                                       mode_t mode) {
    std::random_device random;
    std::string temp_path;
    int fd = -1;
    for (int attempt = 0; attempt < temp_name_attempts && fd < 0; ++attempt) {
        // The process id and a random number keep writers apart. O_EXCL makes an existing name
        // fail with EEXIST, which draws another number; any other error ends the attempt at once.
        temp_path = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(random());
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    if (fd < 0) return std::unexpected(os_error(EEXIST));
    int code = 0;
    // The umask may take bits away from mode at open, so fchmod sets it exactly. The chain stops
    // at the first step that fails, leaving errno as that step set it.
    if (::fchmod(fd, mode) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) code = errno;
    // Closing happens even after a failure, so the descriptor is not leaked, but an earlier code
    // wins over the one from close.
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code == 0 && std::rename(temp_path.c_str(), path.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(temp_path.c_str());
        return std::unexpected(os_error(code));
    }
    // The rename itself made durable; the file is complete either way.
    const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> read_file_if_any(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(os_error(errno));
    }
    std::string text;
    std::array<char, read_piece_bytes> piece{};
    while (true) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int code = errno;
            ::close(fd);
            return std::unexpected(os_error(code));
        }
        if (n == 0) break;
        text.append(piece.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

} // namespace tessaly::util
