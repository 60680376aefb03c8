// lumenvale-node-driver: a test tool that runs one peer node between a TUN device and the
// node's UDP sockets, as the daemon will: inner packets read from the TUN device go to
// `send_tunnel_packet`, the node's `tun_queue` is written back to it, and `node_step` feeds the
// sockets and ticks the node. Single-threaded: one poll over the TUN device and the sockets,
// until the node's next deadline.
//
//   lumenvale-node-driver --tun NAME --listen IP:PORT --private-key FILE --peers FILE
//                         [--stun IP:PORT]... [--lighthouse] [--score N] [--capable]
//                         [--status FILE]
//
// Key files hold a 32-byte key in base64, as `wg genkey` writes it. The peers file has one
// line per peer: its public key in base64, then optionally "endpoint=IP:PORT" and
// "lighthouse"; the driver reads it again when it changes, or on SIGHUP (peers no longer listed
// are removed at once). --status
// rewrites FILE every 200 ms with a "nat <kind>" line and one line per peer:
//   peer <label> path <none|direct|relay> addr <address|-> handshake <0|1> rx <bytes> tx <bytes>
// The TUN device must exist (the caller creates and addresses it). Ends on SIGTERM or SIGINT.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/net.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_session.h"
#include "lumenvale-net/src/node_tick.h"
#include "lumenvale-net/src/wireguard.h"
#include "platform/src/net_system.h"
#include "tools/tool_arguments.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net;

volatile sig_atomic_t stopping = 0;
volatile sig_atomic_t reload = 0;

void on_stop(int) {
    stopping = 1;
}
void on_reload(int) {
    reload = 1;
}

