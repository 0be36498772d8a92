// What the node holds for HTTP/2 connections (the windows it grants, header blocks, answers waiting for the
// client), counted against one total with a share per remote address. Nothing here waits: a connection
// that finds the total near gets smaller windows, one opened before gives back part of its window as its
// bodies are read, a header block or an answer that does not fit is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessaly::http {

// 32 MiB for every HTTP/2 connection of the process, 8 MiB of it for one address: an address's 16
// connections cannot all have the 4 MiB window a delivery wants, and four strangers cannot take it all.
// Windows may take three quarters of either; the rest is for header blocks and waiting answers.
inline constexpr std::size_t http2_window_part_divisor = 4;
inline constexpr std::size_t http2_held_total = 32u << 20;
inline constexpr std::size_t http2_held_per_address = 8u << 20;
// What every HTTP/2 connection holds whatever it is sent: the protocol's window of 65,535 bytes, which the
// client may fill at any time, its TLS stream's read-ahead buffer (17 KiB) and OpenSSL's two record buffers
// (17 KiB each) while the client sends, and the session's read buffer (16 KiB). Counted with the windows, so
// that many connections leave less for windows beyond the protocol's; never refused, as the connection
// exists already.
inline constexpr std::size_t http2_connection_own_bytes = (64u << 10) + 3 * (17u << 10) + (16u << 10);

class HeldBytes : public std::enable_shared_from_this<HeldBytes> {
  public:
    HeldBytes(std::size_t capacity, std::size_t per_address)
        : capacity_(capacity), per_address_(per_address) {}
    static std::shared_ptr<HeldBytes> http2(); // the process-wide one

    // Bytes held for one address, given back when destroyed. A window hold (one per connection) also counts
    // the connection among those the windows' part is shared by, and its own bytes in that part.
    class Hold {
      public:
        Hold() = default;
        Hold(std::shared_ptr<HeldBytes> owner, std::string address, bool window = false, std::size_t own = 0);
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();
        // Takes up to want more bytes (what the total and the address's share have left): how many came.
        // spare: for windows, which leave the last quarter of both to header blocks and answers.
        std::size_t take_up_to(std::size_t want, bool spare = false);
        // Takes exactly n more bytes, or nothing.
        bool take(std::size_t n);
        // Gives back up to n of the bytes held.
        void give_back(std::size_t n);
        void reset();
        std::size_t bytes() const { return bytes_; }

      private:
        void leave();
        std::shared_ptr<HeldBytes> owner_;
        std::string address_;
        std::size_t bytes_ = 0;
        std::size_t own_ = 0;
        bool window_ = false;
    };

    Hold hold_for(std::string address) { return Hold(shared_from_this(), std::move(address)); }
    // A connection's window hold, counting `own` bytes that the connection holds from its start to its end.
    Hold window_hold_for(std::string address, std::size_t own = 0) {
        return Hold(shared_from_this(), std::move(address), true, own);
    }
    // Everything counted: what was taken and the connections' own bytes.
    std::size_t in_use() const;
    std::size_t held_by(const std::string& address) const;
    // What one connection's window may hold beyond the protocol's, of the `want` it asks for: all of it
    // while the windows' part has room for another `want`; once it has not, an equal share among the
    // connections holding windows of what their own bytes leave of that part, so that the early ones give
    // back room as their bodies are read.
    std::size_t window_target(std::size_t want) const;

  private:
    // What one address holds: bytes taken (windows' among them), and its connections' own bytes.
    struct Held {
        std::size_t taken = 0;
        std::size_t windows = 0;
        std::size_t own = 0;
    };
    std::size_t take(const std::string& address, std::size_t want, bool all_or_nothing, bool spare,
                     bool window);
    void give_back(const std::string& address, std::size_t bytes, bool window);
    void join(const std::string& address, std::size_t own);
    void leave(const std::string& address, std::size_t own);
    void forget_if_empty(std::unordered_map<std::string, Held>::iterator it);
    std::size_t windows_capacity() const { return capacity_ - capacity_ / http2_window_part_divisor; }
    const std::size_t capacity_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    Held all_; // every address's
    std::size_t window_holders_ = 0;
    std::unordered_map<std::string, Held> per_address_used_;
};

} // namespace tessaly::http
