// Channels between the tasks of the helper's asynchronous runtime.
//
// `make_async_channel<T>(executor, capacity)` gives a sending end, which any number of tasks and
// threads may hold (copies share the channel), and one receiving end. A capacity of 0 means
// unbounded. The ends tell each other when they go:
//   - once every sender is gone, the receiver takes what is left and then sees the end;
//   - once the receiver is gone (or anyone closes the channel), queued items are dropped and
//     every send fails, also one that was waiting for room.
// `send` waits for room; `try_send` never waits. Waits are cancellable like any Asio
// operation; a cancelled send has not put its item in.
//
// `WakeSignal` is the building block: one task waits on it, any thread wakes it, and a wake that
// comes before the wait is kept, so no wake-up is lost between a check and the wait. A waiting
// task is a pending timer operation of the runtime, so a runtime that shuts down drops it. A
// signal is always owned through a `shared_ptr` (`std::make_shared<WakeSignal>`).
//
// Any thread may use either end; one end object is used by one task at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumenvale::host {

class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
  public:
    explicit WakeSignal(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    // Any thread; a wake while one is already pending changes nothing.
    void wake() {
        std::lock_guard lock(mutex_);
        if (waiting_) {
            waiting_ = false;
            if (timer_.cancel() > 0) return;  // the waiting task goes on
        }
        pending_ = true;
    }

    // One task at a time, which keeps the signal alive while it waits. Throws the runtime's
    // cancellation error when cancelled; may also return without a wake (callers check their
    // condition again).
    boost::asio::awaitable<void> wait() {
        // The wait is a timer that a wake cancels; one already pending makes it a timer that has
        // expired. Set up under the lock, so no wake slips in between. (The initiation and the
        // token are named: temporaries in a co_await expression are not safe with this
        // compiler's coroutines.)
        auto initiation = [this](auto handler) {
            // A wake kept from before completes the wait at once, maybe on another thread,
            // whose task may then drop its last reference to the signal: the signal is kept
            // alive here until its lock is released.
            const std::shared_ptr<WakeSignal> keep = shared_from_this();
            std::lock_guard lock(mutex_);
            if (std::exchange(pending_, false)) {
                timer_.expires_at(boost::asio::steady_timer::time_point::min());
            } else {
                waiting_ = true;
                timer_.expires_at(boost::asio::steady_timer::time_point::max());
            }
            timer_.async_wait(std::move(handler));
        };
        const auto token = boost::asio::experimental::as_tuple(boost::asio::use_awaitable);
        co_await boost::asio::async_initiate<decltype((token)), void(boost::system::error_code)>(
            initiation, token);
    }

  private:
    std::mutex mutex_;
    boost::asio::steady_timer timer_;
    bool waiting_ = false;
    bool pending_ = false;
};

enum class AsyncSend { sent, full, closed };

namespace channel_detail {

template <typename T>
struct State {
    State(boost::asio::any_io_executor executor, std::size_t capacity)
        : executor(std::move(executor)),
          capacity(capacity),
          receiver_signal(std::make_shared<WakeSignal>(this->executor)) {}

    bool has_room() const { return capacity == 0 || items.size() < capacity; }

    // Closes the channel for everyone; answers the items that were still queued (dropped by the
    // caller, after the lock is released).
    std::deque<T> close() {
        std::deque<T> dropped;
        std::vector<std::shared_ptr<WakeSignal>> senders;
        std::shared_ptr<WakeSignal> receiver;
        {
            std::lock_guard lock(mutex);
            open = false;
            dropped.swap(items);
            senders.swap(waiting_senders);
            receiver = receiver_signal;
        }
        for (auto& signal : senders) signal->wake();
        if (receiver) receiver->wake();
        return dropped;
    }

    const boost::asio::any_io_executor executor;
    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> items;
    bool open = true;           // false once the receiver went or the channel was closed
    bool senders_gone = false;  // true once the last sender went
    std::shared_ptr<WakeSignal> receiver_signal;
    std::vector<std::shared_ptr<WakeSignal>> waiting_senders;
};

// Shared by every copy of one channel's sender; its end is the last sender's.
template <typename T>
struct SenderToken {
    explicit SenderToken(std::shared_ptr<State<T>> state) : state(std::move(state)) {}
    ~SenderToken() {
        std::shared_ptr<WakeSignal> receiver;
        {
            std::lock_guard lock(state->mutex);
            state->senders_gone = true;
            receiver = state->receiver_signal;
        }
        if (receiver) receiver->wake();
    }
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;

    std::shared_ptr<State<T>> state;
};

}  // namespace channel_detail

template <typename T>
class AsyncSender;
template <typename T>
class AsyncReceiver;
template <typename T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_channel(
    boost::asio::any_io_executor executor, std::size_t capacity);

template <typename T>
class AsyncSender {
  public:
    AsyncSender() = default;

