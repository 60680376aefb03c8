// The daemon's adapter on this machine: a TUN device (/dev/net/tun) named "Lumenvale", read and
// written without waiting, and configured over rtnetlink: the overlay address with prefix 16 as
// its only IPv4 address, MTU 1280, and the link up. An overlay address that another interface
// already holds is refused explicitly ("<address> is already on another network adapter"), since
// Linux would let two interfaces share it.
//
// The TUN system may be used from any thread; an adapter belongs to the run loop's thread.
#pragma once

#include <string>

#include "lumenvale-net/src/tun_adapter.h"

namespace lumenvale::platform {

// The adapter named `name` ("Lumenvale" for the daemon).
net::TunSystem& system_tun(const std::string& name = std::string(net::interface_name));

}  // namespace lumenvale::platform
