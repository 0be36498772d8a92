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
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace tessaly::http {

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

// Of the budget, one remote address may hold at most half, on one connection or many, so that one stranger
// cannot take all of it; a whole document of half the budget (16 MiB) still reaches the JSON reader, whose
// own bounds refuse it.
inline constexpr std::size_t budget_connection_divisor = 2;
inline constexpr std::size_t budget_address_divisor = 2;

// Room for buffered bodies, shared across the workers. Room is taken as the bytes arrive, never for a
// length only promised. A body waits for room (its reading paused) until its deadline; waiters are woken on
// their own executors whenever room is given back.
// The most that one connection and one address may hold of a budget; 0: the default share of its capacity.
struct BudgetShares {
    std::size_t connection = 0;
    std::size_t address = 0;
};

// Which body asks the budget for room (its ticket: older bodies have lower numbers) and what it holds.
struct BodyClaimant {
    std::uint64_t ticket = 0;
    std::size_t held = 0;
};

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
  public:
    explicit BodyBudget(std::size_t capacity, std::size_t reserve = small_body_reserve,
                        BudgetShares shares = BudgetShares{})
        : capacity_(capacity), reserve_(std::min(reserve, capacity)),
          connection_share_(shares.connection ? shares.connection : capacity / budget_connection_divisor),
          address_share_(shares.address ? shares.address : capacity / budget_address_divisor) {}
    static std::shared_ptr<BodyBudget> process(); // the process-wide one, of buffered_body_budget

    // What one connection holds, named by its remote address; made once per connection. Its count is
    // kept under the budget's lock.
    struct Account {
        explicit Account(std::string remote_address) : address(std::move(remote_address)) {}
        const std::string address;
        std::size_t held = 0;
    };

    // The room handed out; gives it back when destroyed.
    class Lease {
      public:
        Lease() = default;
        Lease(std::shared_ptr<BodyBudget> budget, std::shared_ptr<Account> account, std::size_t bytes)
            : budget_(std::move(budget)), account_(std::move(account)), bytes_(bytes) {}
        Lease(Lease&& other) noexcept
            : budget_(std::move(other.budget_)), account_(std::move(other.account_)), bytes_(other.bytes_) {
            other.bytes_ = 0;
        }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { reset(); }
        void reset();
        void add(Lease&& more); // both from the same budget and account
        std::size_t bytes() const { return bytes_; }

      private:
        std::shared_ptr<BodyBudget> budget_;
        std::shared_ptr<Account> account_;
        std::size_t bytes_ = 0;
    };

    // Room for bytes, waiting until deadline at the most; nullopt when it did not come in time (or never
    // can).
    // small: the room is for a whole body of at most small_body_bytes, which may use the reserve.
    // account: the connection's, whose shares bound it too (none: only the capacity does).
    // body: which body asks (from body_ticket(), older bodies have lower numbers) and what it holds already.
    // Bodies that hold room and wait for more can block each other for good; when two do, the younger one
    // gets nullopt at once and gives its room back.
    boost::asio::awaitable<std::optional<Lease>>
    acquire(std::size_t bytes, std::chrono::steady_clock::time_point deadline, bool small = false,
            std::shared_ptr<Account> account = nullptr, BodyClaimant body = BodyClaimant{});
    std::uint64_t body_ticket();
    std::optional<Lease> try_acquire(std::size_t bytes, bool small = false,
                                     std::shared_ptr<Account> account = nullptr);
    // A body of this many bytes can be held at all, by a connection with an account or without.
    bool can_ever_hold(std::size_t bytes, bool small, bool with_account) const;
    std::size_t capacity() const { return capacity_; }
    std::size_t in_use() const;
    std::size_t held_by_address(const std::string& address) const;

  private:
    struct Waiter;
    void release(std::size_t bytes, const std::shared_ptr<Account>& account);
    std::size_t limit(bool small) const { return small ? capacity_ : capacity_ - reserve_; }
    bool fits(std::size_t bytes, bool small, const Account* account) const; // under mutex_
    void take(std::size_t bytes, Account* account);                         // under mutex_
    const std::size_t capacity_;
    const std::size_t reserve_;
    const std::size_t connection_share_;
    const std::size_t address_share_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::uint64_t tickets_ = 0;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

} // namespace tessaly::http
