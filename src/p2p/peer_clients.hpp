// The node's two TLS clients, made at start-up and handed to what talks to peers (the page's handlers that
// send, ask or scan, polling, pairing), so that the node's state holds what it knows and not how it talks.
#pragma once

#include <memory>

#include "tls/https_client.hpp"

namespace tessaly::p2p {

struct PeerClients {
    std::shared_ptr<tls::HttpsClient> pinned; // trusted peers only, each pinned to its certificate
    std::shared_ptr<tls::HttpsClient> probe;  // any certificate: identity questions at an address
};

} // namespace tessaly::p2p
