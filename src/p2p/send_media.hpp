// The sending half of the file protocol: one file delivered to one trusted peer as a sequence of chunks
// over one pinned connection. The bytes come from a source read as the delivery goes (today the page's
// upload), and what happens is told to a sink (today the progress record the page polls).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/body.hpp"
#include "models/app_state.hpp"
#include "models/records.hpp"
#include "p2p/peer_clients.hpp"

namespace tessaly::p2p {

// 32 KiB below 1 MiB, 128 KiB below 15 MiB, 512 KiB from there on.
std::size_t media_chunk_size(std::uint64_t total);

// One file for one peer.
struct OutgoingMedia {
    std::string peer_fingerprint;
    std::string peer_name;
    std::vector<std::string> addresses; // tried in this order until one passes the pin
    std::uint16_t port = 0;
    std::string transfer_id;  // ours; a partial file the peer already holds brings its own
    std::string filename;     // as sent in X-Filename
    std::string display_name; // as logged
    std::string content_type;
    std::uint64_t total = 0; // the source's length
    std::string folder;      // as sent in X-Folder-Path; "" for a file of no folder (the header is left out)
};

// What a delivery tells while it runs.
class DeliverySink {
  public:
    virtual ~DeliverySink() = default;
    // The peer held the first `bytes` already: the delivery goes on from there.
    virtual void resumed(std::uint64_t bytes) = 0;
    // The peer holds the first `bytes` (it acknowledged them).
    virtual void delivered(std::uint64_t bytes) = 0;
    // The link to the peer dropped: the delivery asks again after this pause.
    virtual void retrying(std::chrono::seconds pause) = 0;
    // Looked at before every chunk and during a pause: true stops the delivery.
    virtual bool cancelled() const = 0;
};

// A sink that keeps a transfer's progress record in the state (the bar the page shows).
class RecordSink final : public DeliverySink {
  public:
    RecordSink(models::AppState& state, models::TransferProgress record, std::function<bool()> cancelled)
        : state_(state), record_(std::move(record)), cancelled_(std::move(cancelled)) {}
    void resumed(std::uint64_t bytes) override;
    void delivered(std::uint64_t bytes) override;
    void retrying(std::chrono::seconds pause) override;
    bool cancelled() const override { return cancelled_ && cancelled_(); }

  private:
    models::AppState& state_;
    models::TransferProgress record_;
    std::function<bool()> cancelled_;
};

struct DeliveryFailure {
    enum class Kind {
        cancelled,     // the sink said stop
        source_broken, // the source ended before its length, or failed
        network,       // the peer could not be reached, or the link broke
        refused,       // the peer answered a chunk with a refusal (status is its code)
        local,         // this node failed (the spool)
    };
    Kind kind;
    unsigned status; // the answer for whoever asked for the delivery
    std::string text;
};

// A chunk that fails on the link (connection lost or reset, timed out, the peer unreachable) is not the end:
// the delivery waits, asks the peer what it holds and goes on from there, the pauses growing from the first
// to the longest, for the total at most from the failure.
inline constexpr std::chrono::seconds first_retry_pause{1};
inline constexpr std::chrono::seconds longest_retry_pause{15};
inline constexpr std::chrono::seconds retry_time_limit{120};

struct RetryPauses {
    std::chrono::milliseconds first = first_retry_pause;
    std::chrono::milliseconds longest = longest_retry_pause;
    std::chrono::milliseconds total = retry_time_limit;
};

// Holds a transfer id as one that a delivery of this node is sending to a peer now, from construction to
// destruction. The peer offers an upload any partial file of that name and size from this node, so a second
// upload of a file that is still being sent would be offered the first one's file: it starts its own instead.
class SendingTransfer {
  public:
    SendingTransfer(std::string peer_fingerprint, std::string transfer_id);
    ~SendingTransfer();
    SendingTransfer(const SendingTransfer&) = delete;
    SendingTransfer& operator=(const SendingTransfer&) = delete;
    // The delivery goes on under another id (the peer's partial file brought its own).
    void rename(std::string transfer_id);
    // True when a delivery other than the one holding `self` sends this id to this peer now.
    static bool sent_by_another(const std::string& peer_fingerprint, const std::string& transfer_id,
                                const SendingTransfer* self);

  private:
    std::string peer_fingerprint_;
    std::string transfer_id_;
};

// Delivers `source` (total bytes) to the peer, first asking whether the peer holds the start of it from an
// earlier delivery. Logs the resume, each retry and the success. A delivery that fails or is cancelled once
// the peer holds part of it tells the peer (media_abort_path), waiting a moment at most. A refusal by the
// peer, a certificate that fails the pin, and a peer that does not know the question are never retried.
boost::asio::awaitable<std::expected<void, DeliveryFailure>>
deliver_media(models::AppState& state, const PeerClients& clients, const OutgoingMedia& media,
              std::shared_ptr<http::BodySource> source, DeliverySink& sink, RetryPauses pauses = {});

} // namespace tessaly::p2p
