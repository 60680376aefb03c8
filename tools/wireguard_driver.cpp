// lumenvale-wg-driver: a test tool that carries the packets of one TUN device through one
// WireGuard session over one UDP socket, so that our session can be run against another
// WireGuard implementation with real traffic. Single-threaded: poll on the TUN device and the
// socket, and run the session's timers every 100 ms.
//
//   lumenvale-wg-driver --tun NAME --listen IPV4:PORT --private-key FILE --peer-key FILE
//                       [--endpoint IPV4:PORT] [--keepalive SECONDS] [--status FILE]
//                       [--capture FILE]
//
// Key files hold a 32-byte key in base64, as `wg genkey` and `wg pubkey` write them. The TUN
// device must exist (the caller creates and configures it). --status rewrites FILE every
// 100 ms with "handshake_age_ms tx_bytes rx_bytes" (age -1 before the first handshake).
// --capture writes the first handshake initiation received to FILE. Ends on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/wireguard.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net::wireguard;

volatile sig_atomic_t stopping = 0;

void on_signal(int) {
    stopping = 1;
}

std::optional<base::ByteArray<32>> read_key(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::string_view line = text.view();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto bytes = base::base64_decode(line);
    if (!file || !bytes || bytes->size() != 32) return std::nullopt;
    base::ByteArray<32> key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    base::wipe(bytes->data(), bytes->size());
    return key;
}

std::optional<sockaddr_in> parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1)
        return std::nullopt;
    const int port = std::atoi(text.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return std::nullopt;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

int open_tun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void write_file_atomically(const std::string& path, std::string_view content) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    std::rename(temporary.c_str(), path.c_str());
}

int usage() {
    std::cerr << "usage: lumenvale-wg-driver --tun NAME --listen IPV4:PORT --private-key FILE "
                 "--peer-key FILE [--endpoint IPV4:PORT] [--keepalive SECONDS] [--status FILE] "
                 "[--capture FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tun_name, listen, private_path, peer_path, endpoint_text, status_path, capture_path;
    int keepalive = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--tun")
            tun_name = value;
        else if (option == "--listen")
            listen = value;
        else if (option == "--private-key")
            private_path = value;
        else if (option == "--peer-key")
            peer_path = value;
        else if (option == "--endpoint")
            endpoint_text = value;
        else if (option == "--keepalive")
            keepalive = std::atoi(value.c_str());
        else if (option == "--status")
            status_path = value;
        else if (option == "--capture")
            capture_path = value;
        else
            return usage();
    }
    if (tun_name.empty() || listen.empty() || private_path.empty() || peer_path.empty())
        return usage();
    auto private_key = read_key(private_path);
    auto peer_key = read_key(peer_path);
    auto bind_address = parse_endpoint(listen);
    std::optional<sockaddr_in> endpoint;
    if (!endpoint_text.empty() && !(endpoint = parse_endpoint(endpoint_text))) return usage();
    if (!private_key || !peer_key || !bind_address) {
        std::cerr << "lumenvale-wg-driver: bad key file or listen address\n";
        return 2;
    }

    const int tun = open_tun(tun_name);
    if (tun < 0) {
        std::perror("lumenvale-wg-driver: tun");
        return 1;
    }
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (udp < 0 ||
        bind(udp, reinterpret_cast<sockaddr*>(&*bind_address), sizeof *bind_address) < 0) {
        std::perror("lumenvale-wg-driver: udp");
        return 1;
    }
    // Room for bursts: a slow build of the driver must not lose datagrams to a full buffer.
    const int buffer_bytes = 8 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes);
    setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_bytes, sizeof buffer_bytes);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    SessionConfig config;
    config.static_private = base::Secret<32>{std::span<const std::uint8_t, 32>(*private_key)};
    base::wipe(private_key->data(), private_key->size());
    config.peer_public = *peer_key;
    if (keepalive > 0) config.persistent_keepalive = std::chrono::seconds{keepalive};
    config.local_index = 1 << 8;
    Session session(std::move(config), base::system_clock(), base::system_random());

    base::Bytes in(65535), out(65535 + 148);
    auto send = [&](const TunnelResult& result) {
        if (result.answer != TunnelAnswer::write_to_network || !endpoint) return;
        sendto(udp, result.packet.data(), result.packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&*endpoint), sizeof *endpoint);
    };
    bool captured = capture_path.empty();
    auto last_timers = std::chrono::steady_clock::now();
    while (!stopping) {
        pollfd fds[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
        const int ready = poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR) break;
        // Drain each ready descriptor in turns of up to `burst` packets, so one wake-up
        // carries many packets while neither direction starves the other.
        constexpr int burst = 64;
        for (int i = 0; i < burst && (fds[0].revents & POLLIN); ++i) {
            const ssize_t size = read(tun, in.data(), in.size());
            if (size <= 0) break;
            send(session.encapsulate(base::ByteView(in.data(), size), out));
        }
        for (int i = 0; i < burst && (fds[1].revents & POLLIN); ++i) {
            sockaddr_in source{};
            socklen_t source_size = sizeof source;
            const ssize_t size = recvfrom(udp, in.data(), in.size(), 0,
                                          reinterpret_cast<sockaddr*>(&source), &source_size);
            if (size <= 0) break;
            const base::ByteView message(in.data(), size);
            if (!captured && size == 148 && in[0] == 1) {
                write_file_atomically(capture_path,
                                      std::string_view(reinterpret_cast<char*>(in.data()), size));
                captured = true;
            }
            const base::ByteView source_ip(reinterpret_cast<const std::uint8_t*>(&source.sin_addr),
                                           4);
            TunnelResult result = session.decapsulate(source_ip, message, out);
            if (result.answer == TunnelAnswer::error) {
                std::cerr << "lumenvale-wg-driver: refused a message: " << to_string(result.error)
                          << "\n";
            } else {
                endpoint = source;  // the peer roams
            }
            while (result.answer == TunnelAnswer::write_to_network) {
                send(result);
                result = session.decapsulate(source_ip, {}, out);
            }
            if (result.answer == TunnelAnswer::write_to_tunnel_ipv4 ||
                result.answer == TunnelAnswer::write_to_tunnel_ipv6) {
                if (write(tun, result.packet.data(), result.packet.size()) < 0) {
                    std::perror("lumenvale-wg-driver: tun write");
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_timers >= std::chrono::milliseconds{100}) {
            last_timers = now;
            send(session.update_timers(out));
            if (!status_path.empty()) {
                const SessionStats stats = session.stats();
                const long long age = stats.time_since_last_handshake
                                          ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                *stats.time_since_last_handshake)
                                                .count()
                                          : -1;
                write_file_atomically(status_path, std::to_string(age) + " " +
                                                       std::to_string(stats.tx_bytes) + " " +
                                                       std::to_string(stats.rx_bytes) + "\n");
            }
        }
    }
    close(udp);
    close(tun);
    return 0;
}
