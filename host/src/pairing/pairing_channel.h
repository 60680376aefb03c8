// A one-shot channel carrying one pairing decision from the control request that types a phone's
// code to the session that waits for it.
//
// The sending end sits in the waiting list; the receiving end is held by the phone's session.
// Either end may be dropped at any time from any thread: a send to a dropped receiver fails, and
// a receiver whose sender went away without a value sees the channel closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumenvale::host {

// The decision a waiting session receives; the control requests send only `pairing_answer_trust`.
using PairingAnswer = std::uint8_t;
inline constexpr PairingAnswer pairing_answer_trust = 1;

namespace detail {
struct PairingChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<PairingAnswer> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::function<void()> on_change;  // set by the receiver; called outside the lock
};
}  // namespace detail

class PairingReceiver;

class PairingSender {
  public:
    PairingSender() = default;
    ~PairingSender() { release(); }
    PairingSender(PairingSender&& other) noexcept : state_(std::move(other.state_)) {}
    PairingSender& operator=(PairingSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }

    // False when the receiver was dropped (nothing is delivered).
    bool send(PairingAnswer answer) {
        std::function<void()> notify;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive || state_->value) return false;
            state_->value = answer;
            notify = state_->on_change;
        }
        state_->changed.notify_all();
        if (notify) notify();
        return true;
    }
    // True once the receiver has been dropped.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    friend std::pair<PairingSender, PairingReceiver> make_pairing_channel();
    explicit PairingSender(std::shared_ptr<detail::PairingChannelState> state)
        : state_(std::move(state)) {}
    void release() {
        if (!state_) return;
        std::function<void()> notify;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            notify = state_->on_change;
        }
        state_->changed.notify_all();
        if (notify) notify();
        state_.reset();
    }

    std::shared_ptr<detail::PairingChannelState> state_;
};

class PairingReceiver {
  public:
    PairingReceiver() = default;
    ~PairingReceiver() { release(); }
    PairingReceiver(PairingReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    PairingReceiver& operator=(PairingReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }

    // The answer once it has come.
    std::optional<PairingAnswer> try_receive() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // True when the sender went away without an answer.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->value && !state_->sender_alive;
    }
    // Blocks until an answer comes (its value) or the sender goes away (none).
    std::optional<PairingAnswer> wait() const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->value || !state_->sender_alive; });
        return state_->value;
    }
    // Calls `notify` (from the sender's thread) when an answer comes or the sender goes away;
    // an asynchronous waiter posts to its executor from there.
    void on_change(std::function<void()> notify) {
        std::lock_guard lock(state_->mutex);
        state_->on_change = std::move(notify);
    }

  private:
    friend std::pair<PairingSender, PairingReceiver> make_pairing_channel();
    explicit PairingReceiver(std::shared_ptr<detail::PairingChannelState> state)
        : state_(std::move(state)) {}
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->on_change = nullptr;
        }
        state_.reset();
    }

    std::shared_ptr<detail::PairingChannelState> state_;
};

inline std::pair<PairingSender, PairingReceiver> make_pairing_channel() {
    auto state = std::make_shared<detail::PairingChannelState>();
    return {PairingSender(state), PairingReceiver(state)};
}

}  // namespace lumenvale::host
