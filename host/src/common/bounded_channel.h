// A bounded channel between threads: many senders, one receiver, a fixed number of slots.
//
// Producers that must never wait (the capture and sound threads) put items in with `try_send`,
// which fails at once when the channel is full or its receiver is gone. Senders are copies of
// one another; the channel closes for the receiver when the last sender is dropped and every
// item is taken. The receiver takes items without waiting (`try_receive`) or waits for one
// (`receive_for`); a task on an asynchronous runtime registers `set_ready_callback` to be woken
// when an item arrives or the channel closes (the callback runs on the sending thread, outside
// the channel's lock, and must only post a wake-up).
//
// Any end may be used from any thread; each end object belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumenvale::host {

enum class TrySend { sent, full, closed };

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::function<void()> ready;
};
}  // namespace detail

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity);

template <class T>
class ChannelSender {
  public:
    ChannelSender() = default;
    ChannelSender(const ChannelSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    ChannelSender& operator=(const ChannelSender& other) {
        if (this != &other) {
            ChannelSender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
    ChannelSender& operator=(ChannelSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~ChannelSender() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Puts the item in without waiting; on failure the item is dropped.
    TrySend try_send(T item) {
        if (!state_) return TrySend::closed;
        std::function<void()> ready;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return TrySend::closed;
            if (state_->items.size() >= state_->capacity) return TrySend::full;
            state_->items.push_back(std::move(item));
            ready = state_->ready;
        }
        state_->arrived.notify_one();
        if (ready) ready();
        return TrySend::sent;
    }

    // True once the receiving end is gone.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t);
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::function<void()> ready;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) ready = state_->ready;
        }
        state_->arrived.notify_all();
        if (ready) ready();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
  public:
    ChannelReceiver() = default;
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    std::optional<T> try_receive() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return take();
    }

    // Waits up to `timeout` for an item; none on timeout or when the channel closed.
    std::optional<T> receive_for(std::chrono::nanoseconds timeout) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_for(lock, timeout,
                                 [&] { return !state_->items.empty() || state_->senders == 0; });
        return take();
    }

    // True when every sender is gone and nothing is left to take.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    void set_ready_callback(std::function<void()> ready) {
        std::lock_guard lock(state_->mutex);
        state_->ready = std::move(ready);
    }

  private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t);
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}

    std::optional<T> take() {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        return item;
    }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->ready = nullptr;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel with room for `capacity` items (at least 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace lumenvale::host
