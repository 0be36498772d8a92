/*
 * Reads bodies piece by piece or whole, and rations the memory that buffered bodies may take. A
 * budget counts bytes in total, per account and per address under one mutex, and hands them out as
 * leases that return them when reset or destroyed. A request that does not fit parks itself in the
 * waiter list; each release empties that list and wakes everyone on it, and each woken waiter
 * checks again from the start.
 */
#include "http/body.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/awaitable.hpp"

namespace tessaly::http {

namespace asio = boost::asio;

// Whole bodies are gathered in reads of this size at the most.
constexpr std::size_t whole_read_size = 256 * 1024;

// The fallback for sources without a direct path: it copies the piece at once, while the view from
// read is still valid.
asio::awaitable<std::expected<std::size_t, BodyBroken>> BodySource::read_into(char* out, std::size_t max) {
    auto piece = co_await read(max);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    std::memcpy(out, piece->data(), piece->size());
    co_return piece->size();
}

asio::awaitable<std::expected<std::string_view, BodyBroken>> MemoryBody::read(std::size_t max) {
    const std::string_view piece = bytes_.substr(0, std::min(max, bytes_.size()));
    bytes_.remove_prefix(piece.size());
    co_return piece;
}

asio::awaitable<std::expected<std::optional<std::string>, BodyBroken>> read_whole(BodySource& body,
                                                                                  std::size_t limit) {
    std::string whole;
    for (;;) {
        auto piece = co_await body.read(whole_read_size);
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (piece->empty()) break;
        // The text gathered so far never exceeds limit, so the subtraction cannot wrap. With a
        // limit of 10 and 8 bytes held, a piece of 2 is accepted and a piece of 3 ends in nullopt.
        if (piece->size() > limit - whole.size()) co_return std::optional<std::string>();
        whole.append(*piece);
    }
    co_return std::optional<std::string>(std::move(whole));
}

// --- the budget ------------------------------------------------------------------------------------------

struct BodyBudget::Waiter {
    Waiter(const asio::any_io_executor& executor, BodyClaimant claimant) : timer(executor), body(claimant) {}
    asio::steady_timer timer; // touched only on its own executor
    const BodyClaimant body;
    bool give_up = false; // under the budget's mutex
};

std::uint64_t BodyBudget::body_ticket() {
    std::lock_guard lock(mutex_);
    return ++tickets_;
}

std::shared_ptr<BodyBudget> BodyBudget::process() {
    static const auto budget = std::make_shared<BodyBudget>(buffered_body_budget);
    return budget;
}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The room held so far goes back first, otherwise overwriting the fields would leave it
        // counted as used for good.
        reset();
        budget_ = std::move(other.budget_);
        account_ = std::move(other.account_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

void BodyBudget::Lease::reset() {
    if (budget_ && bytes_ > 0) budget_->release(bytes_, account_);
    bytes_ = 0;
    budget_.reset();
    account_.reset();
}

// Emptying the other lease leaves one owner for the joined bytes, so they are released once. An
// empty lease takes over the budget and account of the one added.
void BodyBudget::Lease::add(Lease&& more) {
    if (!budget_) {
        budget_ = more.budget_;
        account_ = more.account_;
    }
    bytes_ += more.bytes_;
    more.bytes_ = 0;
    more.budget_.reset();
    more.account_.reset();
}

std::size_t BodyBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t BodyBudget::held_by_address(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
}

// Looks only at fixed limits, not at current use. With the default 32 MiB budget that means 28 MiB
// for a body that is not small, 32 MiB for a small one, and 16 MiB for either with an account.
bool BodyBudget::can_ever_hold(std::size_t bytes, bool small, bool with_account) const {
    if (bytes > limit(small)) return false;
    return !with_account || (bytes <= connection_share_ && bytes <= address_share_);
}

bool BodyBudget::fits(std::size_t bytes, bool small, const Account* account) const {
    // Small bodies can push used_ past the limit for the others, for example 30 MiB used against
    // 28, so that is tested before subtracting. Comparing with the remainder also avoids an
    // overflowing sum.
    if (used_ > limit(small) || bytes > limit(small) - used_) return false;
    if (account == nullptr) return true;
    if (account->held > connection_share_ || bytes > connection_share_ - account->held) return false;
    const auto it = per_address_.find(account->address);
    const std::size_t by_address = it == per_address_.end() ? 0 : it->second;
    return by_address <= address_share_ && bytes <= address_share_ - by_address;
}

void BodyBudget::take(std::size_t bytes, Account* account) {
    used_ += bytes;
    // Returning on zero bytes keeps operator[] from creating an address entry that no release
    // would remove.
    if (account == nullptr || bytes == 0) return;
    account->held += bytes;
    per_address_[account->address] += bytes;
}

std::optional<BodyBudget::Lease> BodyBudget::try_acquire(std::size_t bytes, bool small,
                                                         std::shared_ptr<Account> account) {
    std::lock_guard lock(mutex_);
    if (!fits(bytes, small, account.get())) return std::nullopt;
    take(bytes, account.get());
    return Lease(shared_from_this(), std::move(account), bytes);
}

void BodyBudget::release(std::size_t bytes, const std::shared_ptr<Account>& account) {
    std::list<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        used_ -= std::min(bytes, used_);
        if (account) {
            account->held -= std::min(bytes, account->held);
            const auto it = per_address_.find(account->address);
            if (it != per_address_.end()) {
                it->second -= std::min(bytes, it->second);
                // Addresses that hold nothing are dropped, so the map does not grow with every
                // address ever seen.
                if (it->second == 0) per_address_.erase(it);
            }
        }
        // The list is taken under the lock but the wake-ups are posted after it, to each waiter's
        // executor, because a timer may only be touched there.
        woken.swap(waiters_);
    }
    // Every waiter tries again; the ones that still do not fit wait anew.
    for (auto& waiter : woken)
        asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

// Each round decides under the lock whether to give up, take the room or wait, and suspends only
// after the lock is released. Every exit removes the waiter from the list.
asio::awaitable<std::optional<BodyBudget::Lease>>
BodyBudget::acquire(std::size_t bytes, std::chrono::steady_clock::time_point deadline, bool small,
                    std::shared_ptr<Account> account, BodyClaimant body) {
    if (!can_ever_hold(bytes, small, account != nullptr)) co_return std::nullopt;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, body);
    for (;;) {
        std::shared_ptr<Waiter> loser;
        {
            std::lock_guard lock(mutex_);
            // Tested before the room, so a body told to make way does so even if its bytes would
            // fit by now.
            if (waiter->give_up) {
                std::erase(waiters_, waiter);
                co_return std::nullopt;
            }
            if (fits(bytes, small, account.get())) {
                take(bytes, account.get());
                std::erase(waiters_, waiter);
                co_return Lease(shared_from_this(), std::move(account), bytes);
            }
            // Tested after the room, so even a deadline already past allows one attempt.
            if (std::chrono::steady_clock::now() >= deadline) {
                std::erase(waiters_, waiter);
                co_return std::nullopt;
            }
            // A release has taken the waiter off the list, but a timer that ended for another
            // reason leaves it there, so it is added only when absent.
            if (std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end())
                waiters_.push_back(waiter);
            // A body that holds nothing cannot keep others waiting, so it neither starts this
            // check nor counts in it.
            if (body.held > 0) {
                // two half-read bodies waiting for room: the younger makes way for the older
                std::shared_ptr<Waiter> youngest;
                std::size_t holding = 0;
                for (const auto& other : waiters_) {
                    if (other->body.held == 0 || other->give_up) continue;
                    ++holding;
                    if (!youngest || other->body.ticket > youngest->body.ticket) youngest = other;
                }
                // If bodies with tickets 5 and 9 both hold room and wait, 9 gives up, whichever of
                // them runs this check. One already told to give up is skipped, so it is not
                // counted twice.
                if (holding >= 2) {
                    youngest->give_up = true;
                    if (youngest == waiter) {
                        std::erase(waiters_, waiter);
                        co_return std::nullopt;
                    }
                    loser = youngest;
                }
            }
            // Set before the wait begins: changing the expiry cancels waits already pending on the
            // timer.
            waiter->timer.expires_at(deadline);
        }
        if (loser) asio::post(loser->timer.get_executor(), [loser] { loser->timer.cancel(); });
        // The result is ignored because expiry and cancellation both lead back to the checks
        // above, which decide from the shared state.
        co_await waiter->timer.async_wait(util::use_tuple);
    }
}

} // namespace tessaly::http
