#include "lumenvale-net/tests/support/nat_bed.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net::testing {

namespace {

using namespace std::chrono_literals;

std::atomic<int> bed_counter{0};

std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Written under another name and renamed into place: a driver watching the file never reads
// half of it.
void write_file(const std::string& path, const std::string& content) {
    {
        std::ofstream file(path + ".new", std::ios::trunc);
        file << content;
    }
    std::filesystem::rename(path + ".new", path);
}

const char* driver_path() {
    return LV_BINARY_DIR "/tools/lumenvale-node-driver";
}

// Whatever still runs inside goes first, then the namespace.
void remove_namespace(const std::string& name) {
    run_command("ip netns pids " + name + " | xargs -r kill -9");
    run_command("ip netns del " + name);
}

// Reads the decimal number at the front of `text` up to the next "-" and drops both; none when
// there is no such number.
std::optional<std::int64_t> take_number(std::string_view& text) {
    const auto dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + dash, value);
    if (error != std::errc() || end != text.data() + dash) return std::nullopt;
    text.remove_prefix(dash + 1);
    return value;
}

}  // namespace

// ---- Namespaces

std::optional<pid_t> namespace_owner(std::string_view name) {
    if (!name.starts_with(namespace_prefix)) return std::nullopt;
    name.remove_prefix(namespace_prefix.size());
    const auto pid = take_number(name);
    const auto count = take_number(name);
    if (!pid || !count || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    // The role: the names go to a shell, so only letters, digits and "-" pass.
    if (name.empty() || !std::ranges::all_of(name, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        }))
        return std::nullopt;
    return static_cast<pid_t>(*pid);
}

