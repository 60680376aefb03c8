// Recorders for the tests: a listener's channel that keeps the frames offered to it, up to a
// capacity (further offers fail as on a full channel) and can be closed as when a session goes
// away; and a log sink that keeps its lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/src/frame_sender.h"
#include "host/src/log_sink.h"

namespace lumenvale::host::testing {

class FrameCollector final : public FrameSender {
  public:
    explicit FrameCollector(std::size_t capacity = 1 << 20) : capacity_(capacity) {}

    bool try_send(std::vector<std::uint8_t> frame) override {
        std::lock_guard lock(mutex_);
        ++offered_;
        if (closed_ || frames_.size() >= capacity_) return false;
        frames_.push_back(std::move(frame));
        arrived_.notify_all();
        return true;
    }
    bool is_closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    std::vector<std::vector<std::uint8_t>> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::size_t offered() const {
        std::lock_guard lock(mutex_);
        return offered_;
    }
    // Waits until at least `n` frames were kept; false after `limit`.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::vector<std::uint8_t>> frames_;
    std::size_t capacity_;
    std::size_t offered_ = 0;
    bool closed_ = false;
};

// The lines live as long as any sink made from the recorder, so a thread that outlives the test
// body still writes somewhere valid.
class LogRecorder {
  public:
    LogSink sink() {
        return [state = state_](std::string_view line) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    std::size_t count(std::string_view line) const {
        std::lock_guard lock(state_->mutex);
        std::size_t n = 0;
        for (const auto& l : state_->lines) n += l == line ? 1 : 0;
        return n;
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls `done` until it answers true or `limit` passes.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace lumenvale::host::testing
