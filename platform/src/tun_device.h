// The daemon's adapter on this machine: a TUN device (/dev/net/tun) named "Lumenvale", read and
// written without waiting, and configured over rtnetlink: the overlay address with prefix 16 as
// its only IPv4 address, MTU 1280, and the link up. An overlay address that another interface
// already holds is refused explicitly ("<address> is already on another network adapter"), since
// Linux would let two interfaces share it.
//
// Every packet to and from the device carries a virtio-net header, and the device is given the
// offloads the kernel accepts, tried from the most to the least: TCP segmentation over IPv4
// and IPv6, UDP segmentation and checksums; then TCP segmentation and checksums; then checksums
// alone; then none. The device then hands over segments of up to 64 KiB, which the adapter cuts
// into packets (tun_offload.h) before anyone sees them, and the adapter joins the TCP segments
// of a flow it is given into one write when the kernel took TCP segmentation.
//
// The TUN system may be used from any thread; an adapter belongs to the run loop's thread.
#pragma once

#include <expected>
#include <string>

#include "lumenvale-net/src/tun_adapter.h"
#include "platform/src/os_error.h"

namespace lumenvale::platform {

// The adapter named `name` ("Lumenvale" for the daemon).
net::TunSystem& system_tun(const std::string& name = std::string(net::interface_name));

// The offloads a device was given (TUN_F_* bits), and whether its packets carry the header.
struct TunOffloads {
    bool vnet_header = false;
    unsigned flags = 0;
    bool tcp_segments() const;  // TCP segmentation over IPv4 and IPv6 was taken
};

struct OpenedTun {
    UniqueFd fd;
    std::string name;  // as the kernel named it
    TunOffloads offloads;
};

// Opens (or makes) the non-blocking TUN device `name` with the header and the offloads above.
std::expected<OpenedTun, net::AdapterError> open_tun_device(const std::string& name);

}  // namespace lumenvale::platform
