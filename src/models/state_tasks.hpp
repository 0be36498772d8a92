// The state's work that waits: a change of trust answered only once the trust file holds it (written on the
// blocking pool), and a finished transfer's record removed a moment after it ends. Apart from the state, so
// that the state itself needs no executor.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models/app_state.hpp"

namespace tessaly::models {

// AppState::set_trust, then the trust file is rewritten on the blocking pool before it returns, so that trust
// once confirmed survives a restart that follows at once.
boost::asio::awaitable<std::optional<PeerDevice>> trust(AppState& state, std::string fingerprint,
                                                        bool trusted);
// AppState::forget; a trusted peer forgotten leaves the trust file before it returns, so that it does not
// come back trusted at the next start.
boost::asio::awaitable<ForgetOutcome> forget_peer(AppState& state, std::string fingerprint);
// Removes the record finished_transfer_lifetime from now, by a timer on `executor` that keeps the state alive
// until then: the progress bar of a finished transfer stays a moment on the page.
void remove_transfer_later(AppState& state, const boost::asio::any_io_executor& executor, std::string id);

} // namespace tessaly::models
