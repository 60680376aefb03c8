// Test support: the test relay as a running process with a certificate authority of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumenvale-net/bin/lumenvaled/relay_room.h"
#include "lumenvale-net/bin/lumenvaled/tests/child_peer.h"

namespace lumenvale::daemon::testing {

class TestRelay {
  public:
    // The relay on a free loopback port with a certificate for `name` ("localhost" by default).
    explicit TestRelay(const std::vector<std::string>& options, const std::string& name = "localhost");

    std::uint16_t port() const { return port_; }
    // wss://localhost:<port>/v1/desktop-relay
    std::string url() const;
    // The relay's authority as the only trusted root; the rooms' URL is the relay's.
    RelayTrust trust() const;
    const std::string& authority_file() const { return authority_file_; }
    Peer& peer() { return *peer_; }

  private:
    TempFolder folder_;
    std::string authority_file_;
    std::unique_ptr<Peer> peer_;
    std::uint16_t port_ = 0;
};

}  // namespace lumenvale::daemon::testing
