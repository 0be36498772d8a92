/*
 * Carries a request from its finished head to an answer. On a streaming route the handler gets the
 * body source itself; otherwise the body is gathered into the request first, with budget room
 * taken piece by piece. Refusals return before the handler runs, save for a streamed body that
 * passes its limit midway, whose 413 replaces the handler's answer. The helpers after that give
 * the servers the answer's length, headers and file pieces.
 */
#include "http/edge.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/ascii.hpp"
#include "util/blocking.hpp"
#include "util/header_field.hpp"

namespace tessaly::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A buffered body is read in pieces of this size at the most; each takes its room in the budget once it has
// arrived.
constexpr std::size_t buffered_read_size = 64 * 1024;

bool connection_specific(std::string_view name) {
    for (const std::string_view own :
         {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "content-length"})
        if (util::iequals(name, own)) return true;
    return false;
}

// A streamed body that may not pass a limit: the bytes beyond it are not handed out.
class LimitedBody final : public BodySource {
  public:
    LimitedBody(std::shared_ptr<BodySource> inner, std::uint64_t limit)
        : inner_(std::move(inner)), left_(limit) {}
    asio::awaitable<std::expected<std::string_view, BodyBroken>> read(std::size_t max) override {
        if (tripped_) co_return std::unexpected(BodyBroken{body_limit_text});
        auto piece = co_await inner_->read(max);
        // The whole piece is withheld, not just its excess: with 10 bytes left, a piece of 12
        // gives an error, while one of 10 passes and leaves 0, after which the empty piece that
        // ends the body still passes.
        if (piece && piece->size() > left_) {
            tripped_ = true;
            co_return std::unexpected(BodyBroken{body_limit_text});
        }
        if (piece) left_ -= piece->size();
        co_return piece;
    }
    bool complete() const override { return inner_->complete(); }
    bool tripped() const { return tripped_; }

  private:
    std::shared_ptr<BodySource> inner_;
    std::uint64_t left_;
    bool tripped_ = false;
};

Served refused(unsigned status, const char* message) {
    return Served{text(status, message), true};
}

// Reads a body whole, taking room in the budget for each piece as it arrives: a length only declared holds
// nothing. Nullopt when the body broke off.
asio::awaitable<std::expected<std::optional<std::string>, Served>>
gather_body(BodySource& body, std::size_t limit, BodyBudget& budget, BodyBudget::Lease& lease,
            std::chrono::steady_clock::time_point deadline, bool small,
            const std::shared_ptr<BodyBudget::Account>& account) {
    std::string whole;
    const std::uint64_t ticket = budget.body_ticket();
    for (;;) {
        auto piece = co_await body.read(buffered_read_size);
        if (!piece) co_return std::optional<std::string>();
        if (piece->empty()) co_return std::optional<std::string>(std::move(whole));
        // Every earlier piece passed this check, so whole never outgrows limit and the subtraction
        // cannot wrap: with a limit of 100 and 90 gathered, 10 more fit and 11 are answered 413.
        if (piece->size() > limit - whole.size()) co_return std::unexpected(refused(413, body_limit_text));
        // The piece is a view that the source may overwrite at its next read, so it is appended
        // before the loop goes round. Waiting here also pauses the reading while the budget is
        // full.
        auto room = co_await budget.acquire(piece->size(), deadline, small, account, {ticket, lease.bytes()});
        if (!room) co_return std::unexpected(refused(503, body_budget_text));
        lease.add(std::move(*room));
        whole.append(*piece);
    }
}

} // namespace

ConnectionContext connection_context(const tcp::socket::lowest_layer_type& socket) {
    ConnectionContext context;
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (!ec) {
        const auto address = endpoint.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            context.remote_address =
                asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
        else
            context.remote_address = address.to_string();
    }
    // Made after the address, which it takes; if the peer has already gone, the address is left
    // empty and the account is made all the same.
    context.account = std::make_shared<BodyBudget::Account>(context.remote_address);
    return context;
}

void apply_context(Request& request, const ConnectionContext& context) {
    request.remote_address = context.remote_address;
    request.client_fingerprint = context.client_fingerprint;
}

