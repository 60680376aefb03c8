#include "lumenvale-net/src/ffi.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/json_reader.h"
#include "lumenvale-net/include/lumenvale_node.h"
#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/candidates_json.h"
#include "lumenvale-net/src/datagram.h"
#include "lumenvale-net/src/grant_requests.h"
#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/node_config_json.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/status_json.h"
#include "lumenvale-net/src/stream.h"
#include "lumenvale-net/src/stun.h"

namespace lumenvale::net {

namespace {

thread_local std::string last_error;

std::atomic<NetSystem*> installed_system{nullptr};

struct Registry {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<NodeHandle>> handles;
    // Tokens are never reused, so a freed handle stays unknown for good.
    std::uintptr_t next_token = 0x4c560000;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

LumenvaleNode* register_handle(std::shared_ptr<NodeHandle> handle) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.next_token += 16;
    r.handles.emplace(r.next_token, std::move(handle));
    return reinterpret_cast<LumenvaleNode*>(r.next_token);
}

std::shared_ptr<NodeHandle> take_handle(const void* token) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    const auto it = r.handles.find(reinterpret_cast<std::uintptr_t>(token));
    if (it == r.handles.end()) return nullptr;
    auto handle = std::move(it->second);
    r.handles.erase(it);
    return handle;
}

// The handle of a call, or null (with the reason noted) for a null, freed or foreign one.
std::shared_ptr<NodeHandle> handle_of(const LumenvaleNode* token) {
    if (!token) {
        set_last_error("null node handle");
        return nullptr;
    }
    auto handle = find_node_handle(token);
    if (!handle) set_last_error("unknown node handle (freed, or not made by this library)");
    return handle;
}

PeerKey key_of(const std::uint8_t* bytes) {
    PeerKey key;
    std::memcpy(key.data(), bytes, key.size());
    return key;
}

// Text from the application: NUL-terminated and UTF-8, or none.
std::optional<std::string_view> text_of(const char* text, std::string_view what) {
    if (!text) {
        set_last_error(std::string(what) + ": null text");
        return std::nullopt;
    }
    const std::string_view view(text);
    if (!base::json::is_valid_utf8(view)) {
        set_last_error(std::string(what) + ": not UTF-8");
        return std::nullopt;
    }
    return view;
}

// Under the node lock: work, then (when asked) send what the node queued; after unlocking, the
// wake byte.
template <typename Work>
auto on_node(NodeHandle& handle, bool flush, Work&& work) {
    SharedNode& shared = *handle.shared;
    struct Wake {
        SharedNode& shared;
        ~Wake() { shared.wake(); }
    } wake{shared};
    std::lock_guard guard(shared.lock);
    struct Flush {
        BoundNode& bound;
        bool on;
        ~Flush() {
            if (on) send_queued_packets(bound);
        }
    } flusher{shared.locked.bound, flush};
    return work(shared.locked);
}

Time now_of(const LockedNode& locked) {
    return locked.bound.clock->now();
}

// The copy-out rule of every JSON result.
std::int64_t copy_text(const std::string& text, char* buffer, std::uint64_t capacity) {
    const auto needed = static_cast<std::int64_t>(text.size()) + 1;
    if (!buffer || capacity < static_cast<std::uint64_t>(needed)) return -needed;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<std::int64_t>(text.size());
}

// Runs a C call's body; anything thrown becomes the call's null value.
template <typename Result, typename Body>
Result guarded(Result null_value, Body&& body) {
    try {
        last_error.clear();
        return body();
    } catch (const std::exception& e) {
        set_last_error(std::string("internal error: ") + e.what());
    } catch (...) {
        set_last_error("internal error");
    }
    return null_value;
}

template <typename Body>
void guarded_void(Body&& body) {
    try {
        last_error.clear();
        body();
    } catch (const std::exception& e) {
        set_last_error(std::string("internal error: ") + e.what());
    } catch (...) {
        set_last_error("internal error");
    }
}

LumenvaleNode* make_handle(NodeConfig config, std::vector<std::string> stun_names) {
    NetSystem* system = ffi_net_system();
    if (!system) {
        drop_node_config(config);
        set_last_error("no network system installed");
        return nullptr;
    }
    auto shared =
        create_shared_node(std::move(config), std::move(stun_names), *system, base::system_clock());
    if (!shared) {
        set_last_error("the node did not start: " + shared.error());
        return nullptr;
    }
    auto handle = std::make_shared<NodeHandle>();
    handle->shared = std::move(*shared);
    return register_handle(std::move(handle));
}

void refresh_addresses(LockedNode& locked) {
    BoundNode& bound = locked.bound;
    const LocalAddresses local = watch_interfaces(*bound.system, bound.sockets);
    const Time now = bound.clock->now();
    set_local_addresses(bound.node, local.addresses, local.ipv4_usable, local.ipv6_usable, now);
    restart_stun_probes(bound.node, now);
}

std::optional<Nat64Prefix> prefix_of(const char* text) {
    if (!text || !base::json::is_valid_utf8(text)) return std::nullopt;
    const auto address = parse_ipv6(text);
    if (!address) return std::nullopt;
    Nat64Prefix prefix{};
    std::copy_n(address->begin(), prefix.size(), prefix.begin());
    return prefix;
}

}  // namespace

