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
// the batch with one sendmmsg; the device hands over whole TCP and UDP segments of up to 64 KiB
// (offloads, opened and cut by the platform's TUN code as the daemon's device is), cut into
// packets of the segment size laid out back to back, so that their sealed datagrams leave with
// one UDP segmentation send each; the other receives batches with recvmmsg, opens them in place,
// writes the inner packets to the TUN device (the TCP segments of a flow joined into one write)
// and runs the session's timers every 100 ms. Held packets are flushed by the sending thread only (the receiving
// one wakes it), so that nothing sealed later overtakes them on the wire. The peer's endpoint moves
// only with authenticated input; refused datagrams are counted and summarised on standard error at
// most once per interval.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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
#include "lumenvale-net/src/tun_offload.h"
#include "lumenvale-net/src/wireguard_refusals.h"
#include "platform/src/tun_device.h"
#include "tools/tool_arguments.h"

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

struct Driver {
    Session& session;
    Endpoint& endpoint;
    int tun;
    int udp;
    int wake_sender;  // eventfd: held packets wait for the sending thread
    bool join_segments = false;  // the device took TCP segmentation: writes may join segments
    std::vector<base::ByteView> inner;  // receiving thread: the batch's inner packets

    void send_control(const std::optional<ControlDatagram>& datagram) {
        if (!datagram) return;
        if (auto to = endpoint.get()) send_to(udp, *to, datagram->view());
    }

    // Asks the sending thread to flush the held packets.
    void request_flush() {
        const std::uint64_t one = 1;
        (void)!write(wake_sender, &one, sizeof one);
    }

    // Sending thread only.
    void flush(base::MonotonicTime now) {
        const HeldDatagrams held = session.flush_held(now);
        const auto to = endpoint.get();
        if (!to) return;
        for (const auto& datagram : held.datagrams) send_to(udp, *to, datagram);
    }

