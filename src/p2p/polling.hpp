// Peer polling: every known peer is asked for its identity at each of its addresses, one request at a time;
// a peer that answers nowhere and was silent for more than 15 s is marked offline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models/app_state.hpp"
#include "p2p/peer_calls.hpp"
#include "p2p/peer_clients.hpp"
#include "tls/https_client.hpp"

namespace tessaly::p2p {

// One pass over the table; the page can ask for one at once. Relayed addresses (PeerDevice::relayed_ips)
// are not asked: an entry with no other address counts as not answering. With `kept`, every request goes on
// the connection kept for its address (made when there is none), and connections of addresses this pass did
// not answer at, or did not ask, are closed at its end. With `known`, an answer the same as the last one at
// its address is not parsed again.
boost::asio::awaitable<void> ping_all_peers(std::shared_ptr<models::AppState> state, PeerClients clients,
                                            tls::KeptConnections* kept = nullptr,
                                            KnownAnswers* known = nullptr);

// Sleeps the polling period, runs a pass over connections kept from pass to pass, forever.
void start_polling(boost::asio::any_io_executor executor, std::shared_ptr<models::AppState> state,
                   PeerClients clients);

} // namespace tessaly::p2p
