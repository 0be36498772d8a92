/*
 * Hands request bodies out piece by piece or gathered whole, and keeps count of the memory that
 * buffered ones may take. A handler's source is either the one the request carries or a MemoryBody
 * over its buffered bytes, and read_whole drains either kind through the same read. Room is
 * counted in used_ under the mutex and travels as a Lease, whose end calls release. That wakes the
 * coroutines suspended in acquire, and each checks again for itself.
 */
#include "http/body.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.hpp"

namespace tessaly::http {

namespace asio = boost::asio;

// Whole bodies are gathered in reads of this size at the most.
constexpr std::size_t whole_read_size = 256 * 1024;

// Fallback built on read, at the cost of one copy. The copy fits in out because read gives at most
// max bytes, and an empty piece becomes 0, the end of the body.
asio::awaitable<std::expected<std::size_t, BodyBroken>> BodySource::read_into(char* out, std::size_t max) {
    auto piece = co_await read(max);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    std::memcpy(out, piece->data(), piece->size());
    co_return piece->size();
}

// Ten bytes read with max 4 come as 4, 4 and 2, then an empty piece. Nothing is copied, so the
// bytes must outlive this object.
asio::awaitable<std::expected<std::string_view, BodyBroken>> MemoryBody::read(std::size_t max) {
    const std::string_view piece = bytes_.substr(0, std::min(max, bytes_.size()));
    bytes_.remove_prefix(piece.size());
    co_return piece;
}

// A MemoryBody starts at the first byte on each call, whereas a carried source is shared and goes
// on where it was left.
std::shared_ptr<BodySource> body_source_of(const Request& request) {
    if (request.body_source) return request.body_source;
    return std::make_shared<MemoryBody>(request.body);
}

std::optional<std::uint64_t> declared_length(const Request& request) {
    if (!request.body_source) return request.body.size();
    return request.content_length;
}

asio::awaitable<std::expected<std::optional<std::string>, BodyBroken>> read_whole(BodySource& body,
                                                                                  std::size_t limit) {
    std::string whole;
    for (;;) {
        auto piece = co_await body.read(whole_read_size);
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (piece->empty()) break;
        // whole never grows past limit, so the subtraction cannot wrap. With limit 10 and 8 bytes
        // held, a piece of 2 still fits and one of 3 is refused.
        if (piece->size() > limit - whole.size()) co_return std::optional<std::string>();
        whole.append(*piece);
    }
    co_return std::optional<std::string>(std::move(whole));
}

// --- the budget ------------------------------------------------------------------------------------------

struct BodyBudget::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer; // touched only on its own executor
};

std::shared_ptr<BodyBudget> BodyBudget::process() {
    static const auto budget = std::make_shared<BodyBudget>(buffered_body_budget);
    return budget;
}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The room held so far goes back first; zeroing other.bytes_ then keeps its destructor
        // from giving back the same bytes twice.
        reset();
        budget_ = std::move(other.budget_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

void BodyBudget::Lease::reset() {
    if (budget_ && bytes_ > 0) budget_->release(bytes_);
    bytes_ = 0;
    budget_.reset();
}

// The bytes of both leases are already in used_, so only their ownership moves.
void BodyBudget::Lease::add(Lease&& more) {
    if (!budget_) budget_ = more.budget_;
    bytes_ += more.bytes_;
    more.bytes_ = 0;
    more.budget_.reset();
}

std::size_t BodyBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::optional<BodyBudget::Lease> BodyBudget::try_acquire(std::size_t bytes, bool small) {
    std::lock_guard lock(mutex_);
    // Small bodies may push used_ above the limit of the large ones, so that is tested before
    // subtracting. With 32 MiB, 4 of them reserved and 30 in use, a large body is refused while a
    // small one of 1 MiB fits.
    if (used_ > limit(small) || bytes > limit(small) - used_) return std::nullopt;
    used_ += bytes;
    return Lease(shared_from_this(), bytes);
}

void BodyBudget::release(std::size_t bytes) {
    std::list<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        used_ -= std::min(bytes, used_);
        // Taken out under the lock, woken after it is released. The cancel is posted because a
        // timer may be touched only on its own executor.
        woken.swap(waiters_);
    }
    // Every waiter tries again; the ones that still do not fit wait anew.
    for (auto& waiter : woken)
        asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

asio::awaitable<std::optional<BodyBudget::Lease>>
BodyBudget::acquire(std::size_t bytes, std::chrono::steady_clock::time_point deadline, bool small) {
    // More than the whole limit could never fit, so there is no point in waiting.
    if (bytes > limit(small)) co_return std::nullopt;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Room is tested before the deadline, so a waiter that wakes late still gets what has
            // become free.
            if (used_ <= limit(small) && bytes <= limit(small) - used_) {
                used_ += bytes;
                std::erase(waiters_, waiter);
                co_return Lease(shared_from_this(), bytes);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                std::erase(waiters_, waiter);
                co_return std::nullopt;
            }
            // release empties the list, so a woken waiter has to enter itself again, but only
            // once.
            if (std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end())
                waiters_.push_back(waiter);
            waiter->timer.expires_at(deadline);
        }
        // Reached with the mutex unlocked, as a suspended coroutine must not hold it. Expiry and
        // cancel both just lead to another round.
        co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

} // namespace tessaly::http
