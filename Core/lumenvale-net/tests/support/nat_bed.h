// Real networks for the peer node, made of network namespaces joined by veth pairs.
//
// `NatBed`: a public network (one namespace routing between the others, with coturn answering
// STUN on two addresses), a lighthouse host on it, and two private networks behind NAT routers
// whose nftables masquerade either keeps a mapping per source (endpoint-independent) or draws a
// random port for every destination. Each device runs lumenvale-node-driver between a TUN device
// carrying its overlay address and its UDP sockets, so real ping and iperf3 traffic crosses the
// nodes.
//
// `PlainPair`: two namespaces on one link, our node driver on one side and, on the other,
// either a second node driver or Debian's wireguard-go configured with the node's keys.
//
// Everything a bed creates (namespaces, processes, files) goes when it goes, also when a test
// fails half-way. Needs root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-net/src/socket_address.h"
#include "lumenvale-net/tests/support/wireguard_interop.h"

namespace lumenvale::net::testing {

// Every namespace a `Namespaces` makes is named "lvn<pid>-<count>-<role>": the process that made
// it, a count within that process, and the role its caller gave.
inline constexpr std::string_view namespace_prefix = "lvn";
// The process named in such a name; none for any other name.
std::optional<pid_t> namespace_owner(std::string_view name);
// Removes, with whatever runs inside them, the namespaces named so whose process no longer
// exists: a test killed before its destructors ran leaves them behind. Those of a process that
// still runs (a test running beside this one) stay.
void remove_stale_namespaces();

// Namespaces and a folder with unique names, removed in reverse order. Made after the stale
// namespaces of earlier runs are removed.
class Namespaces {
  public:
    Namespaces();
    ~Namespaces();
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    // A new namespace with its loopback up and IPv6 off; returns its name.
    std::string add(const std::string& role);
    const std::string& directory() const { return directory_; }
    CommandResult run(const std::string& ns, const std::string& command) const;
    // Runs and throws with the output when the command fails.
    void must(const std::string& command) const;

  private:
    std::string prefix_;
    std::string directory_;
    std::vector<std::string> names_;
};

// A device running the node driver.
struct Device {
    Device() = default;
    Device(std::string ns_, std::string name_) : ns(std::move(ns_)), name(std::move(name_)) {}

    std::string ns;
    std::string name;
    std::string public_key;  // base64
    Ipv4Address overlay{};
    std::string key_file, peers_file, status_file, log_file;
    std::unique_ptr<ChildProcess> driver;

    std::string overlay_text() const { return ipv4_to_string(overlay); }
    // The driver's status file, or empty.
    std::string status() const;
    // The status line of one peer ("peer <label> path ..."), empty when absent.
    std::string peer_line(const Device& peer) const;
};

// Writes a fresh key pair into the folder and fills the device's key fields.
void make_keys(Device& device, const std::string& directory);
// Creates the TUN device "lvn0" in the namespace with the device's overlay address.
void add_tun(const Namespaces& namespaces, const Device& device);
// Starts the driver on 0.0.0.0:41641 with the given extra arguments; waits for its status.
void start_driver(Device& device, const std::vector<std::string>& extra);
// Polls the status until `line_has` appears in the peer's line, or the limit passes.
bool wait_for_peer(const Device& device, const Device& peer, const std::string& line_has,
                   std::chrono::milliseconds limit);

class NatBed {
  public:
    enum class Nat { endpoint_independent, port_randomising };

    NatBed(Nat nat_a, Nat nat_b);
    ~NatBed();

    // Writes the peers files (A and B know the lighthouse by its address) and starts the
    // three drivers.
    void start();

    Device& lighthouse() { return lighthouse_; }
    Device& a() { return a_; }
    Device& b() { return b_; }
    const Namespaces& namespaces() const { return namespaces_; }
    // Rewrites a device's peers file without `removed`; its driver reads it again.
    void remove_peer(Device& from, const Device& removed);

    static constexpr const char* nat_a_public = "198.51.100.2";
    static constexpr const char* nat_b_public = "203.0.113.2";
    static constexpr const char* lighthouse_ip = "192.0.2.2";

  private:
    Namespaces namespaces_;
    std::string pub_, nat_a_, nat_b_;
    Device lighthouse_, a_, b_;
    std::unique_ptr<ChildProcess> coturn_;
};

class PlainPair {
  public:
    PlainPair();
    ~PlainPair();

    Device& ours() { return ours_; }
    Device& theirs() { return theirs_; }
    const Namespaces& namespaces() const { return namespaces_; }
    // Theirs as a second node driver, or as wireguard-go with its interface "lvwg0".
    void start_nodes();
    void start_wireguard_go();

    static constexpr const char* our_ip = "192.168.88.1";
    static constexpr const char* their_ip = "192.168.88.2";

  private:
    Namespaces namespaces_;
    Device ours_, theirs_;
    std::unique_ptr<ChildProcess> wireguard_go_;
    std::string wg_interface_;
};

}  // namespace lumenvale::net::testing