void set_last_error(std::string text) {
    last_error = std::move(text);
}

void zeroize_bytes(std::uint8_t* key) {
    if (key) base::wipe(key, 32);
}

void drop_node_config(NodeConfig& config) {
    base::wipe(config.private_key.data(), config.private_key.size());
    config.advertise.clear();
    config.advertise.shrink_to_fit();
    config.stun_servers.clear();
    config.stun_servers.shrink_to_fit();
}

std::string key_to_hex(base::ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

void set_ffi_net_system(NetSystem& system) {
    installed_system.store(&system);
}

NetSystem* ffi_net_system() {
    return installed_system.load();
}

std::shared_ptr<NodeHandle> find_node_handle(const void* token) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    const auto it = r.handles.find(reinterpret_cast<std::uintptr_t>(token));
    return it == r.handles.end() ? nullptr : it->second;
}

}  // namespace lumenvale::net

using namespace lumenvale;
using namespace lumenvale::net;

extern "C" {

// ---- nodes

LumenvaleNode* lumenvale_create_node(const std::uint8_t private_key[32], std::uint16_t listen_port,
                                     std::uint8_t lighthouse, std::uint32_t punch_timeout_ms) {
    return guarded<LumenvaleNode*>(nullptr, [&]() -> LumenvaleNode* {
        if (!private_key) {
            set_last_error("null private key");
            return nullptr;
        }
        NodeConfig config;
        config.private_key = base::Secret<32>(std::span<const std::uint8_t, 32>(private_key, 32));
        config.listen_address = SocketAddress::v4({0, 0, 0, 0}, listen_port);
        config.lighthouse = lighthouse != 0;
        if (punch_timeout_ms != 0) {
            config.timings.punch_timeout = std::chrono::milliseconds{punch_timeout_ms};
        }
        return make_handle(std::move(config), {});
    });
}

LumenvaleNode* lumenvale_create_node_from_json(const char* json) {
    return guarded<LumenvaleNode*>(nullptr, [&]() -> LumenvaleNode* {
        const auto text = text_of(json, "configuration");
        if (!text) return nullptr;
        auto read = read_json_config(*text);
        if (!read) {
            set_last_error("bad configuration: " + read.error());
            return nullptr;
        }
        return make_handle(std::move(read->config), std::move(read->stun_names));
    });
}

void lumenvale_free_node(LumenvaleNode* node) {
    guarded_void([&] {
        if (!node) return;
        auto handle = take_handle(node);
        if (!handle) {
            set_last_error("unknown node handle (freed, or not made by this library)");
            return;
        }
        stop_and_join_runner(*handle);
        // The node goes with the last reference: this one, or a call still running elsewhere.
    });
}

std::uint8_t lumenvale_start_runner(LumenvaleNode* node) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        const auto handle = handle_of(node);
        return handle && start_runner(*handle) ? 1 : 0;
    });
}

void lumenvale_stop_runner(LumenvaleNode* node) {
    guarded_void([&] {
        if (const auto handle = handle_of(node)) stop_and_join_runner(*handle);
    });
}

std::int32_t lumenvale_poll_node_once(LumenvaleNode* node, std::uint32_t timeout_ms) {
    return guarded<std::int32_t>(-1, [&]() -> std::int32_t {
        const auto handle = handle_of(node);
        return handle ? poll_node_once(handle.get(), timeout_ms) : -1;
    });
}

void lumenvale_get_public_key(LumenvaleNode* node, std::uint8_t out[32]) {
    guarded_void([&] {
        const auto handle = handle_of(node);
        if (!handle || !out) return;
        on_node(*handle, true, [&](LockedNode& locked) {
            std::memcpy(out, locked.bound.node.public_key.data(), 32);
            return 0;
        });
    });
}

