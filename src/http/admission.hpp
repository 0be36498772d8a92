// Who may start a TLS handshake on the peer listener: new handshakes per remote address come out of a token
// bucket (a real peer makes a few a minute; a burst is allowed), and an address whose connections keep
// breaking the protocol's bounds (header blocks over their limit) is refused at accept for a while. Shared
// by the accept loop and the connections of one listener; every method takes the gate's lock for itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessaly::http {

struct HandshakeRate {
    double per_second = 8;   // sustained: a few percent of one core at 2-4 ms a handshake
    double burst = 64;       // a node starting up, a scan, a delivery opening afresh all at once
    std::size_t strikes = 3; // bound breaches within strike_window that close the address for ban_time
    std::chrono::milliseconds strike_window{std::chrono::seconds(60)};
    std::chrono::milliseconds ban_time{std::chrono::seconds(60)};
};

// Addresses remembered at most; beyond, those with a full bucket and no strikes are forgotten first.
inline constexpr std::size_t gate_max_addresses = 8192;

class AddressGate {
  public:
    using Clock = std::chrono::steady_clock;
    explicit AddressGate(HandshakeRate rate = {}) : rate_(rate) {}

    // The address is closed for now (it broke the bounds too often); its connections are refused at accept.
    bool banned(const std::string& address, Clock::time_point now = Clock::now());
    // Takes one handshake from the address's bucket; false when it is empty or the address is banned.
    bool take_handshake(const std::string& address, Clock::time_point now = Clock::now());
    // One breach of a bound by a connection from the address.
    void strike(const std::string& address, Clock::time_point now = Clock::now());
    std::size_t tracked() const;

  private:
    struct Entry {
        double tokens = 0;
        Clock::time_point refilled;
        std::size_t strikes = 0;
        Clock::time_point first_strike;
        Clock::time_point banned_until;
    };
    Entry& entry(const std::string& address, Clock::time_point now); // under mutex_
    void refill(Entry& entry, Clock::time_point now) const;
    void prune(Clock::time_point now);

    const HandshakeRate rate_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace tessaly::http
