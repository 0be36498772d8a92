// The guest listener's life: plain HTTP on the node's LAN address and a port of its own, listening only while
// a guest session is open. Opening a session binds it, closing the session (by the owner, at the end of its
// lifetime) shuts it, so that the port refuses connections again; a request on a connection that outlived
// its session finds no token to pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "guest/session.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "models/app_state.hpp"

namespace tessaly::guest {

// The guest listener's own bounds: a few browsers at a time, small heads and bodies (only an upload the owner
// accepted is streamed, at its offered size).
inline constexpr std::size_t max_guest_connections = 32;
inline constexpr std::uint32_t max_guest_head_bytes = 8 * 1024;
inline constexpr std::size_t max_guest_body_bytes = 2 * max_guest_text_bytes;
inline constexpr std::chrono::seconds guest_head_timeout{10};
inline constexpr std::chrono::seconds guest_idle_timeout{15};
// How often an open session is looked at for its end.
inline constexpr std::chrono::seconds expiry_check_period{1};

// The path every request of a session starts with: "/g/{token}".
inline constexpr const char* path_prefix = "/g/";
// The files the owner uploads into a session live in a folder of that session's below this hidden folder of
// the working folder (never the received list's), named by their ids. A session's folder goes when it
// ends; the whole folder goes when the node starts.
inline constexpr const char* owner_files_root = ".guest_files";

class Host : public std::enable_shared_from_this<Host> {
  public:
    // The guest listener's routes for one session's token (src/main names the paths).
    using RouterFactory =
        std::function<std::shared_ptr<http::Router>(std::shared_ptr<Host>, const std::string&)>;

    Host(std::shared_ptr<models::AppState> state, http::Workers& workers, std::string address,
         std::uint16_t port, RouterFactory routes);

    // Opens a session and starts the listener; a session already open is kept as it is. The listener's
    // failure (the port is taken) as a text, and no session.
    std::expected<void, std::string> open();
    void close();

    Session& session() { return session_; }
    models::AppState& state() { return *state_; }
    // "http://{address}:{port}/g/{token}/" of the open session, "" when none is.
    std::string address() const;
    std::uint16_t port() const { return port_; }
    // The open session's folder for the owner's uploads ("" when none is open); not yet made.
    std::string owner_folder();

  private:
    // true when it opened a session, false when one was open; the folder of a session it ended
    std::expected<bool, std::string> open_locked(std::string& ended);
    void stop_listening(); // under mutex_
    // The ended session's folder, taken under mutex_, for remove_folder after the lock.
    std::string take_folder();
    static void remove_folder(const std::string& folder);
    void watch_expiry(std::uint64_t generation);

    std::shared_ptr<models::AppState> state_;
    http::Workers& workers_;
    const std::string address_;
    const std::uint16_t port_;
    RouterFactory routes_;
    Session session_;
    std::mutex mutex_;
    int listening_ = -1;           // a duplicate of the listener's descriptor while it listens
    std::uint64_t generation_ = 0; // of the listener, so that an old expiry watch stops
    std::uint64_t sessions_ = 0;   // sessions opened since the start, which name their folders
    std::string folder_;           // of the open session
};

} // namespace tessaly::guest
