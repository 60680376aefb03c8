/*
 * The Lumenvale private-network node for embedding applications: a C interface over one peer
 * node (its UDP port, WireGuard tunnels to its peers, overlay TCP streams and datagrams) and
 * over the grant book.
 *
 * Linking: liblumenvale-node.so. This header is C (C99 and later) and C++.
 *
 * Ownership. A node handle comes from lumenvale_create_node or lumenvale_create_node_from_json
 * and belongs to the application until it passes it to lumenvale_free_node. A handle is an
 * opaque token, never dereferenced: a freed or foreign handle is recognised and refused like a
 * null one. Every buffer passed in stays the caller's; the library keeps no pointer after a call
 * returns (callback contexts excepted, which it passes back as they were given). Texts and
 * pointers handed to callbacks are valid only during the callback.
 *
 * Results. Truth values are 1 and 0. A refused call changes nothing and returns its null value
 * (0, a null handle, or -3 where stated); lumenvale_last_error then describes the refusal.
 * Calls that return JSON text copy it with a terminating NUL when the buffer holds length + 1
 * bytes and return the length; otherwise they return -(length + 1), the capacity needed, and
 * write nothing.
 *
 * Threads. Any thread may call any function at any time; calls on one node are serialised by
 * the node's lock. Callbacks run on the thread that makes the node's poll pass (the runner
 * thread, or the thread inside lumenvale_poll_node_once), never under the node's lock, so they
 * may call back into the node; a callback that stops or frees its own runner does not wait for
 * itself. No C++ exception crosses this interface.
 */
#ifndef LUMENVALE_NODE_H
#define LUMENVALE_NODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumenvaleNode LumenvaleNode;

/* One node event as compact JSON, for example {"port":4000,"type":"incoming"}. */
typedef void (*LumenvaleEventCallback)(void* context, const char* json);
/* A whole datagram from a peer: its 32-byte public key and the message. */
typedef void (*LumenvaleDatagramCallback)(void* context, const uint8_t* sender_key,
                                          const uint8_t* message, size_t length);
/* A stream's readiness: 1 readable, 2 writable, 4 opened, 8 end (bits may combine). */
typedef void (*LumenvaleStreamCallback)(void* context, uint64_t stream, uint32_t flags);

#define LUMENVALE_STREAM_READABLE 1u
#define LUMENVALE_STREAM_WRITABLE 2u
#define LUMENVALE_STREAM_OPENED 4u
#define LUMENVALE_STREAM_END 8u

/* ---- nodes */

/* A node on 0.0.0.0:listen_port (0: the system chooses) with default settings and no streams.
 * punch_timeout_ms 0 keeps the default of 3 s. */
LumenvaleNode* lumenvale_create_node(const uint8_t private_key[32], uint16_t listen_port,
                                     uint8_t lighthouse, uint32_t punch_timeout_ms);
/* A node from its JSON configuration (see the project's documentation of the sixteen keys). */
LumenvaleNode* lumenvale_create_node_from_json(const char* json);
/* Stops the runner and releases the node; the handle is invalid afterwards. */
void lumenvale_free_node(LumenvaleNode* node);

/* The runner thread ("lumenvale-net") polls and steps the node until stopped. */
uint8_t lumenvale_start_runner(LumenvaleNode* node);
void lumenvale_stop_runner(LumenvaleNode* node);
/* Without a runner: one poll pass of at most timeout_ms. 0 or -1. */
int32_t lumenvale_poll_node_once(LumenvaleNode* node, uint32_t timeout_ms);

void lumenvale_get_public_key(LumenvaleNode* node, uint8_t out[32]);
/* The overlay IPv4 address, most significant byte first (10.77.x.y). */
uint32_t lumenvale_get_overlay_ip(LumenvaleNode* node);
uint16_t lumenvale_get_local_port(LumenvaleNode* node);

/* endpoint: "a.b.c.d:port", "[v6]:port" or NULL. */
uint8_t lumenvale_add_node_peer(LumenvaleNode* node, const uint8_t peer_key[32], uint8_t lighthouse,
                                const char* endpoint);
