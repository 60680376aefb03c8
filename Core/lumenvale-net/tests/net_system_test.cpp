// A closed socket (never opened, or closed) is safe to call: every call fails with the system's
// bad-descriptor error, spelled as every socket error is, and it has no handle.
#include "lumenvale-net/src/net_system.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumenvale::net {
namespace {

template <typename T>
std::optional<SocketError> error_of(const std::expected<T, SocketError>& result) {
    if (result) return std::nullopt;
    return result.error();
}

TEST(ClosedUdpSocket, EveryCallFailsWithTheBadDescriptorError) {
    UdpSocket socket;
    std::uint8_t buffer[8]{};
    const UdpEndpoint to{false, {127, 0, 0, 1}, 9};
    const std::vector<std::pair<std::string, std::function<std::optional<SocketError>()>>> calls = {
        {"bind", [&] { return error_of(socket.bind(to)); }},
        {"set_non_blocking", [&] { return error_of(socket.set_non_blocking()); }},
        {"local_address", [&] { return error_of(socket.local_address()); }},
        {"connect", [&] { return error_of(socket.connect(to)); }},
        {"send_to", [&] { return error_of(socket.send_to(buffer, to)); }},
        {"send", [&] { return error_of(socket.send(buffer)); }},
        {"receive_from", [&] { return error_of(socket.receive_from(buffer)); }},
    };
    socket.set_buffers(1024);
    for (const auto& [name, call] : calls) {
        const auto error = call();
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->kind, SocketErrorKind::other) << name;
        EXPECT_EQ(error->text(), "Bad file descriptor (os error 9)") << name;
    }
    EXPECT_FALSE(socket.is_open());
    EXPECT_EQ(socket.native(), no_socket);
}

}  // namespace
}  // namespace lumenvale::net
