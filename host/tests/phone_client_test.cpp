// The test phone's waits (for a frame, for the host's close) under signals: a signal that
// reaches the waiting thread interrupts its poll, and the wait must go on for the time left
// rather than report a close or a timeout that did not happen.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/tests/support/processes.h"
#include "lumenvale-proto/src/frame.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::phone {
namespace {

using namespace std::chrono_literals;

std::atomic<int> signals_taken{0};
void take_signal(int) {
    signals_taken.fetch_add(1);
}

// SIGUSR1 handled by `take_signal`, without SA_RESTART, for as long as it lives.
class SignalHandler {
  public:
    SignalHandler() {
        struct sigaction action {};
        action.sa_handler = take_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous_);
    }
    ~SignalHandler() { ::sigaction(SIGUSR1, &previous_, nullptr); }

  private:
    struct sigaction previous_ {};
};

// Signals `waiter` until it has taken `count` more signals.
void signal_until_taken(pthread_t waiter, int count) {
    const int wanted = signals_taken.load() + count;
    while (signals_taken.load() < wanted) {
        ::pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
}

TEST(PhoneClient, SignalsDuringItsWaitsNeitherEndThemNorReadAsTheHostClosing) {
    SignalHandler handler;
    const auto listener = host::testing::listen_on_loopback(1);
    ASSERT_GE(listener.fd, 0);

    auto client = PhoneClient::connect("127.0.0.1", listener.port);
    ASSERT_TRUE(client.has_value()) << client.error();
    const int host = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(host, 0);
    ::close(listener.fd);

    // The host answers only once the waiting phone has been interrupted several times: a wait
    // that ends at the first signal has given up before there is anything to read.
    const pthread_t waiter = ::pthread_self();
    std::thread host_side([&] {
        signal_until_taken(waiter, 5);
        const base::Bytes payload{1, 2, 3};
        const base::Bytes frame = proto::build_frame(proto::handshake_frame_kind, payload);
        (void)!::send(host, frame.data(), frame.size(), MSG_NOSIGNAL);
        signal_until_taken(waiter, 5);
        ::close(host);
    });
    const auto frame = client->read_frame(60s);
    const bool closed = client->closed_within(60s);
    host_side.join();

    ASSERT_TRUE(frame.has_value()) << client->failure();
    EXPECT_EQ(frame->kind, proto::handshake_frame_kind);
    EXPECT_EQ(frame->payload, (base::Bytes{1, 2, 3}));
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace lumenvale::phone
