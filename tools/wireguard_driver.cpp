// lumenvale-wg-driver: a test tool that carries the packets of one TUN device through one
// WireGuard session over one UDP socket, so that our session can be run against another
// WireGuard implementation with real traffic.
//
//   lumenvale-wg-driver --tun NAME --listen IPV4:PORT --private-key FILE --peer-key FILE
//                       [--endpoint IPV4:PORT] [--keepalive SECONDS] [--status FILE]
//                       [--capture FILE]
//
// Key files hold a 32-byte key in base64, as `wg genkey` and `wg pubkey` write them. The TUN
// device must exist (the caller creates and configures it). --status rewrites FILE every
// 100 ms with "handshake_age_ms tx_bytes rx_bytes" (age -1 before the first handshake).
// --capture writes the first handshake initiation received to FILE. Ends on SIGTERM or SIGINT.
//
// Two threads: one reads the TUN device, seals what it read as one batch in place and sends
// the batch with one sendmmsg; the other receives batches with recvmmsg, opens them in place,
// writes the inner packets to the TUN device and runs the session's timers every 100 ms. The
// peer's endpoint moves only with authenticated input; refused datagrams are counted and
// summarised on standard error at most once per interval.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/log_line.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/src/wireguard_refusals.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net::wireguard;

std::atomic<bool> stopping{false};

void on_signal(int) {
    stopping = true;
}

// Packets per batch, in each direction.
constexpr std::size_t batch_size = 64;
// The largest inner packet the driver reads from the TUN device.
constexpr std::size_t max_tun_packet = 65535;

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

SourceAddress source_of(const sockaddr_in& address) {
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &address.sin_addr, 4);
    return SourceAddress::ipv4(ip, ntohs(address.sin_port));
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The peer's endpoint: shared by both threads, moved only by authenticated input.
class Endpoint {
  public:
    explicit Endpoint(std::optional<sockaddr_in> initial) : address_(initial) {}
    std::optional<sockaddr_in> get() const {
        const std::lock_guard lock(mutex_);
        return address_;
    }
    void set(const sockaddr_in& address) {
        const std::lock_guard lock(mutex_);
        address_ = address;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<sockaddr_in> address_;
};

void send_to(int udp, const sockaddr_in& to, base::ByteView datagram) {
    sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

// Sends the datagrams of `packets` to one address with as few system calls as sendmmsg needs.
void send_batch(int udp, const sockaddr_in& to, std::span<const Packet> packets) {
    std::array<mmsghdr, batch_size> headers{};
    std::array<iovec, batch_size> vectors{};
    for (std::size_t start = 0; start < packets.size();) {
        const std::size_t count = std::min(batch_size, packets.size() - start);
        for (std::size_t i = 0; i < count; ++i) {
            const Packet& packet = packets[start + i];
            vectors[i] = {packet.storage.data() + packet.offset, packet.size};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            headers[i].msg_hdr.msg_namelen = sizeof to;
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t sent = 0;
        while (sent < count) {
            const int n =
                sendmmsg(udp, headers.data() + sent, static_cast<unsigned>(count - sent), 0);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
                    pollfd out{udp, POLLOUT, 0};
                    poll(&out, 1, 10);
                    continue;
                }
                break;  // the peer is unreachable for now: the packets are lost, as on a wire
            }
            sent += static_cast<std::size_t>(n);
        }
        start += count;
    }
}

struct Driver {
    Session& session;
    Endpoint& endpoint;
    int tun;
    int udp;

    void send_control(const std::optional<ControlDatagram>& datagram) {
        if (!datagram) return;
        if (auto to = endpoint.get()) send_to(udp, *to, datagram->view());
    }

    void flush(base::MonotonicTime now) {
        const HeldDatagrams held = session.flush_held(now);
        const auto to = endpoint.get();
        if (!to) return;
        for (const auto& datagram : held.datagrams) send_to(udp, *to, datagram);
    }