void remove_stale_namespaces() {
    std::error_code error;
    std::vector<std::string> stale;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        const auto owner = namespace_owner(name);
        // Only a process that does not exist any more is gone: one we may not signal is alive.
        if (owner && *owner != getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    for (const auto& name : stale) remove_namespace(name);
}

Namespaces::Namespaces() {
    remove_stale_namespaces();
    prefix_ = std::string(namespace_prefix) + std::to_string(getpid()) + "-" +
              std::to_string(bed_counter++);
    char path[] = "/tmp/lvnode-XXXXXX";
    if (!mkdtemp(path)) throw std::runtime_error("mkdtemp");
    directory_ = path;
}

Namespaces::~Namespaces() {
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) remove_namespace(*it);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string Namespaces::add(const std::string& role) {
    const std::string name = prefix_ + "-" + role;
    must("ip netns add " + name);
    names_.push_back(name);
    must("ip -n " + name + " link set lo up");
    // No IPv6: router solicitations from the TUN devices are not what the tests send.
    must("ip netns exec " + name + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
    must("ip netns exec " + name + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    return name;
}

CommandResult Namespaces::run(const std::string& ns, const std::string& command) const {
    return run_command("ip netns exec " + ns + " " + command);
}

void Namespaces::must(const std::string& command) const {
    const CommandResult result = run_command(command);
    if (result.status != 0) {
        throw std::runtime_error("command failed: " + command + "\n" + result.output);
    }
}

// ---- devices

std::string Device::status() const {
    return read_file(status_file);
}

std::string Device::peer_line(const Device& peer) const {
    PeerKey key{};
    const auto bytes = base::base64_decode(peer.public_key);
    if (!bytes || bytes->size() != 32) return {};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    const std::string wanted = "peer " + peer_label(key) + " ";
    std::istringstream lines(status());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(wanted)) return line;
    }
    return {};
}

void make_keys(Device& device, const std::string& directory) {
    const base::Secret<32> secret = base::system_random().secret32();
    device.key_file = directory + "/" + device.name + ".key";
    device.peers_file = directory + "/" + device.name + ".peers";
    device.status_file = directory + "/" + device.name + ".status";
    device.log_file = directory + "/" + device.name + ".log";
    {
        const mode_t old = umask(077);
        write_file(device.key_file, base::base64_encode(secret.view()) + "\n");
        umask(old);
    }
    const PeerKey key = public_key_from_secret(secret);
    device.public_key = base::base64_encode(key);
    device.overlay = overlay_address(key);
}

void add_tun(const Namespaces& namespaces, const Device& device) {
    namespaces.must("ip netns exec " + device.ns + " ip tuntap add dev lvn0 mode tun");
    namespaces.must("ip -n " + device.ns + " addr add " + device.overlay_text() + "/16 dev lvn0");
    namespaces.must("ip -n " + device.ns + " link set lvn0 mtu 1420 up");
}

void start_driver(Device& device, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  device.ns,
                                  driver_path(),
                                  "--tun",
                                  "lvn0",
                                  "--listen",
                                  "0.0.0.0:41641",
                                  "--private-key",
                                  device.key_file,
                                  "--peers",
                                  device.peers_file,
                                  "--status",
                                  device.status_file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    device.driver = std::make_unique<ChildProcess>(argv, device.log_file);
    for (int i = 0; i < 200 && !std::filesystem::exists(device.status_file); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    if (!std::filesystem::exists(device.status_file)) {
        throw std::runtime_error("driver " + device.name +
                                 " did not start: " + read_file(device.log_file));
    }
}

bool wait_for_peer(const Device& device, const Device& peer, const std::string& line_has,
                   std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (device.peer_line(peer).find(line_has) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// ---- NatBed

NatBed::NatBed(Nat nat_a, Nat nat_b) {
    auto& n = namespaces_;
    pub_ = n.add("pub");
    nat_a_ = n.add("nata");
    nat_b_ = n.add("natb");
    lighthouse_ = Device(n.add("lh"), "lighthouse");
    a_ = Device(n.add("ha"), "a");
    b_ = Device(n.add("hb"), "b");

    // Links: each NAT's WAN and the lighthouse to the public router, each host to its NAT.
    n.must("ip -n " + nat_a_ + " link add wan type veth peer name pa netns " + pub_);
    n.must("ip -n " + nat_b_ + " link add wan type veth peer name pb netns " + pub_);
    n.must("ip -n " + lighthouse_.ns + " link add eth0 type veth peer name pl netns " + pub_);
    n.must("ip -n " + a_.ns + " link add eth0 type veth peer name lan netns " + nat_a_);
    n.must("ip -n " + b_.ns + " link add eth0 type veth peer name lan netns " + nat_b_);
    const std::vector<std::tuple<std::string, std::string, std::string>> addresses{
        {pub_, "pa", "198.51.100.1/24"},
        {pub_, "pb", "203.0.113.1/24"},
        {pub_, "pl", "192.0.2.1/24"},
        {pub_, "pl", "192.0.2.3/24"},
        {nat_a_, "wan", "198.51.100.2/24"},
        {nat_a_, "lan", "192.168.1.1/24"},
        {nat_b_, "wan", "203.0.113.2/24"},
        {nat_b_, "lan", "192.168.2.1/24"},
        {lighthouse_.ns, "eth0", "192.0.2.2/24"},
        {a_.ns, "eth0", "192.168.1.2/24"},
        {b_.ns, "eth0", "192.168.2.2/24"},
    };
    for (const auto& [ns, dev, ip] : addresses) {
        n.must("ip -n " + ns + " addr add " + ip + " dev " + dev);
        n.must("ip -n " + ns + " link set " + dev + " up");
    }
    n.must("ip -n " + nat_a_ + " route add default via 198.51.100.1");
    n.must("ip -n " + nat_b_ + " route add default via 203.0.113.1");
    n.must("ip -n " + lighthouse_.ns + " route add default via 192.0.2.1");
    n.must("ip -n " + a_.ns + " route add default via 192.168.1.1");
    n.must("ip -n " + b_.ns + " route add default via 192.168.2.1");
    for (const auto& ns : {pub_, nat_a_, nat_b_}) {
        n.must("ip netns exec " + ns + " sysctl -qw net.ipv4.ip_forward=1");
    }

    // The NATs: masquerade on the WAN side, keeping the source port where it can, or a random
    // port for every new destination. Unsolicited UDP to the router itself is dropped before
    // conntrack confirms it, so an early probe from the other side cannot take the mapping's
    // port away from the host behind.
    for (const auto& [ns, nat] : {std::pair{nat_a_, nat_a}, std::pair{nat_b_, nat_b}}) {
        const std::string masquerade =
            nat == Nat::endpoint_independent ? "masquerade" : "masquerade fully-random";
        const std::string rules = n.directory() + "/" + ns + ".nft";
        write_file(rules,
                   "table ip nat {\n"
                   "  chain post { type nat hook postrouting priority 100; oifname \"wan\" " +
                       masquerade +
                       "; }\n"
                       "}\n"
                       "table ip filter {\n"
                       "  chain in { type filter hook input priority 0; iifname \"wan\" meta "
                       "l4proto udp drop; }\n"
                       "}\n");
        n.must("ip netns exec " + ns + " nft -f " + rules);
    }

    // STUN on two public addresses.
    coturn_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip",
                                 "netns",
                                 "exec",
                                 pub_,
                                 "turnserver",
                                 "-n",
                                 "--no-cli",
                                 "-L",
                                 "192.0.2.1",
                                 "-L",
                                 "192.0.2.3",
                                 "-p",
                                 "3478",
                                 "-S",
                                 "--no-tls",
                                 "--no-dtls",
                                 "-z",
                                 "--simple-log",
                                 "--log-file=" + n.directory() + "/turn.log",
                                 "--pidfile=" + n.directory() + "/turn.pid",
                                 "--userdb=" + n.directory() + "/turn.db"},
        n.directory() + "/turn.out");
    for (Device* device : {&lighthouse_, &a_, &b_}) {
        make_keys(*device, n.directory());
        add_tun(n, *device);
    }
    // Wait until coturn listens on both addresses.
    for (int i = 0; i < 100; ++i) {
        const auto sockets = n.run(pub_, "ss -uln").output;
        if (sockets.find("192.0.2.1:3478") != std::string::npos &&
            sockets.find("192.0.2.3:3478") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
}

NatBed::~NatBed() {
    for (Device* device : {&a_, &b_, &lighthouse_}) device->driver.reset();
    coturn_.reset();
}

void NatBed::start() {
    const std::string lighthouse_line =
        lighthouse_.public_key + " endpoint=" + std::string(lighthouse_ip) + ":41641 lighthouse\n";
    write_file(lighthouse_.peers_file, a_.public_key + "\n" + b_.public_key + "\n");
    write_file(a_.peers_file, lighthouse_line + b_.public_key + "\n");
    write_file(b_.peers_file, lighthouse_line + a_.public_key + "\n");
    const std::vector<std::string> stun{"--stun", "192.0.2.1:3478", "--stun", "192.0.2.3:3478"};
    std::vector<std::string> lighthouse_args = stun;
    lighthouse_args.push_back("--lighthouse");
    start_driver(lighthouse_, lighthouse_args);
    start_driver(a_, stun);
    start_driver(b_, stun);
}

void NatBed::remove_peer(Device& from, const Device& removed) {
    std::istringstream lines(read_file(from.peers_file));
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (!line.starts_with(removed.public_key)) kept += line + "\n";
    }
    // The driver reads the file again when it changes.
    write_file(from.peers_file, kept);
}

// ---- PlainPair

PlainPair::PlainPair() {
    auto& n = namespaces_;
    ours_ = Device(n.add("ours"), "ours");
    theirs_ = Device(n.add("theirs"), "theirs");
    n.must("ip -n " + ours_.ns + " link add eth0 type veth peer name eth0 netns " + theirs_.ns);
    n.must("ip -n " + ours_.ns + " addr add " + std::string(our_ip) + "/24 dev eth0");
    n.must("ip -n " + theirs_.ns + " addr add " + std::string(their_ip) + "/24 dev eth0");
    n.must("ip -n " + ours_.ns + " link set eth0 up");
    n.must("ip -n " + theirs_.ns + " link set eth0 up");
    make_keys(ours_, n.directory());
    make_keys(theirs_, n.directory());
    add_tun(n, ours_);
    wg_interface_ = "lvnw" + std::to_string(getpid() % 100000) + std::to_string(bed_counter++ % 10);
}

PlainPair::~PlainPair() {
    ours_.driver.reset();
    theirs_.driver.reset();
    wireguard_go_.reset();
    std::error_code ignored;
    std::filesystem::remove("/var/run/wireguard/" + wg_interface_ + ".sock", ignored);
}

void PlainPair::start_nodes() {
    add_tun(namespaces_, theirs_);
    write_file(ours_.peers_file,
               theirs_.public_key + " endpoint=" + std::string(their_ip) + ":41641\n");
    write_file(theirs_.peers_file, ours_.public_key + "\n");
    start_driver(theirs_, {});
    start_driver(ours_, {});
}

void PlainPair::start_wireguard_go() {
    auto& n = namespaces_;
    wireguard_go_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", theirs_.ns, "wireguard-go", "-f",
                                 wg_interface_},
        n.directory() + "/wireguard-go.log");
    const std::string socket_path = "/var/run/wireguard/" + wg_interface_ + ".sock";
    for (int i = 0; i < 100 && !std::filesystem::exists(socket_path); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    // wireguard-go knows the node as an ordinary WireGuard peer: its key, its address, and the
    // node's overlay address as the only address behind it.
    n.must("ip netns exec " + theirs_.ns + " wg set " + wg_interface_ + " private-key " +
           theirs_.key_file + " listen-port 41641 peer " + ours_.public_key + " endpoint " +
           std::string(our_ip) + ":41641 allowed-ips " + ours_.overlay_text() +
           "/32 persistent-keepalive 5");
    n.must("ip -n " + theirs_.ns + " addr add " + theirs_.overlay_text() + "/16 dev " +
           wg_interface_);
    n.must("ip -n " + theirs_.ns + " link set " + wg_interface_ + " mtu 1420 up");
    write_file(ours_.peers_file,
               theirs_.public_key + " endpoint=" + std::string(their_ip) + ":41641\n");
    start_driver(ours_, {});
}

}  // namespace lumenvale::net::testing