constexpr std::size_t max_tun_reads_per_pass = 256;
constexpr std::size_t max_tun_packet = 65535;

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::optional<base::Bytes> decode_key(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    auto bytes = base::base64_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return std::move(*bytes);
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

// The peers file, read whole; none when a line does not read.
std::optional<std::vector<PeerSpec>> read_peers(const std::string& path) {
    std::vector<PeerSpec> peers;
    std::istringstream lines(read_text(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        const auto key = decode_key(word);
        if (!key) return std::nullopt;
        PeerSpec peer_spec;
        std::copy(key->begin(), key->end(), peer_spec.public_key.begin());
        while (words >> word) {
            if (word == "lighthouse") {
                peer_spec.lighthouse = true;
            } else if (word.starts_with("endpoint=")) {
                peer_spec.endpoint = parse_socket_address(word.substr(9));
                if (!peer_spec.endpoint) return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
        peers.push_back(std::move(peer_spec));
    }
    return peers;
}

void apply_peers(Node& node, const std::vector<PeerSpec>& peers, Time now) {
    std::set<PeerKey> listed;
    for (const auto& peer_spec : peers) {
        add_peer(node, peer_spec, now);
        listed.insert(peer_spec.public_key);
    }
    std::vector<PeerKey> gone;
    for (const auto& [key, peer] : node.peers) {
        if (!listed.contains(key)) gone.push_back(key);
    }
    for (const auto& key : gone) remove_peer(node, key);
}

void write_status(const std::string& path, const Node& node, Time now) {
    std::ostringstream out;
    out << "nat " << nat_kind_text(node.nat_kind) << "\n";
    for (const auto& [key, peer] : node.peers) {
        const PeerPath path_now = current_peer_path(node, key, now);
        const auto stats = peer.session->stats(now);
        out << "peer " << peer_label(key) << " path " << path_kind_text(path_now.kind) << " addr "
            << (path_now.addr ? to_string(*path_now.addr) : "-") << " handshake "
            << (stats.time_since_last_handshake ? 1 : 0) << " rx " << stats.rx_bytes << " tx "
            << stats.tx_bytes << "\n";
    }
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << out.str();
    }
    std::rename(temporary.c_str(), path.c_str());
}

int usage() {
    std::cerr << "usage: lumenvale-node-driver --tun NAME --listen IP:PORT --private-key FILE "
                 "--peers FILE [--stun IP:PORT]... [--lighthouse] [--score N] [--capable] "
                 "[--status FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tun_name, key_path, peers_path, status_path;
    NodeConfig config;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--tun") {
            tun_name = value();
        } else if (arg == "--listen") {
            const auto address = parse_socket_address(value());
            if (!address) return usage();
            config.listen_address = *address;
        } else if (arg == "--private-key") {
            key_path = value();
        } else if (arg == "--peers") {
            peers_path = value();
        } else if (arg == "--stun") {
            const auto address = parse_socket_address(value());
            if (!address) return usage();
            config.stun_servers.push_back(*address);
        } else if (arg == "--lighthouse") {
            config.lighthouse = true;
        } else if (arg == "--score") {
            const auto score = tools::parse_unsigned(value(), UINT32_MAX);
            if (!score) return usage();
            config.policy.score = static_cast<std::uint32_t>(*score);
        } else if (arg == "--capable") {
            config.policy.capable = true;
        } else if (arg == "--status") {
            status_path = value();
        } else {
            return usage();
        }
    }
    if (tun_name.empty() || key_path.empty() || peers_path.empty()) return usage();

    auto key = decode_key(read_text(key_path));
    if (!key) {
        std::cerr << "lumenvale-node-driver: no key in " << key_path << "\n";
        return 1;
    }
    std::copy(key->begin(), key->end(), config.private_key.data());
    base::wipe(key->data(), key->size());
    auto peers = read_peers(peers_path);
    if (!peers) {
        std::cerr << "lumenvale-node-driver: cannot read " << peers_path << "\n";
        return 1;
    }
    const int tun = open_tun(tun_name);
    if (tun < 0) {
        std::perror("lumenvale-node-driver: TUN device");
        return 1;
    }

    const base::Clock& clock = base::system_clock();
    NetSystem& system = platform::system_net();
    auto bound = bind_node(std::move(config), system, clock);
    if (!bound) {
        std::cerr << "lumenvale-node-driver: " << bound.error() << "\n";
        return 1;
    }
    apply_peers(bound->node, *peers, clock.now());
    send_queued_packets(*bound);

    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    signal(SIGHUP, on_reload);

    base::Bytes buffer(max_tun_packet);
    Time next_status = clock.now();
    std::error_code ignored;
    auto peers_written = std::filesystem::last_write_time(peers_path, ignored);
    while (!stopping) {
        const auto written = std::filesystem::last_write_time(peers_path, ignored);
        if (written != peers_written) {
            peers_written = written;
            reload = 1;
        }
        if (reload) {
            reload = 0;
            if (auto again = read_peers(peers_path)) apply_peers(bound->node, *again, clock.now());
        }
        const Time now = clock.now();
        const Duration wait = std::min(elapsed(next_deadline(bound->node, now), now),
                                       Duration{std::chrono::milliseconds{200}});
        std::vector<NativeSocket> sockets = node_sockets(*bound);
        sockets.push_back(tun);
        if (!poll_sockets(system, sockets, wait)) continue;

        for (std::size_t i = 0; i < max_tun_reads_per_pass; ++i) {
            const ssize_t size = read(tun, buffer.data(), buffer.size());
            if (size <= 0) break;
            send_tunnel_packet(bound->node, clock.now(),
                               base::ByteView(buffer).first(static_cast<std::size_t>(size)));
        }
        (void)node_step(*bound);
        Node& node = bound->node;
        while (!node.tun_queue.empty()) {
            const base::Bytes& packet = node.tun_queue.front();
            (void)!write(tun, packet.data(), packet.size());
            node.tun_queue.pop_front();
        }
        send_queued_packets(*bound);
        node.events.clear();
        node.datagrams.clear();
        if (!status_path.empty() && clock.now() >= next_status) {
            write_status(status_path, node, clock.now());
            next_status = later(clock.now(), std::chrono::milliseconds{200});
        }
    }
    close(tun);
    return 0;
}