    // TUN device -> session -> UDP.
    void send_loop() {
        std::vector<base::Bytes> buffers(
            batch_size, base::Bytes(send_headroom + max_tun_packet + send_tailroom));
        std::array<Packet, batch_size> slots;
        while (!stopping) {
            pollfd ready{tun, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            std::size_t count = 0;
            while (count < batch_size) {
                base::Bytes& buffer = buffers[count];
                const ssize_t size = read(tun, buffer.data() + send_headroom, max_tun_packet);
                if (size <= 0) break;
                slots[count] = {buffer, send_headroom, static_cast<std::size_t>(size)};
                ++count;
            }
            if (count == 0) continue;
            const auto now = base::system_clock().now();
            const SendResult result =
                session.encapsulate(now, std::span<Packet>(slots.data(), count));
            send_control(result.initiation);
            if (result.sealed > 0) {
                if (auto to = endpoint.get()) {
                    send_batch(udp, *to, std::span<const Packet>(slots.data(), result.sealed));
                }
            }
            if (result.flush_held) flush(now);
        }
    }

    // UDP -> session -> TUN device, and the timers.
    void receive_loop(const std::string& status_path, const std::string& capture_path) {
        std::vector<base::Bytes> buffers(batch_size, base::Bytes(max_datagram_size));
        std::array<mmsghdr, batch_size> headers{};
        std::array<iovec, batch_size> vectors{};
        std::array<sockaddr_in, batch_size> sources{};
        bool captured = capture_path.empty();
        RefusalTally refusals(base::system_clock().now());
        auto next_timers = base::system_clock().now();
        while (!stopping) {
            auto now = base::system_clock().now();
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_timers - now);
            pollfd ready{udp, POLLIN, 0};
            const int polled = poll(&ready, 1, static_cast<int>(std::max<long>(0, wait.count())));
            if (polled > 0) {
                for (std::size_t i = 0; i < batch_size; ++i) {
                    vectors[i] = {buffers[i].data(), buffers[i].size()};
                    headers[i] = {};
                    headers[i].msg_hdr.msg_name = &sources[i];
                    headers[i].msg_hdr.msg_namelen = sizeof sources[i];
                    headers[i].msg_hdr.msg_iov = &vectors[i];
                    headers[i].msg_hdr.msg_iovlen = 1;
                }
                const int received =
                    recvmmsg(udp, headers.data(), batch_size, MSG_DONTWAIT, nullptr);
                now = base::system_clock().now();
                for (int i = 0; i < received; ++i) {
                    const std::size_t size = headers[i].msg_len;
                    if (!captured && size == handshake_initiation_size && buffers[i][0] == 1) {
                        write_file_atomically(
                            capture_path,
                            std::string_view(reinterpret_cast<char*>(buffers[i].data()), size));
                        captured = true;
                    }
                    handle_datagram(now, sources[i], Packet{buffers[i], 0, size}, refusals);
                }
            }
            if (now >= next_timers) {
                next_timers = now + std::chrono::milliseconds{100};
                const TimerResult timers = session.update_timers(now);
                send_control(timers.datagram);
                if (timers.flush_held) flush(now);
                if (!status_path.empty()) write_status(status_path, now);
                if (auto line = refusals.summary(now))
                    base::log_line("lumenvale-wg-driver: " + *line);
            }
        }
    }

    void handle_datagram(base::MonotonicTime now, const sockaddr_in& source, Packet message,
                         RefusalTally& refusals) {
        const Received result = session.decapsulate(now, source_of(source), message);
        if (result.authenticated()) {
            // Only a message that proved the peer moves its endpoint (the peer roams).
            const auto current = endpoint.get();
            if (!current || !same_address(*current, source)) endpoint.set(source);
        } else if (result.kind == ReceiveKind::refused ||
                   result.kind == ReceiveKind::cookie_reply) {
            refusals.count(result.error);
        }
        if (result.reply) {
            // A cookie reply goes back to whoever sent the message, never to the peer's path.
            if (result.kind == ReceiveKind::cookie_reply) {
                send_to(udp, source, message.bytes());
            } else if (auto to = endpoint.get()) {
                send_to(udp, *to, message.bytes());
            }
        }
        if (result.kind == ReceiveKind::packet) {
            if (write(tun, message.bytes().data(), message.size) < 0 && errno != EAGAIN) {
                refusals.count(WireGuardError::destination_buffer_too_small);
            }
        }
        if (result.flush_held) flush(now);
    }

    void write_status(const std::string& path, base::MonotonicTime now) {
        const SessionStats stats = session.stats(now);
        const long long age = stats.time_since_last_handshake
                                  ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                        *stats.time_since_last_handshake)
                                        .count()
                                  : -1;
        write_file_atomically(path, std::to_string(age) + " " + std::to_string(stats.tx_bytes) +
                                        " " + std::to_string(stats.rx_bytes) + "\n");
    }
};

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

    const base::Clock& clock = base::system_clock();
    SessionConfig config;
    config.static_private = base::Secret<32>{std::span<const std::uint8_t, 32>(*private_key)};
    base::wipe(private_key->data(), private_key->size());
    config.peer_public = *peer_key;
    if (keepalive > 0) config.persistent_keepalive = std::chrono::seconds{keepalive};
    config.local_index = 1 << 8;
    config.wall_anchor = {clock.now(), clock.utc_now()};
    Session session(std::move(config), base::system_random(), clock.now());
    Endpoint peer(endpoint);
    Driver driver{session, peer, tun, udp};

    std::thread sender([&] { driver.send_loop(); });
    driver.receive_loop(status_path, capture_path);
    sender.join();
    close(udp);
    close(tun);
    return 0;
}
