// The account behind a TCP connection on this computer, asked of the kernel's socket table:
// this process's own connections over IPv4 and IPv6, another account's, and ends that belong to
// no connection or to one whose client has closed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/src/connection_owner.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Connection {
    tcp::endpoint client;
    tcp::endpoint server;
};

// Accepts one connection on `listener` and gives its two ends as the server sees them; none when
// no client came within 20 s (a hang).
std::optional<Connection> accept_one(tcp::acceptor& listener) {
    pollfd ready{listener.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 20'000) != 1) return std::nullopt;
    tcp::socket accepted = listener.accept();
    return Connection{accepted.remote_endpoint(), accepted.local_endpoint()};
}

TEST(ConnectionOwner, OwnConnectionsOverIpv4AndIpv6) {
    asio::io_context loop;
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        boost::system::error_code error;
        tcp::acceptor listener(loop);
        const tcp::endpoint any_port(asio::ip::make_address(loopback), 0);
        listener.open(any_port.protocol(), error);
        if (!error) listener.bind(any_port, error);
        if (!error) listener.listen(4, error);
        if (error) {
            ASSERT_STREQ(loopback, "::1") << error.message();
            continue;  // no IPv6 on this machine
        }
        tcp::socket client(loop);
        client.connect(listener.local_endpoint());
        tcp::socket accepted = listener.accept();
        const tcp::endpoint from = accepted.remote_endpoint();
        const tcp::endpoint to = accepted.local_endpoint();
        EXPECT_EQ(tcp_client_account(from, to), ::geteuid()) << loopback;
        EXPECT_TRUE(tcp_client_is_own_account(from, to)) << loopback;
        // The server's own end is not the client's end of the connection from `to` to `from`.
        EXPECT_EQ(tcp_client_account(tcp::endpoint(from.address(), from.port() ^ 1), to),
                  std::nullopt)
            << loopback;
        // A client that has closed its socket no longer owns the connection.
        client.close();
        EXPECT_EQ(tcp_client_account(from, to), std::nullopt) << loopback;
        EXPECT_FALSE(tcp_client_is_own_account(from, to)) << loopback;
    }
}

TEST(ConnectionOwner, AnotherAccountsConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a connection as another account needs root";
    asio::io_context loop;
    tcp::acceptor listener(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = listener.local_endpoint().port();
    // The child connects as the other account and keeps its socket until the parent has asked.
    int asked[2];
    ASSERT_EQ(::pipe(asked), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(asked[1]);
        if (!testing::become(testing::other_uid)) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        char done;
        (void)::read(asked[0], &done, 1);
        ::_exit(0);
    }
    ::close(asked[0]);
    const auto connection = accept_one(listener);
    EXPECT_TRUE(connection) << "the other account's client did not connect";
    if (connection) {
        EXPECT_EQ(tcp_client_account(connection->client, connection->server), testing::other_uid);
        EXPECT_FALSE(tcp_client_is_own_account(connection->client, connection->server));
    }
    ::close(asked[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace lumenvale::platform
