// The time limits of the peer protocol that depend on each other, in one place, with their relations held by
// the compiler. The modules that apply them (the peer client, the listeners, the receiving and the sending
// half) take their values from here.
#pragma once

#include <chrono>

namespace tessaly::models {

// The pinned client's limit for one request to a peer (a chunk, a text), from its start to the whole answer.
inline constexpr std::chrono::seconds peer_request_limit{30};
// A receiver gives up an incoming transfer without a chunk for this long.
inline constexpr std::chrono::seconds incoming_transfer_idle_limit{60};
// A listener ends a request whose body stops moving for this long.
inline constexpr std::chrono::seconds body_stall_limit{60};
// While a peer answers that a chunk of its partial file is still being written (after a broken link the old
// chunk's connection lingers there until the stall limit), the sender asks again this often, this many times.
inline constexpr std::chrono::seconds busy_retry_interval{1};
inline constexpr int max_busy_retries = 70;

// A sender still at work on one chunk always comes back before the receiver gives its transfer up.
static_assert(incoming_transfer_idle_limit >= 2 * peer_request_limit);
// The sender keeps asking until the lingering connection of its old chunk has surely been ended.
static_assert(busy_retry_interval * max_busy_retries > body_stall_limit);

} // namespace tessaly::models
