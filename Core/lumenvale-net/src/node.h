// The peer node's access rules: which destination ports of a peer's inner packets reach this
// host. A rule is written as text ("tcp:22", "udp:5000-5010", "any:0-65535") in the daemon's peer
// configuration, on its command line and in the "ports" of grants; `parse_access_rule` is the
// one reader of that text for all of them.
//
// Everything here is a pure function of its arguments and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumenvale::net {

enum class AccessProtocol : std::uint8_t { tcp = 0, udp = 1, any = 2 };

// Admits destination ports lo..hi (inclusive, lo <= hi) of the given protocol.
struct AccessRule {
    std::uint16_t lo = 0;
    std::uint16_t hi = 0;
    AccessProtocol protocol = AccessProtocol::tcp;

    friend bool operator==(const AccessRule&, const AccessRule&) = default;
};

// Reads "<protocol>:<port>" or "<protocol>:<lo>-<hi>". White space around the whole text is
// ignored, white space inside is not; the protocol is "tcp", "udp" or "any" in any letter case;
// ports are decimal 0..65535 with an optional leading '+'. Any other text gives no rule.
std::optional<AccessRule> parse_access_rule(std::string_view text);

}  // namespace lumenvale::net
