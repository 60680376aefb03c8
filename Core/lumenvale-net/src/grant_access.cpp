#include "lumenvale-net/src/grant_access.h"

#include <algorithm>

#include "lumenvale-net/src/grant_book.h"

namespace lumenvale::net {
namespace {

constexpr std::string_view bad_grants_file = "bad grants file: ";

std::string key_text(const Key& key) {
    std::string quoted;
    append_hex_string(key, quoted);
    return quoted.substr(1, quoted.size() - 2);
}

// Combines one device's grants, already in group order (issued time, then id).
AccessEntry combine(std::span<const Grant* const> group) {
    const Grant& primary = *group.back();
    AccessEntry entry;
    entry.subject.name = primary.subject.name;
    entry.subject.device_key = primary.subject.device_key;
    entry.issuer = primary.issuer;

    bool any_without_expiry = false;
    bool any_private_network = false;
    bool any_unrestricted = false;
    for (const Grant* grant : group) {
        const auto& p = grant->permissions;
        auto& e = entry.permissions;
        e.screen |= p.screen;
        e.audio |= p.audio;
        e.control |= p.control;
        e.clipboard |= p.clipboard;
        e.files |= p.files;
        e.private_network |= p.private_network;
        e.console |= p.console;
        if (grant->role == Role::owner) entry.role = Role::owner;
        if (!grant->expires) {
            any_without_expiry = true;
        } else if (!any_without_expiry) {
            entry.expires = std::max(entry.expires.value_or(0), *grant->expires);
        }
        if (p.private_network) {
            any_private_network = true;
            entry.subject.network_key = grant->subject.network_key;
            if (grant->ports.empty()) any_unrestricted = true;
            entry.ports.insert(entry.ports.end(), grant->ports.begin(), grant->ports.end());
        }
        entry.grants.push_back(grant->id);
    }
    if (any_without_expiry) entry.expires.reset();
    if (!any_private_network || any_unrestricted) {
        entry.ports.clear();
    } else {
        std::sort(entry.ports.begin(), entry.ports.end());
        entry.ports.erase(std::unique(entry.ports.begin(), entry.ports.end()), entry.ports.end());
    }
    return entry;
}

}  // namespace

std::vector<AccessEntry> collect_access(std::span<const Grant> valid_grants) {
    std::vector<const Grant*> order;
    order.reserve(valid_grants.size());
    for (const auto& grant : valid_grants) order.push_back(&grant);
    std::sort(order.begin(), order.end(), [](const Grant* a, const Grant* b) {
        if (a->subject.device_key != b->subject.device_key) {
            return a->subject.device_key < b->subject.device_key;
        }
        return a->issued != b->issued ? a->issued < b->issued : a->id < b->id;
    });

    std::vector<AccessEntry> entries;
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin + 1;
        while (end < order.size() &&
               order[end]->subject.device_key == order[begin]->subject.device_key) {
            ++end;
        }
        entries.push_back(combine(std::span(order).subspan(begin, end - begin)));
        begin = end;
    }
    return entries;
}

std::expected<GrantsFile, std::string> read_book_state(std::string_view text) {
    auto file = parse_grants_file(text);
    if (!file) return std::unexpected(std::string(bad_grants_file) + file.error().text());
    return std::move(*file);
}

std::vector<GrantedPeer> update_book_state(const GrantsFile& file, GrantTime now) {
    const GrantBook book = open_book(file.state, file.me, now);
    const auto entries = collect_access(book.valid_grants);

    // Entries come ascending by device key; a stable sort by network key keeps, among devices
    // sharing one network key, the one with the smaller device key first.
    std::vector<GrantedPeer> peers;
    for (const auto& entry : entries) {
        if (!entry.permissions.private_network || !entry.subject.network_key) continue;
        peers.push_back(
            {entry.expires, entry.subject.name, key_text(*entry.subject.network_key), entry.ports});
    }
    std::stable_sort(peers.begin(), peers.end(), [](const GrantedPeer& a, const GrantedPeer& b) {
        return a.network_key < b.network_key;
    });
    peers.erase(std::unique(peers.begin(), peers.end(),
                            [](const GrantedPeer& a, const GrantedPeer& b) {
                                return a.network_key == b.network_key;
                            }),
                peers.end());
    return peers;
}

}  // namespace lumenvale::net
