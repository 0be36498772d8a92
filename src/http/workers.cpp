/*
 * Spreads work over several io_contexts, each meant for one thread. The first `count` are handed
 * out in rotation, while the `apart` ones after them are reached only through the full list. The
 * first context runs on the thread that calls run_first, the others on background threads, and a
 * stop must come before a join or the join may wait forever.
 */
#include <algorithm>

#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"
#include "models/detached.hpp"

namespace tessaly::http {

namespace {

// A handler that throws out of run() must not end the node: log it and run the context again.
void run_forever(boost::asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            // A normal return means the context was stopped or ran out of work; after an exception
            // run() may be called again without restart().
            return;
        } catch (...) {
            models::log_escaped("рабочий поток").log(std::current_exception());
        }
    }
}

} // namespace

Workers::Workers(std::size_t count, std::size_t apart) : in_turn_(std::max<std::size_t>(count, 1)) {
    for (std::size_t i = 0; i < in_turn_ + apart; ++i) {
        // one thread per context: the hint lets Asio skip the locking a shared context needs
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        // Keeps run() from returning while the context is idle.
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

Workers::~Workers() {
    guards_.clear();
    for (auto& context : contexts_)
        context->stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

boost::asio::io_context& Workers::next() {
    std::lock_guard lock(mutex_);
    auto& context = *contexts_[next_];
    // With count 2 and apart 1 the picks go 0, 1, 0; index 2 never comes up.
    next_ = (next_ + 1) % in_turn_;
    return context;
}

std::vector<boost::asio::io_context*> Workers::all() const {
    std::vector<boost::asio::io_context*> contexts;
    for (const auto& context : contexts_)
        contexts.push_back(context.get());
    return contexts;
}

void Workers::run_in_background() {
    // Starts at 1 because context 0 is left to run_first.
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
        auto* context = contexts_[i].get();
        threads_.emplace_back([context] { run_forever(*context); });
    }
}

bool Workers::prepare_sockets() {
    std::lock_guard lock(mutex_);
    if (all_prepared_) return true;
    prepared_.resize(contexts_.size(), false);
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        if (prepared_[i]) continue;
        try {
            // Never opened: constructing it is enough to make Asio set up the context's socket
            // service, which can throw.
            boost::asio::ip::tcp::socket probe(*contexts_[i]);
        } catch (const boost::system::system_error&) {
            // Contexts already marked stay so, and the next call resumes at the one that failed.
            return false;
        }
        prepared_[i] = true;
    }
    all_prepared_ = true;
    return true;
}

void Workers::run_first() {
    run_forever(*contexts_.front());
}

void Workers::stop() {
    for (auto& context : contexts_)
        context->stop();
}

void Workers::join() {
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

} // namespace tessaly::http
