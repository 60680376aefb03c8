// Finding the other computers that share their desktops on the local network, and advertising
// this one: DNS-SD instances of the service type "_lv-desktop._tcp" in the domain "local", each
// pointing at its computer's ".local" host name on the desktop port.
//
// The answers come from the network: any computer on the LAN can announce any name. They are
// kept as plain texts and shown as such; nothing here interprets them further.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/dns_sd.h"

namespace lumenvale::host {

inline constexpr std::string_view desktop_service_type = "_lv-desktop._tcp";
inline constexpr std::string_view desktop_query_name = "_lv-desktop._tcp.local";
inline constexpr std::uint16_t desktop_port = 47021;
// Instances that are followed, at most.
inline constexpr std::size_t desktop_instance_limit = 32;

// The problem text the sessions window shows; empty unless the desktop-session listener cannot
// listen.
struct ListenerProblem {
    std::mutex mutex;
    std::string text;
};

// Asks the network for the records of one type under one name.
using DnsQuery = std::function<std::vector<platform::DnsRecord>(const std::string& name,
                                                                platform::DnsRecordType type)>;
// The query of this machine's DNS-SD daemon.
DnsQuery system_dns_query();

// "N._lv-desktop._tcp.local" and "N.local".
std::string desktop_instance_name(std::string_view computer);
std::string desktop_host_name(std::string_view computer);

// The names the records of `type` give: PTR targets, and the targets of SRV records on the
// desktop port only; every trailing "." removed.
std::set<std::string> query_dns_names(const DnsQuery& query, const std::string& name,
                                      platform::DnsRecordType type);

// The host names of the computers that announce the service, without this computer's own
// (`own_name` + ".local", compared without regard to ASCII case), sorted, without duplicates.
// Blocks on the network.
std::vector<std::string> find_desktop_services(const DnsQuery& query,
                                               const std::optional<std::string>& own_name);

// Advertises this computer as `computer` on `port`; a failure is not reported.
void register_desktop_service(std::string_view computer, std::uint16_t port);

}  // namespace lumenvale::host