std::uint32_t lumenvale_get_overlay_ip(LumenvaleNode* node) {
    return guarded<std::uint32_t>(0, [&]() -> std::uint32_t {
        const auto handle = handle_of(node);
        if (!handle) return 0;
        return on_node(*handle, true, [](LockedNode& locked) {
            return ipv4_number(locked.bound.node.overlay_ip);
        });
    });
}

std::uint16_t lumenvale_get_local_port(LumenvaleNode* node) {
    return guarded<std::uint16_t>(0, [&]() -> std::uint16_t {
        const auto handle = handle_of(node);
        if (!handle) return 0;
        return on_node(*handle, false, [](LockedNode& locked) -> std::uint16_t {
            SocketSet& sockets = locked.bound.sockets;
            for (UdpSocket* socket : {&sockets.ipv4, &sockets.ipv6}) {
                if (!socket->is_open()) continue;
                if (const auto local = socket->local_address()) return local->port;
            }
            return 0;
        });
    });
}

std::uint8_t lumenvale_add_node_peer(LumenvaleNode* node, const std::uint8_t peer_key[32],
                                     std::uint8_t lighthouse, const char* endpoint) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        const auto handle = handle_of(node);
        if (!handle) return 0;
        if (!peer_key) {
            set_last_error("null peer key");
            return 0;
        }
        PeerSpec spec;
        spec.public_key = key_of(peer_key);
        spec.lighthouse = lighthouse != 0;
        if (endpoint) {
            const auto text = text_of(endpoint, "endpoint");
            if (!text) return 0;
            spec.endpoint = parse_socket_address(*text);
            if (!spec.endpoint) {
                set_last_error("endpoint: not a socket address");
                return 0;
            }
        }
        return on_node(*handle, true, [&](LockedNode& locked) -> std::uint8_t {
            add_peer(locked.bound.node, spec, now_of(locked));
            return 1;
        });
    });
}

std::uint8_t lumenvale_remove_node_peer(LumenvaleNode* node, const std::uint8_t peer_key[32]) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        const auto handle = handle_of(node);
        if (!handle || !peer_key) return 0;
        return on_node(*handle, true, [&](LockedNode& locked) -> std::uint8_t {
            return remove_peer(locked.bound.node, key_of(peer_key)) ? 1 : 0;
        });
    });
}

std::uint8_t lumenvale_get_peer_path(LumenvaleNode* node, const std::uint8_t peer_key[32]) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        const auto handle = handle_of(node);
        if (!handle || !peer_key) return 0;
        return on_node(*handle, true, [&](LockedNode& locked) {
            return static_cast<std::uint8_t>(
                current_peer_path(locked.bound.node, key_of(peer_key), now_of(locked)).kind);
        });
    });
}

std::uint8_t lumenvale_add_mapped_endpoint(LumenvaleNode* node, const char* address) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        const auto handle = handle_of(node);
        if (!handle) return 0;
        const auto text = text_of(address, "mapped endpoint");
        if (!text) return 0;
        const auto parsed = parse_socket_address(*text);
        if (!parsed) {
            set_last_error("mapped endpoint: not a socket address");
            return 0;
        }
        return on_node(*handle, true, [&](LockedNode& locked) -> std::uint8_t {
            add_mapped_endpoint(locked.bound.node, unmap_ipv4(*parsed), now_of(locked));
            return 1;
        });
    });
}

void lumenvale_set_nat64_prefix(LumenvaleNode* node, const char* ipv6_address) {
    guarded_void([&] {
        const auto handle = handle_of(node);
        if (!handle) return;
        const std::optional<Nat64Prefix> prefix = prefix_of(ipv6_address);
        SharedNode& shared = *handle->shared;
        {
            std::lock_guard guard(shared.lock);
            Node& n = shared.locked.bound.node;
            if (n.nat64_prefix == prefix) return;  // unchanged: no wake byte
            n.nat64_prefix = prefix;
            refresh_addresses(shared.locked);
            send_queued_packets(shared.locked.bound);
        }
        shared.wake();
        if (shared.run.load()) spawn_stun_lookup(*handle);
    });
}

