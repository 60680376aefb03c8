// The small synchronisation pieces a phone session is built from: a `Signal` that wakes one
// waiting task, a `Notification` that keeps one wake for whoever looks next, bounded channels
// between producers on any thread and one consumer task, and a watch channel that publishes the
// latest value of a setting.
//
// A consumer never waits on a channel directly: every channel (and every notification) is given
// the consumer's one `Signal`, wakes it when something arrives, and the consumer then tries its
// sources in the order it chooses without waiting. So a task that waits for several things at
// once loses nothing when one of them wins: the others stay where they are.
//
// Producers and notifiers may run on any thread; they never wait. A producer that must not drop
// what it sends is told when room appears instead (`try_send_or_notice`), and waits for that
// notice in its own way (a task on its signal, a thread on its condition). A `Signal` has one
// waiter at a time; a channel has one receiver.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumenvale::host {

// True when the calling thread runs `executor`, a strand of one of the runtime's kinds.
bool running_in_this_thread(const boost::asio::any_io_executor& executor);

// Wakes one waiting task. A wake given while nobody waits is kept (once) for the next wait, so
// a task that checks its sources and then waits never misses one that arrived in between.
class Signal {
  public:
    explicit Signal(const boost::asio::any_io_executor& executor);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Any thread; never waits. Once the runtime has shut down it does nothing.
    void notify();
    // The waiting task resumes on its own executor.
    boost::asio::awaitable<void> wait();

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

// One kept wake for a task that waits on its `Signal`: `notify` sets it (from any thread) and
// wakes the task; the task sees it with `is_set` and consumes it with `take`.
class Notification {
  public:
    explicit Notification(std::shared_ptr<Signal> wake) : wake_(std::move(wake)) {}

    void notify() {
        set_.store(true);
        wake_->notify();
    }
    bool is_set() const { return set_.load(); }
    bool take() { return set_.exchange(false); }

  private:
    std::atomic<bool> set_{false};
    std::shared_ptr<Signal> wake_;
};

// ---- bounded channels

namespace detail {
template <class T>
struct SessionChannelState {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::shared_ptr<Signal> wake;  // the receiver's
    // Producers that found the channel full, told once it has drained to half or closed.
    std::vector<std::function<void()>> room_notices;

    void wake_receiver(std::unique_lock<std::mutex>& lock) {
        std::shared_ptr<Signal> signal = wake;
        lock.unlock();
        if (signal) signal->notify();
    }
    // Called with the lock held after an item was taken: the notices that are due, to be called
    // once the lock is released. A waiting producer is told when half of the channel is free, not
    // for every single place, so a full channel does not wake it once per item.
    std::vector<std::function<void()>> due_room_notices() {
        std::vector<std::function<void()>> due;
        if (!room_notices.empty() && items.size() <= capacity / 2) due.swap(room_notices);
        return due;
    }
};
}  // namespace detail

enum class QueueSend : std::uint8_t { sent, full, closed };

template <class T>
class Receiver;

// The sending end; copies share the channel, which closes when the last one is dropped.
template <class T>
class Sender {
  public:
    Sender() = default;
    ~Sender() { release(); }
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }

    explicit operator bool() const { return state_ != nullptr; }

    // Puts the item in without waiting; `full` and `closed` drop it.
    QueueSend try_send(T item) { return try_send_or_notice(item, nullptr); }
    // Puts the item in when there is room (moving from `item`). On `full` the item stays with
    // the caller and `room` (when given) is kept: it is called once, when the receiver has taken
    // the channel down to half its capacity or has gone, on the thread that did so and outside
    // the channel's lock, so it must only wake someone. On `closed` the item stays too.
    QueueSend try_send_or_notice(T& item, std::function<void()> room) {
        if (!state_) return QueueSend::closed;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return QueueSend::closed;
        if (state_->items.size() >= state_->capacity) {
            if (room) state_->room_notices.push_back(std::move(room));
            return QueueSend::full;
        }
        const bool was_empty = state_->items.empty();
        state_->items.push_back(std::move(item));
        // The receiver empties the channel before it waits, so only the first item wakes it.
        if (was_empty) state_->wake_receiver(lock);
        return QueueSend::sent;
    }
    // True once the receiver is gone.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::SessionChannelState<T>> state)
        : state_(std::move(state)) {}
    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_receiver(lock);
        state_.reset();
    }

    std::shared_ptr<detail::SessionChannelState<T>> state_;
};

// What a receiver finds: an item, nothing yet, or a channel that no sender can fill any more.
template <class T>
struct Received {
    std::optional<T> item;
    bool closed = false;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    ~Receiver() { release(); }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    explicit operator bool() const { return state_ != nullptr; }

    // The signal to wake when an item arrives or the last sender goes; woken at once when
    // something is already there.
    void set_wake(std::shared_ptr<Signal> wake) {
        std::unique_lock lock(state_->mutex);
        state_->wake = std::move(wake);
        if (!state_->items.empty() || state_->senders == 0) state_->wake_receiver(lock);
    }
    // True when no item waits.
    bool empty() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.empty();
    }
    // Takes the oldest item without waiting; `closed` only once the channel is empty.
    Received<T> try_receive() {
        std::vector<std::function<void()>> due;
        Received<T> got;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) return {std::nullopt, state_->senders == 0};
            got.item.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            due = state_->due_room_notices();
        }
        for (auto& notice : due) notice();
        return got;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::SessionChannelState<T>> state)
        : state_(std::move(state)) {}
    void release() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        std::vector<std::function<void()>> notices;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->wake.reset();
            dropped.swap(state_->items);
            notices.swap(state_->room_notices);
        }
        state_.reset();
        // Producers waiting for room find the channel closed.
        for (auto& notice : notices) notice();
    }

    std::shared_ptr<detail::SessionChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::SessionChannelState<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---- watch channel

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct SessionWatchState {
    std::mutex mutex;
    T value{};
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Signal>> wakes;

    void wake_all(std::unique_lock<std::mutex>& lock) {
        std::vector<std::shared_ptr<Signal>> signals;
        std::erase_if(wakes, [&](const std::weak_ptr<Signal>& weak) {
            auto signal = weak.lock();
            if (!signal) return true;
            signals.push_back(std::move(signal));
            return false;
        });
        lock.unlock();
        for (auto& signal : signals) signal->notify();
    }
};
}  // namespace detail

// The publishing end of a watch channel: subscribers see the latest value after a change, not
// every change. Dropping it closes the channel.
template <class T>
class WatchSender {
  public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::SessionWatchState<T>>()) {
        state_->value = std::move(initial);
    }
    ~WatchSender() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        state_->wake_all(lock);
    }
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            WatchSender dropped(std::move(*this));
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;

    // Replaces the value and wakes every subscriber.
    void publish(T value) {
        std::unique_lock lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all(lock);
    }
    T value() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A subscriber that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  private:
    std::shared_ptr<detail::SessionWatchState<T>> state_;
};

enum class WatchChange : std::uint8_t { unchanged, changed, closed };

template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;

    void set_wake(const std::shared_ptr<Signal>& wake) {
        std::lock_guard lock(state_->mutex);
        state_->wakes.push_back(wake);
    }
    // Whether a value newer than the last one seen was published (without marking it seen).
    WatchChange poll() const {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) return WatchChange::changed;
        return state_->closed ? WatchChange::closed : WatchChange::unchanged;
    }
    // The latest value, now marked seen.
    T take() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

  private:
    friend class WatchSender<T>;
    explicit WatchReceiver(std::shared_ptr<detail::SessionWatchState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }

    std::shared_ptr<detail::SessionWatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

}  // namespace lumenvale::host
