// The slot through which a worker thread hands one result to the window that started it: the
// window polls it on its timer ticks and learns whether the worker ended without a result.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace lumenvale::setup {

template <class Result>
class WorkerSlot {
  public:
    void put(Result result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    // The worker ended (with or without a result).
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // The result when it came; `closed` tells whether the worker ended without one.
    std::optional<Result> take(bool& closed) {
        std::lock_guard lock(mutex_);
        closed = closed_;
        return std::exchange(result_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::optional<Result> result_;
    bool closed_ = false;
};

}  // namespace lumenvale::setup
