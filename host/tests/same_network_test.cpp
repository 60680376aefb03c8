// The same-network rule that decides whether an untrusted phone may ask to pair: loopback
// addresses always count, the private overlay never does, an IPv4 address mapped into IPv6
// counts as itself, and otherwise the peer must lie in the network of one of the PC's interfaces.
#include <gtest/gtest.h>

#include "host/src/session/server.h"

namespace lumenvale::host {
namespace {

namespace ip = boost::asio::ip;

platform::InterfaceNetwork network(const char* address, int prefix) {
    platform::InterfaceNetwork entry;
    const auto parsed = ip::make_address(address);
    entry.v6 = parsed.is_v6();
    const std::size_t size = entry.v6 ? 16 : 4;
    if (entry.v6) {
        const auto bytes = parsed.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), entry.address.begin());
    } else {
        const auto bytes = parsed.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), entry.address.begin());
    }
    for (std::size_t i = 0; i < size; ++i) {
        const int bits = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
        entry.mask[i] = static_cast<std::uint8_t>(0xFF00 >> bits);
    }
    return entry;
}

TEST(SameNetwork, EdgeCasesOfTheRule) {
    // A PC on a home LAN, its loopback, a private-overlay adapter and an IPv6 prefix.
    const std::vector<platform::InterfaceNetwork> pc{
        network("127.0.0.1", 8), network("192.168.1.10", 24),     network("10.77.0.1", 16),
        network("::1", 128),     network("2001:db8:5:6::10", 64), network("fe80::1", 64),
    };
    const std::vector<platform::InterfaceNetwork> none;
    const struct {
        const char* peer;
        bool with_interfaces;
        bool local;
    } cases[] = {
        {"127.0.0.5", true, true},
        {"127.0.0.5", false, true},  // interfaces unreadable: loopback still counts
        {"::1", true, true},
        {"::1", false, true},
        {"::ffff:127.0.0.5", false, true},
        {"10.77.3.4", true, false},  // the overlay, though an interface lies in it
        {"::ffff:10.77.3.4", true, false},
        {"::ffff:192.168.1.20", true, true},
        {"192.168.1.20", true, true},
        {"192.168.1.20", false, false},
        {"192.168.2.20", true, false},
        {"10.78.0.1", true, false},
        {"2001:db8:5:6::99", true, true},
        {"2001:db8:5:7::99", true, false},
        {"fe80::abcd", true, true},
        {"::2", true, false},  // ::1's entry is no network of its own
        {"8.8.8.8", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + (c.with_interfaces ? " with interfaces" : " alone"));
        EXPECT_EQ(is_on_local_network(ip::make_address(c.peer), c.with_interfaces ? pc : none),
                  c.local);
    }
}

TEST(SameNetwork, AnInterfaceWithoutAMaskHoldsNoNetwork) {
    auto entry = network("192.168.1.10", 24);
    entry.mask = {};
    EXPECT_FALSE(is_on_local_network(ip::make_address("192.168.1.10"), {entry}));
}

}  // namespace
}  // namespace lumenvale::host