asio::awaitable<Served> serve_request(const Router& router, Request& request,
                                      std::shared_ptr<BodySource> body, const ServerLimits& limits,
                                      std::shared_ptr<BodyBudget::Account> account) {
    Served served;
    // Declared outside the branches so that the room stays taken while the handler works on the
    // body.
    BodyBudget::Lease lease;
    std::shared_ptr<LimitedBody> limited;
    if (const auto limit = router.streaming_limit(request)) {
        if (request.content_length && *request.content_length > *limit)
            co_return refused(413, body_limit_text);
        // Only a body of unknown length needs counting, as a declared one was checked above.
        // limited keeps a second pointer, so the trip can still be seen after the source has gone
        // into the request.
        if (*limit != no_body_limit && !request.content_length) {
            limited = std::make_shared<LimitedBody>(std::move(body), *limit);
            body = limited;
        }
        request.body_source = std::move(body);
    } else {
        const auto length = request.content_length;
        const std::uint64_t buffered_limit = router.buffered_limit(request);
        if (length && *length > buffered_limit) co_return refused(413, body_limit_text);
        // Fixed once for the whole body, and it bounds the waits for room only; in HTTP/1.1 a
        // stalled read is cut by the connection's own deadline.
        const auto deadline = std::chrono::steady_clock::now() + limits.head_timeout;
        BodyBudget& budget = *limits.budget;
        const bool small = length && *length <= small_body_bytes;
        // a length that the budget, or this connection's share of it, can never hold is refused unread
        if (length &&
            !budget.can_ever_hold(static_cast<std::size_t>(std::min<std::uint64_t>(*length, SIZE_MAX)), small,
                                  account != nullptr))
            co_return refused(503, body_budget_text);
        const std::uint64_t most = length ? *length : buffered_limit;
        auto whole =
            co_await gather_body(*body, static_cast<std::size_t>(std::min<std::uint64_t>(most, SIZE_MAX)),
                                 budget, lease, deadline, small, account);
        if (!whole) co_return std::move(whole.error());
        // a broken body ends the connection; the answer is only for form's sake
        if (!*whole) co_return refused(400, "");
        request.body = std::move(**whole);
    }
    try {
        served.response = co_await router.dispatch(request);
    } catch (...) {
        // the one place where a handler's exception becomes an answer
        served.response = empty(500);
    }
    // The handler saw only a failed read and may have answered anything or thrown, so its answer
    // is replaced.
    if (limited && limited->tripped()) served = refused(413, body_limit_text);
    // Swapping frees the storage, which clear() may keep. The request is the caller's and outlives
    // the lease, so its bytes would otherwise stay in memory uncounted.
    std::string().swap(request.body); // before the lease gives its room back
    co_return served;
}

bool answer_has_body(unsigned status) {
    return status >= 200 && status != 204 && status != 304;
}

std::uint64_t answer_length(const Response& response) {
    return response.file ? response.file->size : response.body.size();
}

std::vector<std::pair<std::string, std::string>> answer_headers(const Response& response) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(response.headers.size());
    for (const auto& [name, value] : response.headers) {
        if (!util::is_header_name(name) || !util::is_header_value(value) || connection_specific(name))
            continue;
        // content_type wins; a header of that name goes out only when the field is empty.
        if (!response.content_type.empty() && util::iequals(name, "content-type")) continue;
        out.emplace_back(name, value);
    }
    return out;
}

asio::awaitable<std::expected<std::string, int>> read_file_piece(const FileBody& file, std::uint64_t offset,
                                                                 std::size_t want) {
    // Only the descriptor's number is copied, so the caller must keep the file open until the job
    // is done.
    const int fd = file.fd;
    // The job captures plain values only (g++ 12 and coroutine temporaries).
    auto job = [fd, offset, want]() -> std::expected<std::string, int> {
        std::string data(want, '\0');
        std::size_t got = 0;
        while (got < want) {
            // A short read is carried on from where it ended: of 100 bytes wanted, a first 60
            // leave 40 to be read at offset + 60.
            const ssize_t n = ::pread(fd, data.data() + got, want - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno);
            if (n == 0) return std::unexpected(EIO); // the file shrank
            got += static_cast<std::size_t>(n);
        }
        return data;
    };
    co_return co_await util::run_blocking(std::move(job));
}

} // namespace tessaly::http
