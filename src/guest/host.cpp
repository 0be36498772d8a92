/*
 * Starts and ends the node's one guest session together with the TCP listener that serves it.
 * Opening and closing are asked for from outside, while a coroutine started with each listener
 * ends the session when its lifetime is over. These paths change the descriptor, the generation
 * and the folder name under one mutex, and leave file removal and logging until it is released.
 * The generation rises when a listener starts or stops, which tells an old expiry watch that its
 * listener is gone.
 */
#include "guest/host.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/accept.hpp"
#include "models/clock.hpp"
#include "models/detached.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace tessaly::guest {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* port_failure = "Не удалось открыть порт гостевого доступа {}: {}";
constexpr const char* address_failure = "Некорректный адрес для гостевого доступа: {}";
constexpr const char* no_random = "Нет случайных байт для ключа гостевого доступа";
// The token is the session's secret: the log names the port, never the address with it.
constexpr const char* opened_log = "Гостевой доступ открыт на порту {} (на {} минут, без шифрования)";
constexpr const char* closed_log = "Гостевой доступ закрыт";
constexpr const char* expired_log = "Гостевой доступ закрыт: прошло {} минут";

} // namespace

Host::Host(std::shared_ptr<models::AppState> state, http::Workers& workers, std::string address,
           std::uint16_t port, RouterFactory routes)
    : state_(std::move(state)), workers_(workers), address_(std::move(address)), port_(port),
      routes_(std::move(routes)) {
    // what a session of an earlier run left (it ended with the node)
    std::error_code ignored;
    // Session numbers start again at 1 in each run, so a leftover folder "1" would otherwise
    // become the new first session's. A failure here does not stop the node from starting.
    std::filesystem::remove_all(owner_files_root, ignored);
}

std::string Host::owner_folder() {
    std::lock_guard lock(mutex_);
    return folder_;
}

// Leaves folder_ empty, so only one caller gets a given folder to remove; the next one gets "".
std::string Host::take_folder() {
    return std::exchange(folder_, std::string());
}

// Returns before the files are gone. The task copies the name, since the caller's string may no
// longer exist when the pool runs it.
void Host::remove_folder(const std::string& folder) {
    if (folder.empty()) return;
    // file work, off the caller's thread
    asio::post(util::blocking_pool(), [folder] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
}

std::expected<void, std::string> Host::open() {
    std::string ended;
    auto opened = open_locked(ended);
    // Done before the result is looked at, because an open that fails may already have ended an
    // older session.
    remove_folder(ended);
    // the log is written after the lock: it is output
    if (opened && *opened) state_->add_log(util::fill(opened_log, port_, session_lifetime_secs / 60));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return {};
}

std::expected<bool, std::string> Host::open_locked(std::string& ended) {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = models::unix_now();
    // Both tests are needed: a session past its lifetime can still have a listener until the watch
    // next looks, and it must then be replaced, not kept.
    if (listening_ >= 0 && session_.is_open(now)) return false;
    stop_listening();
    ended = take_folder();

    boost::system::error_code parse_error;
    const auto ip = asio::ip::make_address(address_, parse_error);
    if (parse_error) return std::unexpected(util::fill(address_failure, address_));
    // Follows the address check, so a bad address starts no session, and precedes the listener,
    // because the routes are built with the token. A failed bind therefore has to close the
    // session again.
    auto token = session_.open(now);
    if (!token) return std::unexpected(std::string(no_random));

    auto& context = workers_.next();
    auto acceptor = http::listen_on(context, tcp::endpoint(ip, port_));
    if (!acceptor) {
        session_.close();
        return std::unexpected(util::fill(port_failure, port_, acceptor.error()));
    }
    // Shutting this duplicate down ends the listener's accepts at once and from any thread; holding it keeps
    // the descriptor from being reused while that may still happen.
    listening_ = ::dup(acceptor->native_handle());
    // The first open gives 1, closing makes it 2 and the next open 3, so a watch that still holds
    // 1 sees the difference and ends.
    const std::uint64_t generation = ++generation_;
    folder_ = std::string(owner_files_root) + "/" + std::to_string(++sessions_);

    http::ServerLimits limits;
    limits.max_connections = max_guest_connections;
    limits.head_size_limit = max_guest_head_bytes;
    limits.head_timeout = guest_head_timeout;
    limits.idle_timeout = guest_idle_timeout;
    // shared_from_this() requires the Host to be owned by a shared_ptr already when open() is
    // called.
    asio::co_spawn(context,
                   http::serve_plain(std::move(*acceptor), routes_(shared_from_this(), *token), workers_,
                                     std::move(limits)),
                   models::log_escaped("сервер гостевого доступа", state_));
    watch_expiry(generation);
    return true;
}

void Host::close() {
    bool was_open = false;
    std::string ended;
    {
        std::lock_guard lock(mutex_);
        // Read before stop_listening() resets the descriptor, so that closing with no listener
        // running writes no log line.
        was_open = listening_ >= 0;
        session_.close();
        stop_listening();
        ended = take_folder();
    }
    remove_folder(ended);
    if (was_open) state_->add_log(closed_log);
}

// With no listener it leaves the generation alone. Shutdown must come before close: it acts on the
// socket shared with the acceptor, while close only gives up this duplicate.
void Host::stop_listening() {
    if (listening_ < 0) return;
    ::shutdown(listening_, SHUT_RDWR);
    ::close(listening_);
    listening_ = -1;
    ++generation_;
}

std::string Host::address() const {
    const auto token = session_.token();
    if (!token || !session_.is_open(models::unix_now())) return {};
    const bool v6 = address_.find(':') != std::string::npos;
    return util::fill("http://{}:{}{}{}/", v6 ? "[" + address_ + "]" : address_, port_, path_prefix, *token);
}

void Host::watch_expiry(std::uint64_t generation) {
    // The values are parameters and not captures because the lambda object dies when watch_expiry
    // returns, while the coroutine keeps copies of its parameters.
    auto watch = [](std::weak_ptr<Host> weak, std::uint64_t generation) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(expiry_check_period);
            co_await timer.async_wait(util::use_tuple);
            // Locked anew after each wait, so a sleeping watch does not keep the Host alive.
            const auto host = weak.lock();
            if (!host) co_return;
            std::string ended;
            {
                std::lock_guard lock(host->mutex_);
                // Checked under the lock: without it, an old watch could go on and close a session
                // opened later.
                if (host->generation_ != generation) co_return;
                if (!host->session_.expired(models::unix_now())) continue;
                host->session_.close();
                host->stop_listening();
                ended = host->take_folder();
            }
            remove_folder(ended);
            host->state_->add_log(util::fill(expired_log, session_lifetime_secs / 60));
            co_return;
        }
    };
    asio::co_spawn(workers_.first(), watch(weak_from_this(), generation),
                   models::log_escaped("срок гостевого доступа", state_));
}

} // namespace tessaly::guest
