#include "lumenvale-net/tests/support/wireguard_interop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lumenvale-base/src/base64.h"

extern char** environ;

namespace lumenvale::net::testing {

namespace {

using namespace std::chrono_literals;

void must(const std::string& command) {
    const CommandResult result = run_command(command);
    if (result.status != 0) {
        throw std::runtime_error("command failed: " + command + "\n" + result.output);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::atomic<int> bed_counter{0};

// The 32-byte key in a file written by `wg genkey` or `wg pubkey`: base64 and a line break.
// Empty when the file holds no such key.
base::Bytes decode_key_file(const std::string& path) {
    const std::string content = read_file(path);
    std::string_view text = content;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return base::base64_decode(text).value_or(base::Bytes{});
}

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &out.sin_addr);
    return out;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t size;
    while ((size = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, size);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_path) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(40ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool ChildProcess::running() {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

void in_namespace(const std::string& name, const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + name);
            close(fd);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
}

std::string tcp_echo_round_trip(const std::string& client_namespace, const std::string& address,
                                std::uint16_t port, std::size_t size) {
    int fd = -1;
    bool connected = false;
    in_namespace(client_namespace, [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const sockaddr_in to = ipv4(address, port);
        connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    });
    if (!connected) {
        close(fd);
        return "connect failed";
    }
    std::string sent(size, '\0');
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    std::thread writer([&] {
        for (std::size_t written = 0; written < size;) {
            const ssize_t n = send(fd, sent.data() + written, size - written, MSG_NOSIGNAL);
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
    });
    std::string back;
    char buffer[65536];
    while (back.size() < size) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        back.append(buffer, static_cast<std::size_t>(n));
    }
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    if (back == sent) return {};
    return "echo returned " + std::to_string(back.size()) + " of " + std::to_string(size) +
           " bytes, " + (back == sent.substr(0, back.size()) ? "intact" : "altered");
}

std::string with_echo_server(const std::string& server_namespace, const std::string& address,
                             std::uint16_t port, const std::function<std::string()>& client) {
    int listener = -1;
    in_namespace(server_namespace, [&] {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in at = ipv4(address, port);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            listen(listener, 1) != 0) {
            throw std::runtime_error("echo server cannot listen");
        }
    });
    std::thread server([listener] {
        if (!wait_readable(listener, 15000ms)) return;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char buffer[65536];
        while (wait_readable(fd, 15000ms)) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w =
                    send(fd, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) break;
                done += w;
            }
        }
        close(fd);
    });
    std::string result = client();
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
    return result;
}

WireGuardInterop::Names::Names() {
    const int id = static_cast<int>(getpid() % 100000) * 10 + bed_counter++ % 10;
    ours = "lvwg-ours-" + std::to_string(id);
    theirs = "lvwg-theirs-" + std::to_string(id);
    wg_interface = "lvwg" + std::to_string(id);
    char path[] = "/tmp/lvwg-XXXXXX";
    if (!mkdtemp(path)) throw std::runtime_error("mkdtemp");
    directory = path;
}

WireGuardInterop::Names::~Names() {
    run_command("ip netns del " + ours);
    run_command("ip netns del " + theirs);
    std::error_code ignored;
    std::filesystem::remove("/var/run/wireguard/" + wg_interface + ".sock", ignored);
    std::filesystem::remove_all(directory, ignored);
}

WireGuardInterop::WireGuardInterop() : names_(std::make_unique<Names>()) {
    const std::string& a = names_->ours;
    const std::string& b = names_->theirs;
    const std::string& dir = names_->directory;
    must("ip netns add " + a);
    must("ip netns add " + b);
    // No IPv6 on any link: router solicitations from the tunnel devices would start
    // handshakes that the tests want to start themselves.
    for (const auto& ns : {a, b}) {
        must("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        must("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    }
    must("ip link add lvva netns " + a + " type veth peer name lvvb netns " + b);
    for (const auto& [ns, dev, ip] :
         {std::tuple{a, "lvva", our_outer_ip}, std::tuple{b, "lvvb", their_outer_ip}}) {
        must("ip -n " + ns + " link set lo up");
        must("ip -n " + ns + " addr add " + ip + "/24 dev " + dev);
        must("ip -n " + ns + " link set " + dev + " up");
    }
    must("umask 077 && wg genkey > " + dir + "/ours.key && wg pubkey < " + dir + "/ours.key > " +
         dir + "/ours.pub");
    must("umask 077 && wg genkey > " + dir + "/theirs.key && wg pubkey < " + dir +
         "/theirs.key > " + dir + "/theirs.pub");

    // Our side: the TUN device the driver attaches to, with wireguard-go's default MTU.
    must("ip netns exec " + a + " ip tuntap add dev lvwt mode tun");
    must("ip -n " + a + " addr add " + our_tunnel_ip + "/24 dev lvwt");
    must("ip -n " + a + " link set lvwt mtu 1420 up");

    // Their side: wireguard-go in the foreground, configured with wg once its socket is up.
    wireguard_go_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", b, "wireguard-go", "-f",
                                 names_->wg_interface},
        dir + "/wireguard-go.log");
    const std::string socket_path = "/var/run/wireguard/" + names_->wg_interface + ".sock";
    for (int i = 0; i < 100 && !std::filesystem::exists(socket_path); ++i)
        std::this_thread::sleep_for(50ms);
    must("ip netns exec " + b + " wg set " + names_->wg_interface + " private-key " + dir +
         "/theirs.key listen-port " + std::to_string(their_port) + " peer " +
         read_file(dir + "/ours.pub").substr(0, 44) + " endpoint " + our_outer_ip + ":" +
         std::to_string(our_port) + " allowed-ips " + our_tunnel_ip + "/32");
    must("ip -n " + b + " addr add " + their_tunnel_ip + "/24 dev " + names_->wg_interface);
    must("ip -n " + b + " link set " + names_->wg_interface + " up");
}

