// A one-shot channel carrying one pairing decision from the control request that types a phone's
// code to the session that waits for it.
//
// The sending end sits in the waiting list; the receiving end is held by the phone's session.
// Either end may be dropped at any time from any thread: a send to a dropped receiver fails, and
// a receiver whose sender went away without a value sees the channel closed.
//
// A way back tells the side that sent the answer how the pairing settled: the session reports
// whether the phone is paired and saved, and a session that ends first settles it as ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace lumenvale::host {

// The decision a waiting session receives; the control requests send only `pairing_answer_trust`.
using PairingAnswer = std::uint8_t;
inline constexpr PairingAnswer pairing_answer_trust = 1;

// What became of a pairing once the session took the answer: the phone is paired (and, when it
// was to be remembered, saved), its save failed, or the session ended before either.
enum class PairingSettled : std::uint8_t { pending, paired, not_saved, ended };

namespace detail {
struct PairingChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<PairingAnswer> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::function<void()> on_change;  // set by the receiver; called outside the lock

    // The way back: the session reports how the pairing settled.
    bool reporter_alive = false;
    PairingSettled settled = PairingSettled::pending;
    std::string failure;               // the save's error text, for `not_saved`
    std::function<void()> on_settled;  // set by the side that sent the answer; outside the lock

    // Under `mutex`: settles once; answers the callback to run after unlocking.
    std::function<void()> settle(PairingSettled how, std::string text = {}) {
        if (settled != PairingSettled::pending) return nullptr;
        settled = how;
        failure = std::move(text);
        return on_settled;
    }
};
}  // namespace detail

// The session's end of the way back, taken from the receiver with the answer. Dropping it
// without a report settles the pairing as `ended`.
class PairingReporter {
  public:
    PairingReporter() = default;
    explicit PairingReporter(std::shared_ptr<detail::PairingChannelState> state)
        : state_(std::move(state)) {}
    ~PairingReporter() { settle(PairingSettled::ended); }
    PairingReporter(PairingReporter&& other) noexcept : state_(std::move(other.state_)) {}
    PairingReporter& operator=(PairingReporter&& other) noexcept {
        if (this != &other) {
            settle(PairingSettled::ended);
            state_ = std::move(other.state_);
        }
        return *this;
    }

    void paired() { settle(PairingSettled::paired); }
    void not_saved(std::string error) { settle(PairingSettled::not_saved, std::move(error)); }

  private:
    void settle(PairingSettled how, std::string text = {}) {
        if (!state_) return;
        std::function<void()> notify;
        {
            std::lock_guard lock(state_->mutex);
            notify = state_->settle(how, std::move(text));
            state_->reporter_alive = false;
        }
        if (notify) notify();
        state_.reset();
    }

    std::shared_ptr<detail::PairingChannelState> state_;
};

// The answering side's view of the way back.
class PairingSettlement {
  public:
    PairingSettlement() = default;
    explicit PairingSettlement(std::shared_ptr<detail::PairingChannelState> state)
        : state_(std::move(state)) {}

    // `pending` until the session reports or ends; then how it settled and the save's error.
    std::pair<PairingSettled, std::string> settled() const {
        if (!state_) return {PairingSettled::ended, {}};
        std::lock_guard lock(state_->mutex);
        return {state_->settled, state_->failure};
    }
    // Calls `notify` (from the session's thread) when the pairing settles; at once when it has.
    void on_settled(std::function<void()> notify) {
        if (!state_) {
            notify();
            return;
        }
        bool now = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->on_settled = notify;
            now = state_->settled != PairingSettled::pending;
        }
        if (now) notify();
    }
    // Drops the callback (the waiter is done): what it holds need not outlive its runtime.
    void stop_watching() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->on_settled = nullptr;
    }

  private:
    std::shared_ptr<detail::PairingChannelState> state_;
};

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
    // The way back from the session, to learn how the pairing settles after a `send`.
    PairingSettlement settlement() const { return PairingSettlement(state_); }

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
    // The session's end of the way back, once it has the answer: the receiver may then go.
    PairingReporter take_reporter() {
        std::lock_guard lock(state_->mutex);
        state_->reporter_alive = true;
        return PairingReporter(state_);
    }

  private:
    friend std::pair<PairingSender, PairingReceiver> make_pairing_channel();
    explicit PairingReceiver(std::shared_ptr<detail::PairingChannelState> state)
        : state_(std::move(state)) {}
    void release() {
        if (!state_) return;
        std::function<void()> notify;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->on_change = nullptr;
            // A session that goes without taking the way back never pairs.
            if (!state_->reporter_alive) notify = state_->settle(PairingSettled::ended);
        }
        if (notify) notify();
        state_.reset();
    }

    std::shared_ptr<detail::PairingChannelState> state_;
};

inline std::pair<PairingSender, PairingReceiver> make_pairing_channel() {
    auto state = std::make_shared<detail::PairingChannelState>();
    return {PairingSender(state), PairingReceiver(state)};
}

}  // namespace lumenvale::host
