// The firewall rule that lets phones and other computers reach the host's listening ports.
//
// On this machine the firewall is nftables: the rule is a table of the host's own,
// "inet lumenvale_host", whose input chain accepts TCP to the host's ports; adding it and taking
// it away run `nft` with an argument vector (never through a shell). Under LV_ROOT the program is
// the sandbox's own (<Windows folder>/System32/nft), so a sandbox never changes the machine's
// firewall; a missing program is a failed command, which the callers report as such.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/src/roots.h"

namespace lumenvale::platform {

struct FirewallCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program's name
};

// Adds the rule for the TCP ports `ports`.
FirewallCommand firewall_add_rule(const PlatformRoots& roots, std::span<const std::uint16_t> ports);
// Removes the rule (and nothing else).
FirewallCommand firewall_delete_rule(const PlatformRoots& roots);

}  // namespace lumenvale::platform