WireGuardInterop::~WireGuardInterop() {
    driver_.reset();
    wireguard_go_.reset();
    names_.reset();
}

void WireGuardInterop::start_driver(int persistent_keepalive_seconds) {
    const std::string& dir = names_->directory;
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip",
                                 "netns",
                                 "exec",
                                 names_->ours,
                                 LV_BINARY_DIR "/tools/lumenvale-wg-driver",
                                 "--tun",
                                 "lvwt",
                                 "--listen",
                                 std::string(our_outer_ip) + ":" + std::to_string(our_port),
                                 "--private-key",
                                 dir + "/ours.key",
                                 "--peer-key",
                                 dir + "/theirs.pub",
                                 "--endpoint",
                                 std::string(their_outer_ip) + ":" + std::to_string(their_port),
                                 "--keepalive",
                                 std::to_string(persistent_keepalive_seconds),
                                 "--status",
                                 dir + "/status",
                                 "--capture",
                                 dir + "/capture"},
        dir + "/driver.log");
    for (int i = 0; i < 100 && !std::filesystem::exists(dir + "/status"); ++i)
        std::this_thread::sleep_for(50ms);
    if (!std::filesystem::exists(dir + "/status")) {
        throw std::runtime_error("driver did not start: " + read_file(dir + "/driver.log"));
    }
}

CommandResult WireGuardInterop::run_ours(const std::string& command) const {
    return run_command("ip netns exec " + names_->ours + " " + command);
}

CommandResult WireGuardInterop::run_theirs(const std::string& command) const {
    return run_command("ip netns exec " + names_->theirs + " " + command);
}

WireGuardInterop::Stats WireGuardInterop::our_stats() const {
    Stats stats;
    std::istringstream(read_file(names_->directory + "/status")) >> stats.handshake_age_ms >>
        stats.tx >> stats.rx;
    return stats;
}

WireGuardInterop::Stats WireGuardInterop::their_stats() const {
    // Peer line of `wg show dump`: key, psk, endpoint, allowed ips, latest handshake (unix
    // seconds, 0 for none), rx bytes, tx bytes, persistent keepalive.
    const CommandResult dump = run_theirs("wg show " + names_->wg_interface + " dump");
    std::istringstream lines(dump.output);
    std::string line;
    std::getline(lines, line);  // the interface line
    Stats stats;
    if (!std::getline(lines, line)) return stats;
    std::istringstream fields(line);
    std::string key, psk, endpoint, allowed;
    long long latest = 0;
    fields >> key >> psk >> endpoint >> allowed >> latest >> stats.rx >> stats.tx;
    if (latest > 0)
        stats.handshake_age_ms = (static_cast<long long>(std::time(nullptr)) - latest) * 1000;
    return stats;
}

int WireGuardInterop::enlarge_their_receive_buffers(int bytes) const {
    const pid_t pid = wireguard_go_->pid();
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return 0;
    int changed = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code link_error;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_error);
        if (link_error || target.rfind("socket:", 0) != 0) continue;
        const int theirs = std::stoi(entry.path().filename().string());
        // A duplicate of their descriptor names the same socket: the option applies to it.
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, theirs, 0));
        if (fd < 0) continue;
        int type = 0;
        socklen_t size = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM &&
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) {
            ++changed;
        }
        close(fd);
    }
    close(pidfd);
    return changed;
}

base::Bytes WireGuardInterop::our_private_key() const {
    return decode_key_file(names_->directory + "/ours.key");
}

base::Bytes WireGuardInterop::their_public_key() const {
    return decode_key_file(names_->directory + "/theirs.pub");
}

}  // namespace lumenvale::net::testing