    explicit operator bool() const { return token_ != nullptr; }

    // Puts the item in, waiting for room; false when the channel is closed (the item is
    // dropped).
    boost::asio::awaitable<bool> send(T item) {
        auto& state = *token_->state;
        for (;;) {
            std::shared_ptr<WakeSignal> signal;
            {
                std::unique_lock lock(state.mutex);
                if (!state.open) co_return false;
                if (state.has_room()) {
                    state.items.push_back(std::move(item));
                    auto receiver = state.receiver_signal;
                    lock.unlock();
                    receiver->wake();
                    co_return true;
                }
                signal = std::make_shared<WakeSignal>(state.executor);
                state.waiting_senders.push_back(signal);
            }
            WaitingSender forget_on_exit{state, signal};
            co_await signal->wait();
        }
    }

    // Puts the item in when there is room, without waiting.
    AsyncSend try_send(T item) {
        if (!token_) return AsyncSend::closed;
        auto& state = *token_->state;
        std::unique_lock lock(state.mutex);
        if (!state.open) return AsyncSend::closed;
        if (!state.has_room()) return AsyncSend::full;
        state.items.push_back(std::move(item));
        auto receiver = state.receiver_signal;
        lock.unlock();
        receiver->wake();
        return AsyncSend::sent;
    }

    // Closes the channel for everyone (queued items are dropped).
    void close_channel() {
        if (token_) token_->state->close();
    }

    bool is_closed() const {
        if (!token_) return true;
        std::lock_guard lock(token_->state->mutex);
        return !token_->state->open;
    }

  private:
    friend std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_channel<T>(
        boost::asio::any_io_executor, std::size_t);
    explicit AsyncSender(std::shared_ptr<channel_detail::SenderToken<T>> token)
        : token_(std::move(token)) {}

    struct WaitingSender {
        channel_detail::State<T>& state;
        std::shared_ptr<WakeSignal> signal;
        ~WaitingSender() {
            std::lock_guard lock(state.mutex);
            std::erase(state.waiting_senders, signal);
        }
    };

    std::shared_ptr<channel_detail::SenderToken<T>> token_;
};

// The outcome of a receive that does not wait.
enum class AsyncReceived { item, empty, ended };

template <typename T>
class AsyncReceiver {
  public:
    AsyncReceiver() = default;
    AsyncReceiver(AsyncReceiver&&) noexcept = default;
    AsyncReceiver& operator=(AsyncReceiver&& other) noexcept {
        if (this != &other) {
            if (state_) state_->close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~AsyncReceiver() {
        if (state_) state_->close();
    }

    explicit operator bool() const { return state_ != nullptr; }

    // The next item, waiting for one; none once every sender is gone and nothing is left, or
    // once the channel was closed.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            std::optional<T> item;
            switch (try_receive(item)) {
                case AsyncReceived::item:
                    co_return item;
                case AsyncReceived::ended:
                    co_return std::nullopt;
                case AsyncReceived::empty:
                    break;
            }
            const auto waker = signal();
            co_await waker->wait();
        }
    }

    // Takes the next item into `out` when there is one.
    AsyncReceived try_receive(std::optional<T>& out) {
        std::vector<std::shared_ptr<WakeSignal>> senders;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->items.empty()) {
                out.emplace(std::move(state_->items.front()));
                state_->items.pop_front();
                senders.swap(state_->waiting_senders);
            } else {
                return (!state_->open || state_->senders_gone) ? AsyncReceived::ended
                                                               : AsyncReceived::empty;
            }
        }
        for (auto& signal : senders) signal->wake();
        return AsyncReceived::item;
    }

    // Makes this receiver wake the same signal as `other`, so one task can wait for either.
    template <typename U>
    void share_signal_with(AsyncReceiver<U>& other) {
        auto shared = other.signal();
        std::lock_guard lock(state_->mutex);
        state_->receiver_signal = std::move(shared);
    }
    // Waits until something may have changed (an item, the end); used with `try_receive`.
    boost::asio::awaitable<void> wait() {
        const auto waker = signal();
        co_await waker->wait();
    }

    // Closes the channel: senders fail from now on. Answers what was still queued.
    std::deque<T> close() {
        if (!state_) return {};
        return state_->close();
    }

  private:
    template <typename U>
    friend class AsyncReceiver;
    friend std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_channel<T>(
        boost::asio::any_io_executor, std::size_t);
    explicit AsyncReceiver(std::shared_ptr<channel_detail::State<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<WakeSignal> signal() {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_signal;
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_channel(
    boost::asio::any_io_executor executor, std::size_t capacity) {
    auto state = std::make_shared<channel_detail::State<T>>(std::move(executor), capacity);
    return {AsyncSender<T>(std::make_shared<channel_detail::SenderToken<T>>(state)),
            AsyncReceiver<T>(state)};
}

}  // namespace lumenvale::host
