// The daemon's virtual network adapter, declared here and filled by the platform layer
// (platform/src/tun_device.h gives the machine's own: a TUN device). The rules of what crosses
// it live here, in the non-virtual calls: only IPv4 packets of at least 20 bytes that fit the
// caller's buffer come in (anything else is dropped and the next packet read), and no packet
// over 65535 bytes goes out ("packet too large", without touching the device). A device may
// batch underneath (the platform's TUN device reads large segments and cuts them, and joins
// the segments it writes); what crosses these calls is always one IP packet each.
//
// An adapter belongs to the run loop's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/net_system.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::net {

inline constexpr std::string_view interface_name = "Lumenvale";
inline constexpr std::size_t largest_adapter_packet = 65535;
inline constexpr std::size_t smallest_adapter_packet = 20;
inline constexpr int overlay_prefix_length = 16;
inline constexpr int overlay_mtu = 1280;

struct AdapterError {
    std::string text;
};

class TunAdapter {
  public:
    virtual ~TunAdapter() = default;

    // The next IPv4 packet into `buffer`: its size, or none when no packet is waiting.
    std::expected<std::optional<std::size_t>, AdapterError> receive(base::MutableByteView buffer);
    // One packet out.
    std::expected<void, AdapterError> send(base::ByteView packet);
    // The packets out in order, as few writes as the device allows. A packet over 65535 bytes
    // stops the batch with "packet too large" before it reaches the device; the packets before
    // it are written.
    std::expected<void, AdapterError> send_all(std::span<const base::ByteView> packets);
    // True when packets the device handed over in one piece wait to be received: the loop reads
    // on without waiting for the handle.
    virtual bool holds_packets() const { return false; }

    // The name the system knows the adapter by.
    virtual std::string name() const = 0;
    // What the loop waits on for packets to read.
    virtual NativeSocket handle() const = 0;

  protected:
    // One packet of any kind into `buffer` (its size; a longer packet is cut and its whole size
    // returned), or none when no packet is waiting. Never waits.
    virtual std::expected<std::optional<std::size_t>, AdapterError> read_packet(
        base::MutableByteView buffer) = 0;
    virtual std::expected<void, AdapterError> write_packet(base::ByteView packet) = 0;
    // The packets in order; by default one `write_packet` each, stopping at the first error.
    virtual std::expected<void, AdapterError> write_packets(std::span<const base::ByteView> packets);
};

// Creating the adapter and giving it the overlay address.
class TunSystem {
  public:
    virtual ~TunSystem() = default;
    virtual std::expected<std::unique_ptr<TunAdapter>, AdapterError> open_adapter() = 0;
    // The overlay address with prefix 16 (the adapter's other IPv4 addresses go), MTU 1280, and
    // the adapter up; "<address> is already on another network adapter" when another one holds
    // the address.
    virtual std::expected<void, AdapterError> configure_overlay_address(
        TunAdapter& adapter, const Ipv4Address& address) = 0;
};

}  // namespace lumenvale::net
