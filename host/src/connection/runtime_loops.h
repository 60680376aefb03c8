// The helper's runtime: a fixed set of event loops, each run by a thread of its own.
//
// A phone's connection, its reader, record loop and writer stay on one loop for the
// connection's whole life, so the steps of a session follow one another on one thread without
// handing work to another thread and waking it (on a loopback that hand-off costs more than the
// session's own work per message). Connections are spread over the loops in turn; work that is
// no connection's own (pipes, agents, the accept tasks) runs on the first loop. Posting to a
// loop from any thread is safe.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace lumenvale::host {

class RuntimeLoops {
  public:
    // `count` loops, at least one.
    explicit RuntimeLoops(unsigned count);
    // Stops every loop and waits for their threads.
    ~RuntimeLoops();
    RuntimeLoops(const RuntimeLoops&) = delete;
    RuntimeLoops& operator=(const RuntimeLoops&) = delete;

    boost::asio::io_context& first() { return *loops_.front(); }
    // The loop for the next connection, in turn; safe from any thread. The turn begins with the
    // second loop: the first carries the runtime's own services (accepting, the pipes), so it
    // takes a connection only once every other loop has one.
    boost::asio::io_context& next();

    // Runs every loop on a thread of its own and returns at once; the loops keep running while
    // they have nothing to do, until `stop`.
    void start();
    // Runs the first loop on the calling thread and the others on threads of their own; returns
    // once the first loop has no work left, after stopping the others.
    void run();
    // Stops every loop and waits for the threads `start` made.
    void stop();

  private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // An io_context whose services can be shut down and destroyed apart from the object.
    class Loop : public boost::asio::io_context {
      public:
        using io_context::destroy;
        using io_context::io_context;
        using io_context::shutdown;
    };

    // Starts a thread for each loop from `from` on, each kept running by a work guard.
    void start_threads(std::size_t from);

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{1};
};

}  // namespace lumenvale::host
