#include "http/held_bytes.hpp"

#include <algorithm>
#include <utility>

namespace tessaly::http {

std::shared_ptr<HeldBytes> HeldBytes::http2() {
    static const auto held = std::make_shared<HeldBytes>(http2_held_total, http2_held_per_address);
    return held;
}

HeldBytes::Hold::Hold(std::shared_ptr<HeldBytes> owner, std::string address, bool window)
    : owner_(std::move(owner)), address_(std::move(address)), window_(window && owner_) {
    if (window_) {
        std::lock_guard lock(owner_->mutex_);
        ++owner_->window_holders_;
    }
}

HeldBytes::Hold::Hold(Hold&& other) noexcept
    : owner_(std::move(other.owner_)), address_(std::move(other.address_)),
      bytes_(std::exchange(other.bytes_, 0)), window_(std::exchange(other.window_, false)) {}

HeldBytes::Hold& HeldBytes::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        leave();
        owner_ = std::move(other.owner_);
        address_ = std::move(other.address_);
        bytes_ = std::exchange(other.bytes_, 0);
        window_ = std::exchange(other.window_, false);
    }
    return *this;
}

HeldBytes::Hold::~Hold() {
    leave();
}

void HeldBytes::Hold::leave() {
    reset();
    if (window_ && owner_) {
        std::lock_guard lock(owner_->mutex_);
        --owner_->window_holders_;
    }
    window_ = false;
}

void HeldBytes::Hold::give_back(std::size_t n) {
    n = std::min(n, bytes_);
    if (!owner_ || n == 0) return;
    owner_->give_back(address_, n);
    bytes_ -= n;
}

std::size_t HeldBytes::Hold::take_up_to(std::size_t want, bool spare) {
    if (!owner_) return 0;
    const std::size_t got = owner_->take(address_, want, false, spare);
    bytes_ += got;
    return got;
}

bool HeldBytes::Hold::take(std::size_t n) {
    if (!owner_) return false;
    if (owner_->take(address_, n, true, false) != n) return false;
    bytes_ += n;
    return true;
}

void HeldBytes::Hold::reset() {
    if (owner_ && bytes_ > 0) owner_->give_back(address_, bytes_);
    bytes_ = 0;
}

std::size_t HeldBytes::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t HeldBytes::held_by(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto it = per_address_used_.find(address);
    return it == per_address_used_.end() ? 0 : it->second;
}

std::size_t HeldBytes::window_target(std::size_t want) const {
    std::lock_guard lock(mutex_);
    const std::size_t capacity = windows_capacity();
    if (capacity - std::min(used_, capacity) >= want) return want;
    return std::min(want, capacity / std::max<std::size_t>(window_holders_, 1));
}

std::size_t HeldBytes::take(const std::string& address, std::size_t want, bool all_or_nothing, bool spare) {
    std::lock_guard lock(mutex_);
    const auto it = per_address_used_.find(address);
    const std::size_t by_address = it == per_address_used_.end() ? 0 : it->second;
    const std::size_t capacity = spare ? capacity_ - capacity_ / http2_window_part_divisor : capacity_;
    const std::size_t share = spare ? per_address_ - per_address_ / http2_window_part_divisor : per_address_;
    const std::size_t room =
        std::min(capacity - std::min(used_, capacity), share - std::min(by_address, share));
    const std::size_t got = std::min(want, room);
    if (got == 0 || (all_or_nothing && got < want)) return 0;
    used_ += got;
    per_address_used_[address] += got;
    return got;
}

void HeldBytes::give_back(const std::string& address, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    used_ -= std::min(used_, bytes);
    const auto it = per_address_used_.find(address);
    if (it == per_address_used_.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) per_address_used_.erase(it);
}

} // namespace tessaly::http
