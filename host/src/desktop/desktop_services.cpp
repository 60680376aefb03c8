#include "host/src/desktop/desktop_services.h"

#include <algorithm>

namespace lumenvale::host {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}  // namespace

DnsQuery system_dns_query() {
    return [](const std::string& name, platform::DnsRecordType type) {
        return platform::query_dns_records(name, type);
    };
}

std::string desktop_instance_name(std::string_view computer) {
    return std::string(computer) + "." + std::string(desktop_query_name);
}

std::string desktop_host_name(std::string_view computer) {
    return std::string(computer) + ".local";
}

std::set<std::string> query_dns_names(const DnsQuery& query, const std::string& name,
                                      platform::DnsRecordType type) {
    std::set<std::string> names;
    for (const platform::DnsRecord& record : query(name, type)) {
        if (record.type != type) continue;
        if (type == platform::DnsRecordType::srv && record.port != desktop_port) continue;
        std::string text = record.name;
        while (!text.empty() && text.back() == '.') text.pop_back();
        names.insert(std::move(text));
    }
    return names;
}

std::vector<std::string> find_desktop_services(const DnsQuery& query,
                                               const std::optional<std::string>& own_name) {
    const std::set<std::string> instances =
        query_dns_names(query, std::string(desktop_query_name), platform::DnsRecordType::ptr);
    std::set<std::string> hosts;
    std::size_t followed = 0;
    for (const std::string& instance : instances) {
        if (followed++ == desktop_instance_limit) break;
        const std::string lower = ascii_lower(instance);
        if (lower.size() < desktop_query_name.size() || !lower.ends_with(desktop_query_name))
            continue;
        for (auto& host : query_dns_names(query, instance, platform::DnsRecordType::srv))
            hosts.insert(host);
    }
    if (own_name) {
        const std::string own = ascii_lower(desktop_host_name(*own_name));
        std::erase_if(hosts, [&](const std::string& host) { return ascii_lower(host) == own; });
    }
    return {hosts.begin(), hosts.end()};
}

void register_desktop_service(std::string_view computer, std::uint16_t port) {
    (void)platform::register_dns_service(std::string(computer), std::string(desktop_service_type),
                                         desktop_host_name(computer), port);
}

}  // namespace lumenvale::host
