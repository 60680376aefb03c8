#include "platform/src/interface_networks.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace lumenvale::platform {

std::optional<std::vector<InterfaceNetwork>> interface_networks() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceNetwork> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
        InterfaceNetwork found;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
            std::memcpy(found.address.data(), &address->sin_addr, 4);
            std::memcpy(found.mask.data(), &mask->sin_addr, 4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
            found.v6 = true;
            std::memcpy(found.address.data(), &address->sin6_addr, 16);
            std::memcpy(found.mask.data(), &mask->sin6_addr, 16);
        } else {
            continue;
        }
        addresses.push_back(found);
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace lumenvale::platform
