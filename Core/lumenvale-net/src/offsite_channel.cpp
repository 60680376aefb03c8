#include "lumenvale-net/src/offsite_channel.h"

namespace lumenvale::net {

bool OffsiteChannel::push(OffsiteEvent event) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || events_.size() >= offsite_channel_capacity) return false;
        events_.push_back(std::move(event));
        notify = notify_;
    }
    if (notify) notify();
    return true;
}

std::vector<OffsiteEvent> OffsiteChannel::take(std::size_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<OffsiteEvent> out;
    while (!events_.empty() && out.size() < limit) {
        out.push_back(std::move(events_.front()));
        events_.pop_front();
    }
    return out;
}

void OffsiteChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void OffsiteChannel::set_notifier(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

}  // namespace lumenvale::net
