// Pairing by a code on the screen: the one-time secrets this node shows, and the code's text form that the
// other device scans or types. The secret proves to this node that whoever presents it saw the code; the
// fingerprint in the code proves to the scanning node that it reached this node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly::models {

inline constexpr std::size_t pairing_secret_bytes = 16; // 128 random bits
inline constexpr std::uint64_t pairing_secret_lifetime_secs = 5 * 60;
// Secrets that can no longer pair are still recognised this long after they were issued, so that a late scan
// is told "used" or "expired" rather than "wrong".
inline constexpr std::uint64_t pairing_secret_memory_secs = 60 * 60;
inline constexpr std::size_t max_remembered_pairing_secrets = 16;

// The code's text: TESSALY:1:ADDRESS:PORT:FINGERPRINT:SECRET, written in upper case so that a QR code holds
// it in alphanumeric mode (a smaller symbol than bytes). ADDRESS is a dotted IPv4 address or an IPv6 address
// in brackets, PORT decimal, FINGERPRINT the 64 hex digits of the certificate's SHA-256, SECRET 32 hex
// digits.
inline constexpr std::string_view pairing_code_scheme = "TESSALY";
inline constexpr std::string_view pairing_code_version = "1";

struct PairingCode {
    std::string address;     // canonical text, IPv6 without brackets
    std::uint16_t port = 0;  // 1..65535
    std::string fingerprint; // lower-case hex
    std::string secret;      // lower-case hex
};

std::string format_pairing_code(const PairingCode& code);

// Reads a scanned or typed code. White space around it is dropped and the hex digits and the scheme may be in
// either case; anything else (another version, a missing or extra field, a host name, a port out of range or
// with leading zeros, a short fingerprint or secret) is an error: a Russian text for the page. The address
// must be one a peer may be reached at (models::peer_address, with its `loopback_lan`).
std::expected<PairingCode, std::string> parse_pairing_code(std::string_view text, bool loopback_lan = false);

// Equal bytes, compared in time that depends only on the length (CRYPTO_memcmp); texts of different lengths
// are unequal.
bool secrets_equal(std::string_view a, std::string_view b);

enum class PairingOutcome { accepted, wrong, used, expired };

// What the page showing the latest code learns about it.
struct PairingStatus {
    enum class State { none, waiting, paired, expired } state = State::none;
    std::uint64_t expires_at = 0; // waiting: Unix seconds
    std::string paired_name;      // paired: the device that presented the secret
    std::string paired_fingerprint;
};

// The secrets this node has shown. Issuing a new code retires the one before it (the page shows one code at
// a time); a secret pairs once, within its lifetime. Thread-safe; time comes from models::unix_now().
class PairingSecrets {
  public:
    struct Issued {
        std::string secret; // lower-case hex
        std::uint64_t expires_at = 0;
    };
    // Fresh random bits; nothing when the random generator fails.
    std::optional<Issued> issue();
    // Spends the secret if it is the live one. Every remembered secret is compared, in constant time.
    PairingOutcome redeem(std::string_view secret_hex);
    // Tells the page of the latest code who paired with it (after the peer was trusted).
    void note_paired(std::string_view secret_hex, std::string name, std::string fingerprint);
    PairingStatus status() const;

  private:
    struct Record {
        std::array<unsigned char, pairing_secret_bytes> secret{};
        std::uint64_t issued_at = 0;
        bool live = true; // false once used or retired by a newer code
        bool used = false;
        std::string paired_name;
        std::string paired_fingerprint;
    };
    Record* find(std::string_view secret_hex);
    void drop_forgotten(std::uint64_t now);

    mutable std::mutex mutex_;
    std::vector<Record> records_; // oldest first; the last is the latest code
};

// The devices this node is pairing with by a scanned code right now. One pairing per device at a time: a
// second scan of the same code (a double tap, two tabs) would be refused for the spent secret and withdraw
// the trust the first one gave. Thread-safe.
class PairingsUnderway {
  public:
    // Held while a pairing runs; the device is free again when it is destroyed.
    class Claim {
      public:
        Claim(PairingsUnderway& owner, std::string fingerprint)
            : owner_(&owner), fingerprint_(std::move(fingerprint)) {}
        Claim(Claim&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), fingerprint_(std::move(other.fingerprint_)) {}
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        Claim& operator=(Claim&&) = delete;
        ~Claim();

      private:
        PairingsUnderway* owner_;
        std::string fingerprint_;
    };
    // Nothing when a pairing with that device is already running.
    std::optional<Claim> claim(const std::string& fingerprint);

  private:
    std::mutex mutex_;
    std::set<std::string> fingerprints_;
};

} // namespace tessaly::models
