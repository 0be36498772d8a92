// The transfer benchmark's emulated link: a TCP relay that delays and paces what it carries, since this
// machine's kernel has no netem.
//
//   relay relay PORT TARGET_IP TARGET_PORT DELAY_MS RATE_MBIT
//        accepts connections on 127.0.0.1 and every address of its namespace at PORT and joins each to
//        TARGET_IP:TARGET_PORT; each direction hands a byte on DELAY_MS after it was read, at most RATE_MBIT
//        megabits per second, holding at most window_bytes (the link's own buffer: beyond it the sender
//        waits, as on a real link). Its connections to the target carry the firewall mark 1, so that a rule
//        that sends a namespace's connections to the relay can leave the relay's own alone.
//   relay sink IP PORT            accepts connections and reads each to its end, then closes it
//   relay source IP PORT BYTES    sends BYTES to IP:PORT, half-closes and waits for the other side to
//                                 close; prints "bytes=N seconds=S" (connect to close)
//
// The relay prints "ready" once it listens. Built by bench/transfer.py with g++, not by the project's build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_piece = 16 * 1024;
// What one direction holds: the bytes on the wire (rate x delay, 100 KB at 400 Mbit/s and 2 ms) and a
// bottleneck queue of about as much again.
constexpr std::size_t window_bytes = 256 * 1024;
constexpr int relay_mark = 1;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

sockaddr_in address_of(const char* ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", ip);
        std::exit(2);
    }
    return address;
}

int listen_on(const char* ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = address_of(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd, 64) != 0) fail("listen");
    return fd;
}

int connect_to(const char* ip, int port, bool marked) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    if (marked && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &relay_mark, sizeof relay_mark) != 0) fail("SO_MARK");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address = address_of(ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One direction of a relayed connection: a reader that stamps what it reads, and a writer that hands each
// piece on once its delay has passed, no faster than the rate.
class Direction {
  public:
    Direction(int from, int to, std::chrono::microseconds delay, double bytes_per_second)
        : from_(from), to_(to), delay_(delay), bytes_per_second_(bytes_per_second) {}

    void read_loop() {
        std::vector<char> buffer(read_piece);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [&] { return held_ + read_piece <= window_bytes || broken_; });
                if (broken_) break;
            }
            const ssize_t n = ::read(from_, buffer.data(), buffer.size());
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                ended_ = true;
                ready_.notify_all();
                break;
            }
            pieces_.push_back(
                Piece{Clock::now() + delay_, std::string(buffer.data(), static_cast<size_t>(n))});
            held_ += static_cast<std::size_t>(n);
            ready_.notify_all();
        }
    }

    void write_loop() {
        auto free_at = Clock::now(); // when the link has sent what it was given
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !pieces_.empty() || ended_; });
                if (pieces_.empty()) break;
                piece = std::move(pieces_.front());
                pieces_.pop_front();
            }
            std::this_thread::sleep_until(std::max(piece.due, free_at));
            const auto sending = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(piece.bytes.size()) / bytes_per_second_));
            free_at = std::max(piece.due, free_at) + sending;
            std::size_t sent = 0;
            bool failed = false;
            while (sent < piece.bytes.size()) {
                const ssize_t n =
                    ::send(to_, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    failed = true;
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            std::lock_guard lock(mutex_);
            held_ -= piece.bytes.size();
            room_.notify_all();
            if (failed) {
                broken_ = true;
                break;
            }
        }
        // the end (or the break) goes on to the other side after the bytes before it
        ::shutdown(to_, SHUT_WR);
        ::shutdown(from_, SHUT_RD);
        std::lock_guard lock(mutex_);
        broken_ = true;
        room_.notify_all();
    }

  private:
    struct Piece {
        Clock::time_point due;
        std::string bytes;
    };
    int from_;
    int to_;
    std::chrono::microseconds delay_;
    double bytes_per_second_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Piece> pieces_;
    std::size_t held_ = 0;
    bool ended_ = false;
    bool broken_ = false;
};

void relay_connection(int client, const char* target_ip, int target_port, std::chrono::microseconds delay,
                      double bytes_per_second) {
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int target = connect_to(target_ip, target_port, true);
    if (target < 0) {
        ::close(client);
        return;
    }
    Direction out(client, target, delay, bytes_per_second);
    Direction back(target, client, delay, bytes_per_second);
    std::thread threads[] = {std::thread([&] { out.read_loop(); }), std::thread([&] { out.write_loop(); }),
                             std::thread([&] { back.read_loop(); }), std::thread([&] { back.write_loop(); })};
    for (auto& thread : threads)
        thread.join();
    ::close(client);
    ::close(target);
}

int relay(int port, const char* target_ip, int target_port, double delay_ms, double rate_mbit) {
    const int listener = listen_on("0.0.0.0", port);
    const auto delay = std::chrono::microseconds(static_cast<long>(delay_ms * 1000));
    const double bytes_per_second = rate_mbit * 1e6 / 8;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        std::thread(relay_connection, client, target_ip, target_port, delay, bytes_per_second).detach();
    }
}

int sink(const char* ip, int port) {
    const int listener = listen_on(ip, port);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        std::thread([client] {
            std::vector<char> buffer(256 * 1024);
            while (::read(client, buffer.data(), buffer.size()) > 0) {
            }
            ::close(client);
        }).detach();
    }
}

int source(const char* ip, int port, long long bytes) {
    const auto started = Clock::now();
    const int fd = connect_to(ip, port, false);
    if (fd < 0) fail("connect");
    std::vector<char> buffer(256 * 1024, 'x');
    long long sent = 0;
    while (sent < bytes) {
        const auto want = static_cast<std::size_t>(std::min<long long>(bytes - sent, buffer.size()));
        const ssize_t n = ::send(fd, buffer.data(), want, MSG_NOSIGNAL);
        if (n <= 0) fail("send");
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(fd);
    std::printf("bytes=%lld seconds=%.6f\n", sent, seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "relay" && argc == 7)
        return relay(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atof(argv[5]), std::atof(argv[6]));
    if (mode == "sink" && argc == 4) return sink(argv[2], std::atoi(argv[3]));
    if (mode == "source" && argc == 5) return source(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
    std::fprintf(stderr,
                 "usage: relay relay PORT TARGET_IP TARGET_PORT DELAY_MS RATE_MBIT | relay sink IP PORT | "
                 "relay source IP PORT BYTES\n");
    return 2;
}
