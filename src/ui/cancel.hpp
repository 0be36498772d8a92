// Cancelling an outgoing delivery from the page: each running delivery holds a flag under its transfer id
// (and under the page's own upload id, which the page knows before the node has chosen the transfer id);
// the delivery looks at it before each chunk.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessaly::ui {

class OutgoingCancels {
  public:
    using Flag = std::shared_ptr<std::atomic<bool>>;
    Flag open(const std::string& transfer_id, const std::string& upload_id);
    void close(const std::string& transfer_id, const std::string& upload_id);
    // True when a running delivery answers to the key; it stops before its next chunk.
    bool cancel(const std::string& key);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, Flag> flags_;
};

OutgoingCancels& outgoing_cancels();

// Registered for as long as one delivery runs.
class CancelTicket {
  public:
    CancelTicket(std::string transfer_id, std::string upload_id)
        : transfer_id_(std::move(transfer_id)), upload_id_(std::move(upload_id)),
          flag_(outgoing_cancels().open(transfer_id_, upload_id_)) {}
    ~CancelTicket() { outgoing_cancels().close(transfer_id_, upload_id_); }
    CancelTicket(const CancelTicket&) = delete;
    CancelTicket& operator=(const CancelTicket&) = delete;
    bool cancelled() const { return flag_->load(); }

  private:
    std::string transfer_id_;
    std::string upload_id_;
    OutgoingCancels::Flag flag_;
};

} // namespace tessaly::ui