void lumenvale_network_changed(LumenvaleNode* node, const char* nat64_address) {
    guarded_void([&] {
        const auto handle = handle_of(node);
        if (!handle) return;
        const std::optional<Nat64Prefix> prefix = prefix_of(nat64_address);
        on_node(*handle, false, [&](LockedNode& locked) {
            if (prefix) locked.bound.node.nat64_prefix = prefix;
            locked.rebind_requested = true;
            return 0;
        });
        if (handle->shared->run.load()) spawn_stun_lookup(*handle);
    });
}

void lumenvale_refresh_interfaces(LumenvaleNode* node) {
    guarded_void([&] {
        const auto handle = handle_of(node);
        if (!handle) return;
        on_node(*handle, true, [&](LockedNode& locked) {
            refresh_addresses(locked);
            return 0;
        });
        if (handle->shared->run.load()) spawn_stun_lookup(*handle);
    });
}

void lumenvale_write_packet(LumenvaleNode* node, const std::uint8_t* packet, std::size_t length) {
    guarded_void([&] {
        const auto handle = handle_of(node);
        if (!handle) return;
        if (!packet) {
            set_last_error("null packet");
            return;
        }
        // The packet's own length field must lie within what was handed over.
        const base::ByteView bytes(packet, std::min<std::size_t>(length, max_ipv4_packet + 1));
        const auto header = length <= max_ipv4_packet ? read_ipv4_header(bytes) : std::nullopt;
        if (!header) {
            set_last_error("not a whole IPv4 packet of that length");
            return;
        }
        on_node(*handle, true, [&](LockedNode& locked) {
            send_tunnel_packet(locked.bound.node, now_of(locked), bytes);
            return 0;
        });
    });
}

std::int64_t lumenvale_read_packet(LumenvaleNode* node, std::uint8_t* buffer,
                                   std::size_t capacity) {
    return guarded<std::int64_t>(0, [&]() -> std::int64_t {
        const auto handle = handle_of(node);
        if (!handle) return 0;
        return on_node(*handle, false, [&](LockedNode& locked) -> std::int64_t {
            if (locked.packets.empty()) return 0;
            const base::Bytes& front = locked.packets.front();
            const auto length = static_cast<std::int64_t>(front.size());
            if (!buffer || capacity < front.size()) return -length;
            std::memcpy(buffer, front.data(), front.size());
            locked.packets.pop_front();
            return length;
        });
    });
}

std::int32_t lumenvale_send_datagram(LumenvaleNode* node, const std::uint8_t peer_key[32],
                                     const std::uint8_t* message, std::size_t length) {
    return guarded<std::int32_t>(-3, [&]() -> std::int32_t {
        const auto handle = handle_of(node);
        if (!handle) return -3;
        if (!peer_key || (!message && length > 0)) {
            set_last_error("null key or message");
            return -3;
        }
        if (length > max_datagram_size) {
            set_last_error("message longer than 1 MiB");
        }
        return on_node(*handle, true, [&](LockedNode& locked) -> std::int32_t {
            if (length > max_datagram_size) return -3;
            const base::ByteView bytes(
                message ? message : reinterpret_cast<const std::uint8_t*>(""), length);
            return send_datagram(locked.bound.node, key_of(peer_key), bytes, now_of(locked)) ? 0
                                                                                             : -3;
        });
    });
}

void lumenvale_set_event_callback(LumenvaleNode* node, LumenvaleEventCallback callback,
                                  void* context) {
    guarded_void([&] {
        const auto handle = handle_of(node);
        if (!handle) return;
        std::shared_ptr<const EventCallback> object;
        if (callback) {
            object = std::make_shared<const EventCallback>(
                [callback, context](const char* json) { callback(context, json); });
        }
        on_node(*handle, false, [&](LockedNode& locked) {
            locked.event_callback.swap(object);
            return 0;
        });
        // The previous callback goes here, outside the lock (or after a pass still holding it).
    });
}

void lumenvale_set_datagram_callback(LumenvaleNode* node, LumenvaleDatagramCallback callback,
                                     void* context) {
    guarded_void([&] {
        const auto handle = handle_of(node);
        if (!handle) return;
        std::shared_ptr<const DatagramCallback> object;
        if (callback) {
            object = std::make_shared<const DatagramCallback>(
                [callback, context](const PeerKey& sender, base::ByteView message) {
                    callback(context, sender.data(), message.data(), message.size());
                });
        }
        on_node(*handle, false, [&](LockedNode& locked) {
            locked.datagram_callback.swap(object);
            return 0;
        });
    });
}

// ---- candidates and status

