#include "host/src/session_channels.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumenvale::host {

// A channel of one empty message: a full channel is a kept wake.
struct Signal::Channel {
    explicit Channel(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Signal::Signal(const boost::asio::any_io_executor& executor)
    : channel_(std::make_unique<Channel>(executor)) {}

Signal::~Signal() = default;

void Signal::notify() {
    channel_->channel.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> Signal::wait() {
    co_await channel_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace lumenvale::host
