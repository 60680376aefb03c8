// Test support for the offsite rooms in real networks: two lumenvaled daemons on the NAT bed's
// devices A and B, each knowing the other as an offsite device, and the test relay standing
// where the bed's lighthouse would. The offsite NAT test and the relay-room benchmark use it.
#pragma once

#include <memory>
#include <string>

#include "lumenvale-base/src/random.h"
#include "lumenvale-net/bin/lumenvaled/tests/child_peer.h"
#include "lumenvale-net/tests/support/nat_bed.h"

namespace lumenvale::daemon::testing {

inline constexpr const char* offsite_relay_ip = net::testing::NatBed::lighthouse_ip;
inline constexpr const char* offsite_relay_port = "4443";

struct OffsiteDaemon {
    std::string ns, dir;
    base::Secret<32> secret = base::system_random().secret32();
    std::unique_ptr<Peer> process;

    std::string public_hex() const;
    std::string overlay() const;
};

class OffsiteDaemons {
  public:
    // Takes the bed's TUN devices out of A and B (each daemon brings its own) and writes each
    // daemon's folder: its key, a hosts file, and peers.json naming the other as offsite.
    explicit OffsiteDaemons(net::testing::NatBed& bed);

    // The test relay in the lighthouse's namespace, its certificate made out to `name` by the
    // bed's test authority. The caller waits for its "listening " line.
    std::unique_ptr<Peer> start_relay(const std::string& name = offsite_relay_ip) const;
    // Starts both daemons, pointed at the relay, the test authority and the bed's STUN server.
    void start();

    // "wss://192.0.2.2:4443/v1/desktop-relay", and the test authority's root certificate.
    const std::string& url() const { return url_; }
    const std::string& roots() const { return roots_; }

    OffsiteDaemon a, b;

  private:
    net::testing::NatBed& bed_;
    std::string url_, roots_;
};

}  // namespace lumenvale::daemon::testing
