// DNS-SD through the Avahi daemon: record queries with a record browser of a client of its
// own, registrations in one entry group kept for the life of the process.
#include "platform/src/dns_sd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <mutex>

namespace lumenvale::platform {

std::optional<std::string> dns_wire_name_text(const std::uint8_t* data, std::size_t size) {
    std::string text;
    std::size_t at = 0;
    for (;;) {
        if (at >= size) return std::nullopt;
        const std::size_t length = data[at++];
        if (length == 0) break;
        if (length > 63 || at + length > size) return std::nullopt;
        for (std::size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(data[at + i]);
            if (c == '.' || c == '\\') text.push_back('\\');
            text.push_back(c);
        }
        text.push_back('.');
        at += length;
    }
    if (text.empty()) text = ".";
    return text;
}

namespace {

struct Query {
    std::mutex mutex;
    std::condition_variable changed;
    DnsRecordType type = DnsRecordType::ptr;
    std::vector<DnsRecord> records;
    bool done = false;
};

void on_record(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
               const char*, uint16_t, uint16_t type, const void* rdata, size_t size,
               AvahiLookupResultFlags, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    std::lock_guard lock(query->mutex);
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            if (type != static_cast<std::uint16_t>(query->type) || !rdata) break;
            const auto* bytes = static_cast<const std::uint8_t*>(rdata);
            if (query->type == DnsRecordType::ptr) {
                if (auto name = dns_wire_name_text(bytes, size))
                    query->records.push_back({DnsRecordType::ptr, std::move(*name), 0});
            } else if (size >= 7) {
                const std::uint16_t port = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
                if (auto name = dns_wire_name_text(bytes + 6, size - 6))
                    query->records.push_back({DnsRecordType::srv, std::move(*name), port});
            }
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_FAILURE:
            query->done = true;
            query->changed.notify_all();
            break;
        default:
            break;
    }
}

void on_query_client(AvahiClient*, AvahiClientState state, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (state == AVAHI_CLIENT_FAILURE) {
        std::lock_guard lock(query->mutex);
        query->done = true;
        query->changed.notify_all();
    }
}

// The process's one registration client: its poll thread, the client and the entry group, and
// the services to publish whenever the daemon is (again) running.
struct Publisher {
    struct Service {
        std::string instance;
        std::string type;
        std::string host;
        std::uint16_t port = 0;
    };
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::vector<Service> services;

    // Under the poll's lock (or on its thread).
    void publish() {
        if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
        if (!group) group = avahi_entry_group_new(client, nullptr, nullptr);
        if (!group) return;
        avahi_entry_group_reset(group);
        for (const auto& service : services) {
            (void)avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                service.instance.c_str(), service.type.c_str(), nullptr,
                service.host.empty() ? nullptr : service.host.c_str(), service.port, nullptr);
        }
        if (!services.empty()) (void)avahi_entry_group_commit(group);
    }
};

Publisher& publisher() {
    static Publisher* instance = new Publisher();  // lives as long as the process
    return *instance;
}

void on_publisher_client(AvahiClient* client, AvahiClientState state, void*) {
    Publisher& p = publisher();
    if (!p.client) p.client = client;  // the first call comes from inside avahi_client_new
    if (state == AVAHI_CLIENT_S_RUNNING) {
        p.publish();
    } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
        if (p.group) avahi_entry_group_reset(p.group);
    } else if (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE) {
        // The daemon went away: the group went with it; a new one is made when it is back.
        if (p.group) avahi_entry_group_free(p.group);
        p.group = nullptr;
    }
}

}  // namespace

