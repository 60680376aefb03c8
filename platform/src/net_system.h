// The machine's own sockets for the peer node: the `NetSystem` that lumenvale-net declares, on
// the system's UDP sockets, poll, interface list, name resolution and thread names.
#pragma once

#include "lumenvale-net/src/net_system.h"

namespace lumenvale::platform {

// Stateless; lives as long as the program.
net::NetSystem& system_net();

}  // namespace lumenvale::platform
