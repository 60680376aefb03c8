// Recorders for the tests: the receiving end of a listener's bounded channel, which keeps the
// frames that arrive and can be closed as when a session goes away; and a log sink that keeps
// its lines.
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

#include "host/src/common/bounded_channel.h"
#include "host/src/common/log_sink.h"

namespace lumenvale::host::testing {

class FrameCollector {
  public:
    explicit FrameCollector(std::size_t capacity = 1 << 20) {
        auto [sender, receiver] = make_bounded_channel<std::vector<std::uint8_t>>(capacity);
        sender_ = std::move(sender);
        receiver_ = std::move(receiver);
    }

    // The sending end to hand out; each call makes another copy of it.
    ChannelSender<std::vector<std::uint8_t>> sender() const { return sender_; }
    // Lets go of the collector's own copy of the sending end.
    void drop_sender() { sender_ = {}; }
    // The receiving end goes away, as when a session ends.
    void close() { receiver_ = {}; }

    // Everything received so far (taking what waits in the channel).
    const std::vector<std::vector<std::uint8_t>>& frames() {
        while (receiver_) {
            auto frame = receiver_.try_receive();
            if (!frame) break;
            frames_.push_back(std::move(*frame));
        }
        return frames_;
    }
    std::size_t count() { return frames().size(); }
    // What waits in the channel, not yet taken.
    std::size_t waiting() const { return receiver_.size(); }
    // Waits until at least `n` frames arrived; false after `limit`.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (frames().size() < n) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero() || !receiver_) return false;
            if (auto frame = receiver_.receive_for(
                    std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50))))
                frames_.push_back(std::move(*frame));
        }
        return true;
    }

  private:
    ChannelSender<std::vector<std::uint8_t>> sender_;
    ChannelReceiver<std::vector<std::uint8_t>> receiver_;
    std::vector<std::vector<std::uint8_t>> frames_;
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
