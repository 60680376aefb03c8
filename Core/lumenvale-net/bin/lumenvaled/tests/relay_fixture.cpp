#include "lumenvale-net/bin/lumenvaled/tests/relay_fixture.h"

#include <fstream>
#include <sstream>

namespace lumenvale::daemon::testing {

TestRelay::TestRelay(const std::vector<std::string>& options, const std::string& name)
    : authority_file_(folder_.path() + "/ca/ca.pem") {
    std::vector<std::string> argv{LV_TEST_RELAY, "--listen", "127.0.0.1:0", "--name", name,
                                  "--ca-dir", folder_.path() + "/ca"};
    argv.insert(argv.end(), options.begin(), options.end());
    peer_ = std::make_unique<Peer>(argv);
    port_ = static_cast<std::uint16_t>(std::stoi(peer_->wait_line("listening ").value_or("0")));
}

std::string TestRelay::url() const {
    return "wss://localhost:" + std::to_string(port_) + "/v1/desktop-relay";
}

RelayTrust TestRelay::trust() const {
    std::ifstream in(authority_file_);
    std::ostringstream text;
    text << in.rdbuf();
    RelayTrust trust;
    trust.roots_pem = text.str();
    trust.room_url = url();
    return trust;
}

}  // namespace lumenvale::daemon::testing
