// DNS-SD on the local network: advertising a service instance and asking the network's
// multicast DNS for PTR and SRV records. On Linux both go through the Avahi daemon of the
// machine (or of the network namespace), reached over the D-Bus system bus that
// DBUS_SYSTEM_BUS_ADDRESS names, or the default one.
//
// Every function may be called from any thread; a query blocks its caller until the daemon has
// answered from its cache and the network (or the time limit passed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumenvale::platform {

enum class DnsRecordType : std::uint16_t { ptr = 12, srv = 33 };

// One answer record of a query, decoded: for PTR the name it points to, for SRV the target
// host name and the port. Names are written as dotted text with a trailing "." as they
// arrive; a label byte that is a "." or a "\" is written with a "\" in front.
struct DnsRecord {
    DnsRecordType type = DnsRecordType::ptr;
    std::string name;
    std::uint16_t port = 0;  // SRV only
};

// Asks for the records of `type` under `name` with multicast DNS only; an empty list when the
// daemon cannot be reached or nothing answers within `limit`.
std::vector<DnsRecord> query_dns_records(
    const std::string& name, DnsRecordType type,
    std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// Advertises the instance `instance_label` of `service_type` (as "_lv-desktop._tcp") in the
// domain "local" on every interface, on `host_name` (as "PC-1.local") and `port`, priority 0,
// weight 0 and no TXT properties. The registration lives as long as the process. False when it
// could not be made (nothing else is reported).
bool register_dns_service(const std::string& instance_label, const std::string& service_type,
                          const std::string& host_name, std::uint16_t port);

// An address of a ".local" host name as multicast DNS gives it: its text, and the index of the
// interface it was found on (an IPv6 link-local address is reachable only through it).
struct ResolvedAddress {
    std::string address;
    std::uint32_t interface_index = 0;
};

// The addresses of a ".local" host name (as "PC-1.local") through multicast DNS, IPv4 first;
// none when nothing answers within `limit`.
std::vector<ResolvedAddress> resolve_local_host_name(
    const std::string& host_name,
    std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// The DNS wire form of a name (uncompressed labels) as dotted text with a trailing "."; none
// when a length runs past the end. Exposed for tests of the record decoding.
std::optional<std::string> dns_wire_name_text(const std::uint8_t* data, std::size_t size);

}  // namespace lumenvale::platform