std::int64_t lumenvale_local_candidates_json(LumenvaleNode* node, char* buffer,
                                             std::uint64_t capacity) {
    return guarded<std::int64_t>(-3, [&]() -> std::int64_t {
        const auto handle = handle_of(node);
        if (!handle) return -3;
        const std::string text = on_node(*handle, false, [](LockedNode& locked) {
            return local_candidates_json(locked.bound.node);
        });
        return copy_text(text, buffer, capacity);
    });
}

std::uint8_t lumenvale_set_remote_candidates(LumenvaleNode* node, const std::uint8_t peer_key[32],
                                             const char* json) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        const auto handle = handle_of(node);
        if (!handle || !peer_key) return 0;
        const auto text = text_of(json, "candidates");
        if (!text) return 0;
        const auto set = read_candidate_set(*text);
        if (!set) {
            set_last_error("candidates: neither a candidate set nor a list of candidates");
            return 0;
        }
        return on_node(*handle, false, [&](LockedNode& locked) -> std::uint8_t {
            return set_remote_candidates(locked.bound.node, key_of(peer_key), *set, now_of(locked))
                       ? 1
                       : 0;
        });
    });
}

std::int64_t lumenvale_peer_status_json(LumenvaleNode* node, const std::uint8_t peer_key[32],
                                        char* buffer, std::uint64_t capacity) {
    return guarded<std::int64_t>(-3, [&]() -> std::int64_t {
        const auto handle = handle_of(node);
        if (!handle || !peer_key) return -3;
        const auto text = on_node(*handle, false, [&](LockedNode& locked) {
            return peer_status_json(locked.bound.node, key_of(peer_key), now_of(locked));
        });
        if (!text) {
            set_last_error("unknown peer");
            return -3;
        }
        return copy_text(*text, buffer, capacity);
    });
}

// ---- streams

std::int64_t lumenvale_connect_stream(LumenvaleNode* node, const std::uint8_t peer_key[32],
                                      std::uint16_t port) {
    return guarded<std::int64_t>(-3, [&]() -> std::int64_t {
        const auto handle = handle_of(node);
        if (!handle || !peer_key) return -3;
        return on_node(*handle, true, [&](LockedNode& locked) {
            return connect_stream(locked.bound.node, key_of(peer_key), port, now_of(locked));
        });
    });
}

std::uint8_t lumenvale_listen_streams(LumenvaleNode* node, std::uint16_t port) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        const auto handle = handle_of(node);
        if (!handle) return 0;
        return on_node(*handle, true, [&](LockedNode& locked) -> std::uint8_t {
            return listen_streams(locked.bound.node, port) ? 1 : 0;
        });
    });
}

std::int64_t lumenvale_accept_stream(LumenvaleNode* node, std::uint16_t port,
                                     std::uint8_t* peer_key_out) {
    return guarded<std::int64_t>(-3, [&]() -> std::int64_t {
        const auto handle = handle_of(node);
        if (!handle) return -3;
        return on_node(*handle, true, [&](LockedNode& locked) {
            PeerKey key{};
            const std::int64_t id = accept_stream(locked.bound.node, port, &key);
            if (id > 0 && peer_key_out) std::memcpy(peer_key_out, key.data(), key.size());
            return id;
        });
    });
}

std::int64_t lumenvale_read_stream(LumenvaleNode* node, std::int64_t stream, std::uint8_t* buffer,
                                   std::size_t capacity) {
    return guarded<std::int64_t>(-3, [&]() -> std::int64_t {
        const auto handle = handle_of(node);
        if (!handle || stream < 1 || !buffer || capacity == 0) return -3;
        return on_node(*handle, true, [&](LockedNode& locked) {
            return read_stream(locked.bound.node, stream, {buffer, capacity}, now_of(locked));
        });
    });
}

std::int64_t lumenvale_write_stream(LumenvaleNode* node, std::int64_t stream,
                                    const std::uint8_t* data, std::size_t length) {
    return guarded<std::int64_t>(-3, [&]() -> std::int64_t {
        const auto handle = handle_of(node);
        if (!handle || stream < 1 || (!data && length > 0)) return -3;
        if (length == 0) return 0;
        return on_node(*handle, true, [&](LockedNode& locked) {
            return write_stream(locked.bound.node, stream, {data, length}, now_of(locked));
        });
    });
}

