// A fake peer: an in-process HTTPS server on a loopback address, on a thread of its own, that records what
// it receives and answers as told.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace tessaly::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Recorded {
    std::size_t connection = 0; // which accepted connection carried it
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (any case), "<absent>" when there is none.
    std::string header(std::string_view name) const;
};

struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool drop = false; // no answer: the connection is closed once the request has been read
};

// index: the position of the request among all requests this peer received (questions about partial files
// apart).
using Responder = std::function<Reply(const Recorded&, std::size_t index)>;
using QuestionResponder = std::function<Reply(const Recorded&)>;
inline constexpr const char* resume_question_path = "/p2p/media-resume";
inline constexpr const char* media_abort_path = "/p2p/media-abort";

// Compiled once (fake_peer.cpp) into the tests' support library: its server is the costliest code of the
// fixtures, and six test files use it.
class FakePeer {
  public:
    explicit FakePeer(Responder responder, std::string address = "127.0.0.2", std::uint16_t port = 0);
    // Gives every request the answer last set with answer() (200 and an empty body until then).
    explicit FakePeer(std::string address = "127.0.0.2", std::uint16_t port = 0);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    std::uint16_t port() const;
    const std::string& fingerprint() const;
    std::vector<Recorded> requests() const;
    void clear_requests();
    void answer(unsigned status, std::string body);
    std::size_t connections() const;
    // Questions about partial files: kept apart, answered 404 (as by a node that does not know them) unless
    // answer_questions says otherwise. Call before any request arrives.
    std::vector<Recorded> questions() const;
    void answer_questions(QuestionResponder responder);
    // Aborts of transfers: kept apart too, answered 404 (by a node that does not know them) unless
    // answer_aborts says otherwise. Call before any request arrives.
    std::vector<Recorded> aborts() const;
    void answer_aborts(QuestionResponder responder);

  private:
    struct Server;
    std::unique_ptr<Server> server_;
};

// A loopback port that nobody listens on (bound, then released).
std::uint16_t closed_port(const char* address = "127.0.0.2");

} // namespace tessaly::test
