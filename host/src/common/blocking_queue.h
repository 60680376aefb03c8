// A queue between plain threads: `push` waits while the queue holds `capacity` items (0 means no
// limit), `pop` waits for an item. With a `Weigh` other than `CountItems` the capacity counts
// what it weighs (bytes, say); an item is let in while the load is below the capacity. Closing it
// drops what is queued, fails every push and ends every pop, waiting ones included.
//
// Any thread may use it; it is shared through a counted reference.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace lumenvale::host {

struct CountItems {
    template <typename T>
    std::size_t operator()(const T&) const {
        return 1;
    }
};

template <typename T, typename Weigh = CountItems>
class BlockingQueue {
  public:
    explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue is closed (the item is dropped).
    bool push(T item) { return put(std::move(item), true); }

    // Like `push`, but a waiting `pop` is not woken for this item: a later `push` or
    // `wake_consumer` does that, so a producer that queues several items in a row wakes the
    // consumer once. A push that has to wait for room wakes it first: a full queue never waits
    // for a consumer that was not told.
    bool push_quietly(T item) { return put(std::move(item), false); }

    // Wakes a waiting `pop` for the items queued quietly.
    void wake_consumer() { ready_.notify_one(); }

    // The next item; none once the queue is closed.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        return take(lock);
    }

    // The next item when one is queued, without waiting.
    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        if (closed_ || items_.empty()) return std::nullopt;
        return take(lock);
    }

    // Closes the queue; answers what was still queued.
    std::deque<T> close() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
            load_ = 0;
        }
        room_.notify_all();
        ready_.notify_all();
        return dropped;
    }

  private:
    bool put(T item, bool wake) {
        std::unique_lock lock(mutex_);
        const auto has_room = [&] { return closed_ || capacity_ == 0 || load_ < capacity_; };
        if (!has_room()) {
            if (!items_.empty()) ready_.notify_one();
            room_.wait(lock, has_room);
        }
        if (closed_) return false;
        load_ += Weigh{}(item);
        items_.push_back(std::move(item));
        lock.unlock();
        if (wake) ready_.notify_one();
        return true;
    }

    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        load_ -= Weigh{}(*item);
        lock.unlock();
        room_.notify_one();
        return item;
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::size_t load_ = 0;
    bool closed_ = false;
};

}  // namespace lumenvale::host