std::uint8_t lumenvale_close_stream(LumenvaleNode* node, std::uint64_t stream) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        const auto handle = handle_of(node);
        if (!handle) return 0;
        std::shared_ptr<const StreamCallback> gone;
        on_node(*handle, false, [&](LockedNode& locked) {
            const auto it = locked.stream_callbacks.find(stream);
            if (it != locked.stream_callbacks.end()) {
                gone = std::move(it->second);
                locked.stream_callbacks.erase(it);
            }
            return 0;
        });
        gone.reset();  // released outside the lock
        return on_node(*handle, true, [&](LockedNode& locked) -> std::uint8_t {
            return close_stream(locked.bound.node, stream, now_of(locked)) ? 1 : 0;
        });
    });
}

std::int64_t lumenvale_get_stream_queued(LumenvaleNode* node, std::uint64_t stream) {
    return guarded<std::int64_t>(-3, [&]() -> std::int64_t {
        const auto handle = handle_of(node);
        if (!handle) return -3;
        return on_node(*handle, true, [&](LockedNode& locked) {
            return get_stream_queued(locked.bound.node, stream);
        });
    });
}

void lumenvale_set_stream_callback(LumenvaleNode* node, std::uint64_t stream,
                                   LumenvaleStreamCallback callback, void* context) {
    guarded_void([&] {
        const auto handle = handle_of(node);
        if (!handle) return;
        const bool waiting = on_node(*handle, false, [&](LockedNode& locked) {
            return stream_has_bytes(locked.bound.node, stream);
        });
        std::shared_ptr<const StreamCallback> object;
        if (callback) {
            object = std::make_shared<const StreamCallback>(
                [callback, context](std::uint64_t id, std::uint32_t flags) {
                    callback(context, id, flags);
                });
        }
        on_node(*handle, false, [&](LockedNode& locked) {
            if (!object) {
                const auto it = locked.stream_callbacks.find(stream);
                if (it != locked.stream_callbacks.end()) {
                    object = std::move(it->second);  // released after the lock
                    locked.stream_callbacks.erase(it);
                }
                return 0;
            }
            locked.stream_callbacks[stream].swap(object);
            if (waiting) locked.stream_wakes.emplace_back(stream, stream_readable);
            return 0;
        });
    });
}

// ---- keys

void lumenvale_random_key_bytes(std::uint8_t out[32]) {
    guarded_void([&] {
        if (out) base::system_random().fill({out, 32});
    });
}

void lumenvale_x25519_public_key(const std::uint8_t secret[32], std::uint8_t out[32]) {
    guarded_void([&] {
        if (!secret || !out) return;
        const base::Secret<32> clamped(std::span<const std::uint8_t, 32>(secret, 32));
        const auto key = base::crypto::x25519_public_key(clamped);  // the copy is wiped as it goes
        std::memcpy(out, key.data(), 32);
    });
}

std::uint8_t lumenvale_ed25519_secret_to_x25519(const std::uint8_t seed[32], std::uint8_t out[32]) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        if (!seed || !out) return 0;
        const base::Secret<32> secret = base::crypto::ed25519_seed_to_x25519(
            base::Secret<32>(std::span<const std::uint8_t, 32>(seed, 32)));
        std::memcpy(out, secret.data(), 32);
        return 1;
    });
}

std::uint8_t lumenvale_ed25519_public_to_x25519(const std::uint8_t public_key[32],
                                                std::uint8_t out[32]) {
    return guarded<std::uint8_t>(0, [&]() -> std::uint8_t {
        if (!public_key || !out) return 0;
        base::ByteArray<32> key;
        std::memcpy(key.data(), public_key, 32);
        if (!base::crypto::ed25519_is_strict_public_key(key)) return 0;
        const auto converted = base::crypto::ed25519_public_to_x25519(key);
        if (!converted) return 0;
        std::memcpy(out, converted->data(), 32);
        return 1;
    });
}

// ---- the grant book

std::int64_t lumenvale_grant_book_request(const char* request, const std::uint8_t* signing_seed,
                                          char* out, std::uint64_t capacity) {
    return guarded<std::int64_t>(-3, [&]() -> std::int64_t {
        const auto text = text_of(request, "request");
        if (!text) return -3;
        std::optional<base::Secret<32>> seed;
        if (signing_seed) seed.emplace(std::span<const std::uint8_t, 32>(signing_seed, 32));
        std::string answer = grant_book_request(*text, seed);
        const std::int64_t result = copy_text(answer, out, capacity);
        base::wipe(answer.data(), answer.size());
        return result;
    });
}

const char* lumenvale_last_error(void) {
    return last_error.c_str();
}

}  // extern "C"
