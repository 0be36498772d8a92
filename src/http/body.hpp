// Request bodies as they arrive. A streaming route's handler reads its body piece by piece from a BodySource:
// nothing more is taken from the connection until it asks, so a handler that stops reading holds the sender
// back. Routes that want the whole body get it buffered, within one budget shared by the whole process.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tessaly::http {

struct Request;

// Why a body could not be read to its end (the connection broke, the sender stalled, it was reset).
struct BodyBroken {
    std::string description;
};

class BodySource {
  public:
    virtual ~BodySource() = default;
    // The next bytes of the body, at most max (> 0) of them, waiting until some arrive; empty when the body
    // is complete. The view stays valid until the next call.
    virtual boost::asio::awaitable<std::expected<std::string_view, BodyBroken>> read(std::size_t max) = 0;
    // Like read, into out (room for max > 0 bytes): how many came, 0 when the body is complete. A source that
    // reads from a connection puts them there directly, which saves a copy of every byte.
    virtual boost::asio::awaitable<std::expected<std::size_t, BodyBroken>> read_into(char* out,
                                                                                     std::size_t max);
    // Every byte of the body has been handed out.
    virtual bool complete() const = 0;
};

// A body already held in memory (a buffered request, or a request built by a caller).
class MemoryBody final : public BodySource {
  public:
    explicit MemoryBody(std::string_view bytes) : bytes_(bytes) {}
    boost::asio::awaitable<std::expected<std::string_view, BodyBroken>> read(std::size_t max) override;
    bool complete() const override { return bytes_.empty(); }

  private:
    std::string_view bytes_;
};

// The body of a request for its handler: the server's source on a streaming route, else the buffered body.
// The length is the declared one (Content-Length), nullopt when the sender did not say (chunked).
std::shared_ptr<BodySource> body_source_of(const Request& request);
std::optional<std::uint64_t> declared_length(const Request& request);

// Reads what is left of a body into memory, refusing it once it would pass limit: nullopt then.
boost::asio::awaitable<std::expected<std::optional<std::string>, BodyBroken>> read_whole(BodySource& body,
                                                                                         std::size_t limit);

// 32 MiB for all buffered bodies of the process together. The bodies buffered are JSON documents (texts,
// peer and trust requests), a few KiB each, and files never come this way; a phone keeps its memory for the
// rest, and a crowd of connections posting large JSON cannot push it beyond this figure.
inline constexpr std::size_t buffered_body_budget = 32u << 20;
// Bodies of a declared length up to small_body_bytes (a text, a trust request) may use the last
// small_body_reserve of the budget, which larger or unknown-length bodies leave free: connections trickling
// large bodies cannot keep every short request out.
inline constexpr std::size_t small_body_bytes = 64u << 10;
inline constexpr std::size_t small_body_reserve = 4u << 20;

// Room for buffered bodies, shared across the workers. A body waits for room (its reading paused) until its
// deadline; waiters are woken on their own executors whenever room is given back.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
  public:
    explicit BodyBudget(std::size_t capacity, std::size_t reserve = small_body_reserve)
        : capacity_(capacity), reserve_(std::min(reserve, capacity)) {}
    static std::shared_ptr<BodyBudget> process(); // the process-wide one, of buffered_body_budget

    // The room handed out; gives it back when destroyed.
    class Lease {
      public:
        Lease() = default;
        Lease(std::shared_ptr<BodyBudget> budget, std::size_t bytes)
            : budget_(std::move(budget)), bytes_(bytes) {}
        Lease(Lease&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
            other.bytes_ = 0;
        }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { reset(); }
        void reset();
        void add(Lease&& more); // both from the same budget
        std::size_t bytes() const { return bytes_; }

      private:
        std::shared_ptr<BodyBudget> budget_;
        std::size_t bytes_ = 0;
    };

    // Room for bytes, waiting until deadline at the most; nullopt when it did not come in time (or never
    // can).
    // small: the room is for a whole body of at most small_body_bytes, which may use the reserve.
    boost::asio::awaitable<std::optional<Lease>>
    acquire(std::size_t bytes, std::chrono::steady_clock::time_point deadline, bool small = false);
    std::optional<Lease> try_acquire(std::size_t bytes, bool small = false);
    std::size_t capacity() const { return capacity_; }
    std::size_t in_use() const;

  private:
    struct Waiter;
    void release(std::size_t bytes);
    std::size_t limit(bool small) const { return small ? capacity_ : capacity_ - reserve_; }
    const std::size_t capacity_;
    const std::size_t reserve_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

} // namespace tessaly::http