uint8_t lumenvale_remove_node_peer(LumenvaleNode* node, const uint8_t peer_key[32]);
/* 0 none, 1 direct, 2 relay. */
uint8_t lumenvale_get_peer_path(LumenvaleNode* node, const uint8_t peer_key[32]);
uint8_t lumenvale_add_mapped_endpoint(LumenvaleNode* node, const char* address);
void lumenvale_set_nat64_prefix(LumenvaleNode* node, const char* ipv6_address);
void lumenvale_network_changed(LumenvaleNode* node, const char* nat64_address);
void lumenvale_refresh_interfaces(LumenvaleNode* node);

/* Inner IPv4 packets between the application and the overlay. write_packet refuses a length
 * that is not a whole IPv4 packet (20 to 65535 bytes, covering the packet's own length field).
 * read_packet: 0 when none waits, the length when it was copied, -length when the buffer is
 * too small (the packet stays queued). */
void lumenvale_write_packet(LumenvaleNode* node, const uint8_t* packet, size_t length);
int64_t lumenvale_read_packet(LumenvaleNode* node, uint8_t* buffer, size_t capacity);

/* A whole message of up to 1 MiB to a peer. 0 sent, -3 refused. */
int32_t lumenvale_send_datagram(LumenvaleNode* node, const uint8_t peer_key[32],
                                const uint8_t* message, size_t length);

/* Callbacks replace the previous one; a NULL function clears it. */
void lumenvale_set_event_callback(LumenvaleNode* node, LumenvaleEventCallback callback,
                                  void* context);
void lumenvale_set_datagram_callback(LumenvaleNode* node, LumenvaleDatagramCallback callback,
                                     void* context);

/* ---- candidates and status as JSON (-3: null or unknown handle or peer) */

int64_t lumenvale_local_candidates_json(LumenvaleNode* node, char* buffer, uint64_t capacity);
uint8_t lumenvale_set_remote_candidates(LumenvaleNode* node, const uint8_t peer_key[32],
                                        const char* json);
int64_t lumenvale_peer_status_json(LumenvaleNode* node, const uint8_t peer_key[32], char* buffer,
                                   uint64_t capacity);

/* ---- overlay TCP streams (nodes from JSON with "streams" not false)
 * -3 bad handle, argument or stream; read: -1 nothing yet, -2 end; write: -2 cannot send. */

int64_t lumenvale_connect_stream(LumenvaleNode* node, const uint8_t peer_key[32], uint16_t port);
uint8_t lumenvale_listen_streams(LumenvaleNode* node, uint16_t port);
/* The next accepted stream of the port (its peer's key to peer_key_out when not NULL), or 0. */
int64_t lumenvale_accept_stream(LumenvaleNode* node, uint16_t port, uint8_t* peer_key_out);
int64_t lumenvale_read_stream(LumenvaleNode* node, int64_t stream, uint8_t* buffer,
                              size_t capacity);
int64_t lumenvale_write_stream(LumenvaleNode* node, int64_t stream, const uint8_t* data,
                               size_t length);
uint8_t lumenvale_close_stream(LumenvaleNode* node, uint64_t stream);
/* Bytes written and not yet acknowledged. */
int64_t lumenvale_get_stream_queued(LumenvaleNode* node, uint64_t stream);
void lumenvale_set_stream_callback(LumenvaleNode* node, uint64_t stream,
                                   LumenvaleStreamCallback callback, void* context);

/* ---- keys (no handle) */

void lumenvale_random_key_bytes(uint8_t out[32]);
void lumenvale_x25519_public_key(const uint8_t secret[32], uint8_t out[32]);
uint8_t lumenvale_ed25519_secret_to_x25519(const uint8_t seed[32], uint8_t out[32]);
uint8_t lumenvale_ed25519_public_to_x25519(const uint8_t public_key[32], uint8_t out[32]);

/* ---- the grant book (no handle, no state kept)
 * One JSON request in, one JSON answer out; signing_seed (32 bytes, Ed25519) or NULL.
 * -3 for a NULL or non-UTF-8 request; otherwise the length or -(length + 1). */
int64_t lumenvale_grant_book_request(const char* request, const uint8_t* signing_seed, char* out,
                                     uint64_t capacity);

/* Why the last refused call on this thread was refused; "" when none was. Valid until the next
 * call on this thread. */
const char* lumenvale_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMENVALE_NODE_H */
