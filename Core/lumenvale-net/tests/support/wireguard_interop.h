// A WireGuard interop test bed: two network namespaces made for one test and joined by a veth
// pair. On our side a TUN device is bridged through our session by lumenvale-wg-driver; on
// the other side runs wireguard-go, configured with wg. Everything it creates (namespaces,
// processes, files, the wireguard-go control socket) is removed when it goes, also when a test
// fails half-way. Needs root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::net::testing {

struct CommandResult {
    int status = -1;
    std::string output;
};
// Runs a command through /bin/sh, capturing standard output and standard error.
CommandResult run_command(const std::string& command);

// A child process that is ended (SIGTERM, then SIGKILL) when the object goes.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& log_path);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool running();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Runs `work` on a thread that has joined the network namespace `name`; sockets it opens
// belong to that namespace.
void in_namespace(const std::string& name, const std::function<void()>& work);

// Sends `size` bytes to a TCP echo server at `address`:`port` and checks they come back.
// Returns an error text, empty on success.
std::string tcp_echo_round_trip(const std::string& client_namespace, const std::string& address,
                                std::uint16_t port, std::size_t size);
// Serves one TCP echo connection on `address`:`port` in `server_namespace` while `client`
// runs; returns the client's result.
std::string with_echo_server(const std::string& server_namespace, const std::string& address,
                             std::uint16_t port, const std::function<std::string()>& client);

class WireGuardInterop {
  public:
    static constexpr const char* our_outer_ip = "192.168.77.1";
    static constexpr const char* their_outer_ip = "192.168.77.2";
    static constexpr const char* our_tunnel_ip = "10.99.0.1";
    static constexpr const char* their_tunnel_ip = "10.99.0.2";
    static constexpr int our_port = 51821;
    static constexpr int their_port = 51820;

    WireGuardInterop();
    ~WireGuardInterop();

    // Starts our side (the driver); wireguard-go is up from construction on.
    void start_driver(int persistent_keepalive_seconds = 0);
    // Runs a command inside our or their namespace.
    CommandResult run_ours(const std::string& command) const;
    CommandResult run_theirs(const std::string& command) const;

    struct Stats {
        long long handshake_age_ms = -1;  // -1: no handshake yet
        std::uint64_t tx = 0;
        std::uint64_t rx = 0;
    };
    Stats our_stats() const;
    // wg show's view of us: transfer counts and the age of the latest handshake.
    Stats their_stats() const;
    // Gives wireguard-go's UDP sockets a receive buffer of `bytes`, as a larger
    // net.core.rmem_default would (which a network namespace cannot set for itself). A long
    // burst then reaches wireguard-go instead of overflowing its socket. Returns how many
    // sockets it changed.
    int enlarge_their_receive_buffers(int bytes) const;

    const std::string& our_namespace() const { return names_->ours; }
    const std::string& their_namespace() const { return names_->theirs; }
    const std::string& directory() const { return names_->directory; }
    base::Bytes our_private_key() const;
    base::Bytes their_public_key() const;
    std::string their_interface() const { return names_->wg_interface; }

  private:
    // Created first and removed last: the names and the things they name.
    struct Names {
        Names();
        ~Names();
        std::string ours, theirs, wg_interface, directory;
    };
    std::unique_ptr<Names> names_;
    std::unique_ptr<ChildProcess> wireguard_go_;
    std::unique_ptr<ChildProcess> driver_;
};

}  // namespace lumenvale::net::testing
