// The C interface for embedding applications (include/lumenvale_node.h declares it): handles,
// their registry, the calling convention (lock, work, flush, unlock, wake byte) and the calls
// themselves; and three helpers the daemon shares with it.
//
// A handle is a token the registry maps to a `NodeHandle`; the application never holds the
// object's address, so a freed or foreign handle is looked up, not followed, and refused. A call
// holds its own counted reference to the handle for its duration, so a concurrent free cannot
// pull the node from under it. Every call catches what it might throw at the boundary.
//
// Any thread; see net_runner.h for the locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/net_runner.h"
#include "lumenvale-net/src/net_system.h"

namespace lumenvale::net {

// Overwrites 32 bytes in a way the compiler keeps.
void zeroize_bytes(std::uint8_t* key);
// Zeroes the configuration's private key and empties its address lists.
void drop_node_config(NodeConfig& config);
// Two lowercase hexadecimal digits per byte.
std::string key_to_hex(base::ByteView bytes);

// The system the C interface's nodes use (set once, before the first node; the platform layer's
// by default, which the shared library installs).
void set_ffi_net_system(NetSystem& system);
NetSystem* ffi_net_system();

// The handle behind a token, or null for a freed or foreign one (a test's look inside).
std::shared_ptr<NodeHandle> find_node_handle(const void* token);

// The refusal text of the last C call on this thread.
void set_last_error(std::string text);

}  // namespace lumenvale::net
