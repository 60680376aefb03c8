// The addresses of this computer's network interfaces with their network masks, for deciding
// whether a peer is on the same network.
//
// None when the system cannot list them. Any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumenvale::platform {

struct InterfaceNetwork {
    bool v6 = false;
    // IPv4 addresses use the first 4 bytes of each array.
    std::array<std::uint8_t, 16> address{};
    std::array<std::uint8_t, 16> mask{};
};

std::optional<std::vector<InterfaceNetwork>> interface_networks();

}  // namespace lumenvale::platform
