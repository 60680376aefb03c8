// An overlay TCP stream against the Linux kernel's own TCP: the stream tool embeds a node
// through the C library and connects to a kernel socket that listens on the overlay address of a
// second node, which carries its traffic through a TUN device (the node driver). 100 MB go each
// way at once; both ends hash what they sent and what they received. Needs root.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/tests/support/nat_bed.h"

namespace lumenvale::net::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t bytes_each_way = 100ull * 1024 * 1024;
constexpr std::uint16_t stream_port = 5201;

// The stream tool's generator (xorshift64), so both ends know what the other sends.
struct Pattern {
    std::uint64_t state;
    explicit Pattern(std::uint64_t seed) : state(seed ? seed : 1) {}
    void fill(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 8 == 0) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
            }
            out[i] = static_cast<std::uint8_t>(state >> (8 * (i % 8)));
        }
    }
};

struct KernelSide {
    std::uint64_t sent = 0, received = 0;
    std::string sent_digest, received_digest, error;
};

// Accepts one connection and sends and receives `bytes_each_way` at once, non-blocking.
KernelSide serve(int listener) {
    KernelSide side;
    pollfd wait_accept{listener, POLLIN, 0};
    if (poll(&wait_accept, 1, 120000) != 1) {
        side.error = "no connection came";
        return side;
    }
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        side.error = "accept failed";
        return side;
    }
    Pattern pattern(2);
    base::crypto::Sha256 sent_hash, received_hash;
    std::vector<std::uint8_t> out(65536), in(65536);
    std::size_t out_fill = 0, out_at = 0;
    while (side.sent < bytes_each_way || side.received < bytes_each_way) {
        pollfd p{fd, static_cast<short>(POLLIN | (side.sent < bytes_each_way ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 60000) != 1) {
            side.error = "the stream stalled";
            break;
        }
        if (side.sent < bytes_each_way && (p.revents & POLLOUT)) {
            if (out_at == out_fill) {
                out_fill = static_cast<std::size_t>(
                    std::min<std::uint64_t>(out.size(), bytes_each_way - side.sent));
                pattern.fill(out.data(), out_fill);
                sent_hash.update({out.data(), out_fill});
                out_at = 0;
            }
            const ssize_t n = send(fd, out.data() + out_at, out_fill - out_at, MSG_NOSIGNAL);
            if (n > 0) {
                out_at += static_cast<std::size_t>(n);
                side.sent += static_cast<std::uint64_t>(n);
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(fd, in.data(), in.size(), 0);
            if (n == 0) break;
            if (n > 0) {
                received_hash.update({in.data(), static_cast<std::size_t>(n)});
                side.received += static_cast<std::uint64_t>(n);
            }
        }
    }
    side.sent_digest = base::key_to_hex(sent_hash.finish());
    side.received_digest = base::key_to_hex(received_hash.finish());
    // Let the peer read the last bytes and close first.
    pollfd end{fd, POLLIN, 0};
    poll(&end, 1, 30000);
    close(fd);
    return side;
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// "<word> <count> <digest>" from the tool's report.
std::pair<std::uint64_t, std::string> report_line(const std::string& report,
                                                  const std::string& word) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string first, digest;
        std::uint64_t count = 0;
        if (fields >> first >> count >> digest && first == word) return {count, digest};
    }
    return {0, ""};
}

TEST(StreamToKernel, HundredMegabytesEachWayArriveWhole) {
    Namespaces n;
    const std::string ns = n.add("ks");
    Device node(ns, "node");  // the node driver's side, with the kernel socket
    Device app(ns, "app");    // the embedding application's side
    make_keys(node, n.directory());
    make_keys(app, n.directory());
    {
        std::ofstream peers(node.peers_file);
        peers << app.public_key << " endpoint=127.0.0.1:41642\n";
    }
    add_tun(n, node);
    start_driver(node, {});

    int listener = -1;
    in_namespace(ns, [&] {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(stream_port);
        std::memcpy(&at.sin_addr, node.overlay.data(), 4);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            listen(listener, 4) != 0) {
            throw std::runtime_error("kernel listener");
        }
    });
    KernelSide kernel;
    std::thread server([&] { kernel = serve(listener); });

    const std::string report_file = n.directory() + "/stream.out";
    {
        ChildProcess tool({"ip",
                           "netns",
                           "exec",
                           ns,
                           LV_NODE_STREAM,
                           "--key",
                           app.key_file,
                           "--listen",
                           "127.0.0.1:41642",
                           "--peer",
                           node.public_key,
                           "--endpoint",
                           "127.0.0.1:41641",
                           "--connect",
                           std::to_string(stream_port),
                           "--send",
                           std::to_string(bytes_each_way),
                           "--receive",
                           std::to_string(bytes_each_way),
                           "--seed",
                           "1"},
                          report_file);
        server.join();
        while (tool.running()) std::this_thread::sleep_for(20ms);
    }
    close(listener);
    ASSERT_EQ(kernel.error, "");
    const std::string report = read_text(report_file);
    const auto [tool_sent, tool_sent_digest] = report_line(report, "sent");
    const auto [tool_received, tool_received_digest] = report_line(report, "received");
    EXPECT_EQ(tool_sent, bytes_each_way) << report;
    EXPECT_EQ(kernel.received, bytes_each_way);
    EXPECT_EQ(tool_received, bytes_each_way) << report;
    EXPECT_EQ(kernel.sent, bytes_each_way);
    EXPECT_EQ(tool_sent_digest, kernel.received_digest) << report;
    EXPECT_EQ(tool_received_digest, kernel.sent_digest) << report;
    EXPECT_EQ(tool_sent_digest.size(), 64u);
}

}  // namespace
}  // namespace lumenvale::net::testing
