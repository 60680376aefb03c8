#include "host/src/connection/runtime_loops.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

namespace lumenvale::host {

namespace asio = boost::asio;

RuntimeLoops::RuntimeLoops(unsigned count) {
    count = std::max(count, 1u);
    loops_.reserve(count);
    // A concurrency hint of one: each loop is run by one thread, so it never wakes another
    // thread to wait for events while this one runs handlers.
    for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>(1));
        // A timer makes the loop's event polling now, not with the loop's first connection:
        // its descriptors exist from the start, and a failure to make them shows at once.
        asio::steady_timer make_polling(*loops_.back());
    }
}

RuntimeLoops::~RuntimeLoops() {
    stop();
    // Tasks and pending operations hold objects of other loops (an accept on the first loop
    // holds the socket it makes for a later one; a connection's task may hold the pipes'
    // objects): every loop drops its unfinished work before any loop's services are destroyed.
    for (auto& loop : loops_) loop->shutdown();
    for (auto& loop : loops_) loop->destroy();
}

asio::io_context& RuntimeLoops::next() {
    return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void RuntimeLoops::start_threads(std::size_t from) {
    for (std::size_t i = from; i < loops_.size(); ++i) {
        guards_.push_back(asio::make_work_guard(*loops_[i]));
        threads_.emplace_back([&loop = *loops_[i]] { loop.run(); });
    }
}

void RuntimeLoops::start() {
    start_threads(0);
}

void RuntimeLoops::run() {
    start_threads(1);
    first().run();
    stop();
}

void RuntimeLoops::stop() {
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

}  // namespace lumenvale::host
