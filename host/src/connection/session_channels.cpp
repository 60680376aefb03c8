#include "host/src/connection/session_channels.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <vector>

namespace lumenvale::host {

namespace asio = boost::asio;

// A signal's state: a kept wake, or the one task waiting for a wake.
struct Signal::Core {
    std::mutex mutex;
    bool kept = false;
    // The runtime is shutting down: no task is resumed any more.
    bool shut_down = false;
    // Posts the waiting task's resumption to the task's own executor.
    std::move_only_function<void()> waiter;
};

namespace {

// Keeps every signal of one runtime, so that when the runtime shuts down the tasks still waiting
// are destroyed (as the runtime's own services destroy the operations they hold) and later wakes
// do nothing.
class SignalService final : public asio::execution_context::service {
  public:
    using key_type = SignalService;
    static asio::execution_context::id id;

    explicit SignalService(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<Signal::Core>& core) {
        std::lock_guard lock(mutex_);
        std::erase_if(cores_, [](const std::weak_ptr<Signal::Core>& c) { return c.expired(); });
        cores_.push_back(core);
    }

  private:
    void shutdown() override {
        std::vector<std::shared_ptr<Signal::Core>> cores;
        {
            std::lock_guard lock(mutex_);
            for (auto& weak : cores_) {
                if (auto core = weak.lock()) cores.push_back(std::move(core));
            }
            cores_.clear();
        }
        for (auto& core : cores) {
            std::move_only_function<void()> waiter;
            {
                std::lock_guard lock(core->mutex);
                core->shut_down = true;
                waiter = std::move(core->waiter);
            }
            // Destroying the waiter destroys its task, which may drop other signals.
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Signal::Core>> cores_;
};

asio::execution_context::id SignalService::id;

// A wake given on the waiting task's own strand (the reader waking the record loop, the loop
// waking the reader) continues the work of this thread: it runs the task next, once the running
// handler returns, instead of waking another thread to take the strand over. The resumption is
// deferred on the runtime as a continuation, then enters the strand; a strand's own queue would
// hand it to any thread. False for every other case, which the caller posts as usual.
template <class Strand, class Handler>
bool continue_on_strand(const Strand* strand, const asio::any_io_executor& executor,
                        Handler& handler) {
    if (strand == nullptr || !strand->running_in_this_thread()) return false;
    asio::defer(strand->get_inner_executor(), [executor, handler = std::move(handler)]() mutable {
        asio::dispatch(executor, std::move(handler));
    });
    return true;
}

template <class Handler>
bool continue_on_this_thread(const asio::any_io_executor& executor, Handler& handler) {
    return continue_on_strand(executor.target<asio::strand<asio::any_io_executor>>(), executor,
                              handler) ||
           continue_on_strand(executor.target<asio::strand<asio::io_context::executor_type>>(),
                              executor, handler);
}

}  // namespace

bool running_in_this_thread(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->running_in_this_thread();
    }
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->running_in_this_thread();
    }
    return false;
}

Signal::Signal(const asio::any_io_executor& executor) : core_(std::make_shared<Core>()) {
    asio::use_service<SignalService>(asio::query(executor, asio::execution::context)).add(core_);
}

Signal::~Signal() = default;

void Signal::notify() {
    std::move_only_function<void()> waiter;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->shut_down) return;
        if (!core_->waiter) {
            core_->kept = true;
            return;
        }
        waiter = std::move(core_->waiter);
    }
    waiter();
}

asio::awaitable<void> Signal::wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        // A plain pointer: the initiation runs at once, while this signal is alive, and a lambda
        // holding an owning pointer in this expression is destroyed twice by g++ 12.
        [core = core_.get()](auto handler) {
            std::unique_lock lock(core->mutex);
            // Resumed through its own executor (the task's strand), never inside the notifier.
            auto resume = [handler = std::move(handler)]() mutable {
                const auto executor = asio::get_associated_executor(handler);
                if (!continue_on_this_thread(executor, handler)) {
                    asio::post(executor, std::move(handler));
                }
            };
            if (core->kept) {
                core->kept = false;
                lock.unlock();
                resume();
                return;
            }
            core->waiter = std::move(resume);
        },
        asio::use_awaitable);
}

}  // namespace lumenvale::host