    // Sends sealed datagrams: each run of equal-sized datagrams laid out back to back goes
    // as one UDP segmentation send, the rest one by one, all in one sendmmsg per batch.
    void send_runs(const sockaddr_in& to, std::span<const Packet> sealed) {
        constexpr std::size_t max_segments = 32;
        std::vector<mmsghdr> headers;
        std::vector<iovec> vectors;
        std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls;
        headers.reserve(sealed.size());
        vectors.reserve(sealed.size());
        controls.reserve(sealed.size());
        for (std::size_t i = 0; i < sealed.size();) {
            const std::uint8_t* start = sealed[i].storage.data() + sealed[i].offset;
            const std::size_t size = sealed[i].size;
            std::size_t run = 1;
            while (i + run < sealed.size() && run < max_segments &&
                   sealed[i + run].storage.data() + sealed[i + run].offset == start + run * size &&
                   sealed[i + run - 1].size == size && sealed[i + run].size <= size) {
                ++run;
            }
            vectors.push_back(
                {const_cast<std::uint8_t*>(start), (run - 1) * size + sealed[i + run - 1].size});
            mmsghdr header{};
            header.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            header.msg_hdr.msg_namelen = sizeof to;
            header.msg_hdr.msg_iov = &vectors.back();
            header.msg_hdr.msg_iovlen = 1;
            if (run > 1) {
                controls.emplace_back();
                header.msg_hdr.msg_control = controls.back().data();
                header.msg_hdr.msg_controllen = controls.back().size();
                cmsghdr* control = CMSG_FIRSTHDR(&header.msg_hdr);
                control->cmsg_level = IPPROTO_UDP;
                control->cmsg_type = UDP_SEGMENT;
                control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const std::uint16_t segment = static_cast<std::uint16_t>(size);
                std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
            }
            headers.push_back(header);
            i += run;
        }
        for (std::size_t sent = 0; sent < headers.size();) {
            const int n = sendmmsg(udp, headers.data() + sent,
                                   static_cast<unsigned>(headers.size() - sent), 0);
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
    }

    // Cuts what one read of the device gave (virtio header, then a packet or a large segment)
    // into packets laid out in `arena` from `used` on, each with the headroom and tailroom
    // sealing needs, one sealed datagram apart so that a run of equal ones leaves in one send;
    // appends them to `slots`. Returns the arena bytes now used.
    std::size_t take_read(const std::uint8_t* read_buffer, std::size_t size,
                          std::span<std::uint8_t> arena, std::size_t used,
                          std::vector<Packet>& slots) {
        const base::ByteView read(read_buffer, size);
        const auto header = net::read_vnet_header(read);
        if (!header) return used;
        used = (used + 15) / 16 * 16;
        (void)net::split_offloaded(*header, read.subspan(net::vnet_header_size),
                                   [&](std::size_t inner) {
                                       const std::size_t offset = used + send_headroom;
                                       used += transport_message_size(inner);
                                       slots.push_back({arena, offset, inner});
                                       return arena.data() + offset;
                                   });
        return used;
    }

    // TUN device -> session -> UDP.
    void send_loop() {
        // Room for a batch: reads stop once less than one largest segment's datagrams fit.
        constexpr std::size_t arena_size = 1 << 20;
        constexpr std::size_t largest_read = net::vnet_header_size + max_tun_packet;
        std::vector<std::uint8_t> arena(arena_size + 2 * largest_read);
        std::vector<std::uint8_t> read_buffer(largest_read);
        std::vector<Packet> slots;
        while (!stopping) {
            pollfd ready[2] = {{tun, POLLIN, 0}, {wake_sender, POLLIN, 0}};
            if (poll(ready, 2, 100) <= 0) continue;
            if (ready[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!read(wake_sender, &count, sizeof count);
                flush(base::system_clock().now());
            }
            slots.clear();
            std::size_t used = 0;
            for (std::size_t reads = 0; reads < batch_size && used < arena_size; ++reads) {
                const ssize_t size = read(tun, read_buffer.data(), read_buffer.size());
                if (size <= 0) break;
                used = take_read(read_buffer.data(), static_cast<std::size_t>(size), arena, used,
                                 slots);
            }
            if (slots.empty()) continue;
            const auto now = base::system_clock().now();
            const SendResult result = session.encapsulate(now, slots);
            send_control(result.initiation);
            if (result.sealed > 0) {
                if (auto to = endpoint.get()) {
                    send_runs(*to, std::span<const Packet>(slots.data(), result.sealed));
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
                inner.clear();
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
                write_inner(refusals);
            }
            if (now >= next_timers) {
                next_timers = now + std::chrono::milliseconds{100};
                const TimerResult timers = session.update_timers(now);
                send_control(timers.datagram);
                if (timers.flush_held) request_flush();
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
            inner.emplace_back(message.storage.data() + message.offset, message.size);
        }
        if (result.flush_held) request_flush();
    }

    // The inner packets of one received batch go to the device, the TCP segments of a flow
    // joined into one write where the device takes them.
    void write_inner(RefusalTally& refusals) {
        auto write_one = [&](base::ByteView bytes) {
            if (write(tun, bytes.data(), bytes.size()) < 0 && errno != EAGAIN) {
                refusals.count(WireGuardError::destination_buffer_too_small);
            }
        };
        if (join_segments) {
            net::TcpCoalescer coalescer(write_one);
            for (const base::ByteView packet : inner) coalescer.add(packet);
            coalescer.finish();
            return;
        }
        for (const base::ByteView packet : inner) {
            // The inner packet sits after the transport header, which is spent: a plain
            // virtio header (no offload, checksums done) takes its place in front.
            auto* start = const_cast<std::uint8_t*>(packet.data()) - net::vnet_header_size;
            std::memset(start, 0, net::vnet_header_size);
            write_one({start, packet.size() + net::vnet_header_size});
        }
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
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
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
        else if (option == "--keepalive") {
            const auto seconds = lumenvale::tools::parse_unsigned(value, 65535);
            if (!seconds) return usage();
            keepalive = static_cast<int>(*seconds);
        } else if (option == "--status")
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

    auto opened = platform::open_tun_device(tun_name);
    if (!opened || !opened->offloads.vnet_header) {
        std::cerr << "lumenvale-wg-driver: tun: "
                  << (opened ? "no virtio header" : opened.error().text) << "\n";
        return 1;
    }
    const int tun = opened->fd.get();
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
    const int wake_sender = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Driver driver{session, peer, tun, udp, wake_sender, opened->offloads.tcp_segments(), {}};

    std::thread sender([&] { driver.send_loop(); });
    driver.receive_loop(status_path, capture_path);
    sender.join();
    close(wake_sender);
    close(udp);
    return 0;
}
