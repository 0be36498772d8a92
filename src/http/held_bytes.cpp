/*
 * Keeps counts, not memory: a Hold remembers what it was granted, and its owner adds or subtracts
 * the same amount in the total and in the address's entry under one mutex. Window holds also join
 * at their start and leave at their end, which keeps the number of sharers and their own bytes
 * right. A Hold's own fields are outside that mutex, so one Hold must not be used from two threads
 * at once.
 */
#include "http/held_bytes.hpp"

#include <algorithm>
#include <utility>

namespace tessaly::http {

std::shared_ptr<HeldBytes> HeldBytes::http2() {
    static const auto held = std::make_shared<HeldBytes>(http2_held_total, http2_held_per_address);
    return held;
}

HeldBytes::Hold::Hold(std::shared_ptr<HeldBytes> owner, std::string address, bool window, std::size_t own)
    : owner_(std::move(owner)), address_(std::move(address)), own_(window && owner_ ? own : 0),
      window_(window && owner_) {
    if (window_) owner_->join(address_, own_);
}

// Zeroed in the source, so that its destructor neither gives the bytes back nor leaves a second
// time.
HeldBytes::Hold::Hold(Hold&& other) noexcept
    : owner_(std::move(other.owner_)), address_(std::move(other.address_)),
      bytes_(std::exchange(other.bytes_, 0)), own_(std::exchange(other.own_, 0)),
      window_(std::exchange(other.window_, false)) {}

HeldBytes::Hold& HeldBytes::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // What this hold had goes back to its old owner before the fields are overwritten, or it
        // would stay counted for good.
        leave();
        owner_ = std::move(other.owner_);
        address_ = std::move(other.address_);
        bytes_ = std::exchange(other.bytes_, 0);
        own_ = std::exchange(other.own_, 0);
        window_ = std::exchange(other.window_, false);
    }
    return *this;
}

HeldBytes::Hold::~Hold() {
    leave();
}

void HeldBytes::Hold::leave() {
    // Comes first, while window_ still tells the owner to lower the windows count too. Clearing
    // the fields afterwards makes a second call harmless.
    reset();
    if (window_ && owner_) owner_->leave(address_, own_);
    window_ = false;
    own_ = 0;
}

void HeldBytes::Hold::give_back(std::size_t n) {
    // Clamped so that one hold cannot give back another's bytes: of 10 held, a call with 15
    // returns 10.
    n = std::min(n, bytes_);
    if (!owner_ || n == 0) return;
    owner_->give_back(address_, n, window_);
    bytes_ -= n;
}

std::size_t HeldBytes::Hold::take_up_to(std::size_t want, bool spare) {
    if (!owner_) return 0;
    const std::size_t got = owner_->take(address_, want, false, spare, window_);
    bytes_ += got;
    return got;
}

bool HeldBytes::Hold::take(std::size_t n) {
    if (!owner_) return false;
    if (owner_->take(address_, n, true, false, window_) != n) return false;
    bytes_ += n;
    return true;
}

void HeldBytes::Hold::reset() {
    if (owner_ && bytes_ > 0) owner_->give_back(address_, bytes_, window_);
    bytes_ = 0;
}

std::size_t HeldBytes::in_use() const {
    std::lock_guard lock(mutex_);
    return all_.taken + all_.own;
}

std::size_t HeldBytes::held_by(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto it = per_address_used_.find(address);
    return it == per_address_used_.end() ? 0 : it->second.taken + it->second.own;
}

std::size_t HeldBytes::window_target(std::size_t want) const {
    std::lock_guard lock(mutex_);
    const std::size_t capacity = windows_capacity();
    // Only advice, as nothing is reserved here. With 24 MiB for windows and a want of 4, 20 in use
    // still gives 4; at 21, of which 1 is the own bytes of 10 connections, each gets 23 / 10 = 2.3
    // MiB.
    if (capacity - std::min(all_.taken + all_.own, capacity) >= want) return want;
    const std::size_t left = capacity - std::min(all_.own, capacity);
    return std::min(want, left / std::max<std::size_t>(window_holders_, 1));
}

// Windows and the connections' own bytes share the windows' part, which header blocks and answers may use
// as far as those leave it; the last quarter is theirs whatever the connections' own bytes come to.
std::size_t HeldBytes::take(const std::string& address, std::size_t want, bool all_or_nothing, bool spare,
                            bool window) {
    std::lock_guard lock(mutex_);
    const auto it = per_address_used_.find(address);
    const Held by_address = it == per_address_used_.end() ? Held{} : it->second;
    const std::size_t windows_share = per_address_ - per_address_ / http2_window_part_divisor;
    // the own bytes may go beyond the windows' part: beyond it, they take nothing from the last quarter
    const auto in_use = [&](const Held& held, std::size_t windows_part) {
        const std::size_t in_windows_part = held.windows + held.own;
        // Say the windows' part is 24 of 32, with windows 20, own bytes 6 and other holds 3. A
        // window request counts 26 + 3 = 29 against 24 and gets nothing; a header block counts 24
        // + 3 = 27 against 32 and may have 5.
        return (spare ? in_windows_part : std::min(in_windows_part, windows_part)) + held.taken -
               held.windows;
    };
    const std::size_t capacity = spare ? windows_capacity() : capacity_;
    const std::size_t share = spare ? windows_share : per_address_;
    const std::size_t used = in_use(all_, windows_capacity());
    const std::size_t used_by_address = in_use(by_address, windows_share);
    // Own bytes are never refused, so the use can exceed the limit; without the inner min the
    // unsigned subtraction would wrap to a huge room.
    const std::size_t room =
        std::min(capacity - std::min(used, capacity), share - std::min(used_by_address, share));
    const std::size_t got = std::min(want, room);
    if (got == 0 || (all_or_nothing && got < want)) return 0;
    // The entry is made only once something is granted, so refused requests leave no empty ones in
    // the map.
    Held& mine = per_address_used_[address];
    for (Held* held : {&all_, &mine}) {
        held->taken += got;
        if (window) held->windows += got;
    }
    return got;
}

void HeldBytes::give_back(const std::string& address, std::size_t bytes, bool window) {
    std::lock_guard lock(mutex_);
    const auto it = per_address_used_.find(address);
    for (Held* held : {&all_, it == per_address_used_.end() ? nullptr : &it->second}) {
        if (held == nullptr) continue;
        const std::size_t n = std::min(held->taken, bytes);
        held->taken -= n;
        if (window) held->windows -= std::min(held->windows, n);
    }
    // Done after the loop, which still writes through a pointer into this entry.
    if (it != per_address_used_.end()) forget_if_empty(it);
}

void HeldBytes::join(const std::string& address, std::size_t own) {
    std::lock_guard lock(mutex_);
    ++window_holders_;
    all_.own += own;
    if (own > 0) per_address_used_[address].own += own;
}

void HeldBytes::leave(const std::string& address, std::size_t own) {
    std::lock_guard lock(mutex_);
    // Lowered before the early return below, since a connection without own bytes may have no
    // entry but was counted by join.
    --window_holders_;
    all_.own -= std::min(all_.own, own);
    const auto it = per_address_used_.find(address);
    if (it == per_address_used_.end()) return;
    it->second.own -= std::min(it->second.own, own);
    forget_if_empty(it);
}

void HeldBytes::forget_if_empty(std::unordered_map<std::string, Held>::iterator it) {
    // windows needs no check of its own, being part of taken.
    if (it->second.taken == 0 && it->second.own == 0) per_address_used_.erase(it);
}

} // namespace tessaly::http
