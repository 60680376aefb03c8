// The helper as a real process: the socket hand-over lines on its standard input, a listening
// socket handed over through them, and the stop watcher.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "host/src/app/handover.h"
#include "host/src/common/text.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "platform/src/socket_handover.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1 at a port of its own, as the service would hold it.
class ServiceSocket {
  public:
    ServiceSocket() {
        const auto listener = testing::listen_on_loopback(64);
        EXPECT_GE(listener.fd, 0);
        fd_ = listener.fd;
        port_ = listener.port;
    }
    ~ServiceSocket() { ::close(fd_); }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class HelperProcessTest : public ::testing::Test {
  protected:
    std::vector<std::string> environment() const {
        return {sandbox.environment(), "COMPUTERNAME=DESK"};
    }
    std::unique_ptr<testing::HelperProcess> start(std::vector<std::string> args = {},
                                                  const std::vector<int>& inherited = {}) {
        std::vector<std::string> all{"--dir", (sandbox.path() / "data").string()};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<testing::HelperProcess>(testing::built_host_program(), all,
                                                        environment(), error_file(), inherited);
    }
    std::filesystem::path error_file() const { return sandbox.path() / "helper.err"; }
    std::string errors() const { return testing::read_file(error_file()); }
    // The hand-over line of `socket` for the helper `helper`, found at descriptor 3.
    std::string listen_line(const ServiceSocket& socket, const testing::HelperProcess& helper,
                            int inherited_fd = 3) {
        auto info = platform::duplicate_socket(socket.fd(), helper.pid(), inherited_fd);
        EXPECT_TRUE(info);
        return "listen " + lower_hex(*info) + "\n";
    }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (errors().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testing::RootSandbox sandbox;
};

// Hand-over text that ends the helper at start-up, and the message it ends with.
TEST_F(HelperProcessTest, HandOverLinesThatEndTheHelper) {
    const std::string no_sockets =
        "lumenvale-host: no sockets to listen on: the helper is started by the Lumenvale Host "
        "service (or give --port)\n";
    const struct {
        std::string name;
        std::function<std::string(const ServiceSocket&, const testing::HelperProcess&)> input;
        std::string error;
    } cases[] = {
        {"start first", [](auto&, auto&) { return std::string("start\n"); }, no_sockets},
        {"listen alone and other lines are ignored",
         [](auto&, auto&) { return std::string("listen\n  listen  \nhello\n\n start \n"); },
         no_sockets},
        {"end of input before start", [](auto&, auto&) { return std::string("listen\n"); },
         "lumenvale-host: the service didn't hand over its sockets\n"},
        {"627 bytes", [](auto&, auto&) { return "listen " + std::string(1254, 'a') + "\nstart\n"; },
         "lumenvale-host: the service's socket came garbled\n"},
        {"629 bytes", [](auto&, auto&) { return "listen " + std::string(1258, 'a') + "\nstart\n"; },
         "lumenvale-host: the service's socket came garbled\n"},
        {"pairs that are no hex digits are skipped, leaving too few",
         [](auto&, auto&) { return "listen " + std::string(1254, 'a') + "zz\nstart\n"; },
         "lumenvale-host: the service's socket came garbled\n"},
        {"information made for another process",
         [this](const ServiceSocket& socket, const testing::HelperProcess&) {
             auto info = platform::duplicate_socket(socket.fd(), ::getpid(), 3);
             return "listen " + lower_hex(*info) + "\nstart\n";
         },
         "lumenvale-host: can't take over the service's socket: Invalid argument (os error 22)\n"},
        {"a descriptor the helper does not have",
         [this](const ServiceSocket& socket, const testing::HelperProcess& helper) {
             return listen_line(socket, helper, 9) + "start\n";
         },
         "lumenvale-host: can't take over the service's socket: Bad file descriptor (os error "
         "9)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceSocket socket;
        auto helper = start({}, {socket.fd()});
        const std::string input = c.input(socket, *helper);
        helper->write_input(input);
        // The input stays open, as the service keeps it: only the case that needs its end
        // closes it.
        if (input.find("start") == std::string::npos) helper->close_input();
        EXPECT_EQ(helper->wait(10s), 1);
        EXPECT_EQ(errors(), c.error);
    }
    // The no-sockets end comes after the identity and the devices were loaded.
    EXPECT_TRUE(std::filesystem::exists(sandbox.path() / "data" / "identity"));
}

TEST_F(HelperProcessTest, HandedOverSocketAcceptsAPhone) {
    ServiceSocket socket;
    auto helper = start({}, {socket.fd()});
    // Blanks and a carriage return around the words are accepted.
    const std::string line = listen_line(socket, *helper);
    helper->write_input("  " + line.substr(0, line.size() - 1) + " \r\n  start\t\n");
    // Phones reach it on the port of the socket it took over.
    ASSERT_TRUE(log_has(") listening on port " + std::to_string(socket.port()) + "\n")) << errors();

    auto phone = phone::PhoneClient::connect("127.0.0.1", socket.port());
    ASSERT_TRUE(phone) << phone.error();
    ASSERT_TRUE(
        phone->handshake(phone::new_phone_identity("Ann's phone"), proto::HandshakeMode::Plain))
        << errors();
    EXPECT_TRUE(log_has("Ann's phone is waiting to pair")) << errors();
    EXPECT_TRUE(std::regex_search(
        errors(),
        std::regex(
            R"(Ann's phone \([0-9a-f]{16}\) connected from 127\.0\.0\.1:\d+, trusted: false\n)")))
        << errors();

    // "STOP" is not the stop line; "stop" ends the helper with the phone still connected.
    helper->write_input("STOP\n");
    EXPECT_EQ(helper->wait(300ms), std::nullopt);
    EXPECT_EQ(helper->stop(), 0);
    EXPECT_TRUE(errors().ends_with(" stopping\n")) << errors();
    EXPECT_TRUE(phone->closed_within(5s));
}

TEST_F(HelperProcessTest, ClosedInputEndsAHelperOnItsOwnPort) {
    auto helper = start({"--port", "0"});
    ASSERT_TRUE(log_has("listening on port 0")) << errors();
    helper->close_input();
    EXPECT_EQ(helper->wait(5s), 0);
    EXPECT_TRUE(errors().ends_with(" stopping\n"));
}

TEST_F(HelperProcessTest, DirWithoutAValueFallsBackToTheDefaultFolder) {
    auto helper = std::make_unique<testing::HelperProcess>(
        testing::built_host_program(), std::vector<std::string>{"--port", "0", "--dir"},
        environment(), error_file());
    ASSERT_TRUE(log_has("listening on port 0")) << errors();
    EXPECT_EQ(helper->stop(), 0);
    EXPECT_TRUE(std::filesystem::exists(sandbox.roots.host_data_folder / "identity"));
}

}  // namespace
}  // namespace lumenvale::host