std::vector<DnsRecord> query_dns_records(const std::string& name, DnsRecordType type,
                                         std::chrono::milliseconds limit) {
    Query query;
    query.type = type;
    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    if (!poll) return {};
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_threaded_poll_get(poll), static_cast<AvahiClientFlags>(0),
                         on_query_client, &query, &error);
    if (!client) {
        avahi_threaded_poll_free(poll);
        return {};
    }
    AvahiRecordBrowser* browser = avahi_record_browser_new(
        client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(), AVAHI_DNS_CLASS_IN,
        static_cast<std::uint16_t>(type), AVAHI_LOOKUP_USE_MULTICAST, on_record, &query);
    std::vector<DnsRecord> records;
    if (browser && avahi_threaded_poll_start(poll) == 0) {
        std::unique_lock lock(query.mutex);
        query.changed.wait_for(lock, limit, [&] { return query.done; });
        lock.unlock();
        avahi_threaded_poll_stop(poll);
        lock.lock();
        records = std::move(query.records);
    }
    if (browser) avahi_record_browser_free(browser);
    avahi_client_free(client);
    avahi_threaded_poll_free(poll);
    return records;
}

namespace {

struct HostLookup {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ResolvedAddress> found;
    bool done = false;
};

void on_host_name(AvahiHostNameResolver*, AvahiIfIndex interface, AvahiProtocol,
                  AvahiResolverEvent event, const char*, const AvahiAddress* address,
                  AvahiLookupResultFlags, void* userdata) {
    auto* lookup = static_cast<HostLookup*>(userdata);
    std::lock_guard lock(lookup->mutex);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        if (avahi_address_snprint(text, sizeof text, address)) {
            lookup->found =
                ResolvedAddress{text, interface > 0 ? static_cast<std::uint32_t>(interface) : 0u};
        }
    }
    lookup->done = true;
    lookup->changed.notify_all();
}

// One address of `name` in the protocol `family`, or none.
std::optional<ResolvedAddress> resolve_in(AvahiClient* client, const std::string& name,
                                          AvahiProtocol family, std::chrono::milliseconds limit,
                                          AvahiThreadedPoll* poll) {
    auto lookup = std::make_shared<HostLookup>();
    avahi_threaded_poll_lock(poll);
    AvahiHostNameResolver* resolver = avahi_host_name_resolver_new(
        client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(), family,
        static_cast<AvahiLookupFlags>(0), on_host_name, lookup.get());
    avahi_threaded_poll_unlock(poll);
    if (!resolver) return std::nullopt;
    std::optional<ResolvedAddress> found;
    {
        std::unique_lock lock(lookup->mutex);
        lookup->changed.wait_for(lock, limit, [&] { return lookup->done; });
    }
    avahi_threaded_poll_lock(poll);
    avahi_host_name_resolver_free(resolver);
    avahi_threaded_poll_unlock(poll);
    std::lock_guard lock(lookup->mutex);
    return lookup->found;
}

}  // namespace

std::vector<ResolvedAddress> resolve_local_host_name(const std::string& host_name,
                                                     std::chrono::milliseconds limit) {
    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    if (!poll) return {};
    int error = 0;
    AvahiClient* client = avahi_client_new(
        avahi_threaded_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
    std::vector<ResolvedAddress> addresses;
    if (client && avahi_threaded_poll_start(poll) == 0) {
        for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
            if (auto found = resolve_in(client, host_name, family, limit, poll))
                addresses.push_back(std::move(*found));
        }
        avahi_threaded_poll_stop(poll);
    }
    if (client) avahi_client_free(client);
    avahi_threaded_poll_free(poll);
    return addresses;
}

bool register_dns_service(const std::string& instance_label, const std::string& service_type,
                          const std::string& host_name, std::uint16_t port) {
    static std::mutex start_mutex;
    std::lock_guard start_lock(start_mutex);
    Publisher& p = publisher();
    if (!p.poll) {
        p.poll = avahi_threaded_poll_new();
        if (!p.poll) return false;
        int error = 0;
        p.client = avahi_client_new(avahi_threaded_poll_get(p.poll), AVAHI_CLIENT_NO_FAIL,
                                    on_publisher_client, nullptr, &error);
        if (!p.client || avahi_threaded_poll_start(p.poll) != 0) return false;
    }
    avahi_threaded_poll_lock(p.poll);
    p.services.push_back({instance_label, service_type, host_name, port});
    p.publish();
    avahi_threaded_poll_unlock(p.poll);
    return true;
}

}  // namespace lumenvale::platform
