// Overlay TCP streams: reliable byte streams between this node's overlay address and its peers',
// carried as inner IPv4 packets through the tunnels. The node's stream stack holds one
// user-space TCP interface (tcp_stack.h), the table of streams with their identifiers, the
// listening ports with their queues of accepted streams, and the readiness flags ("wakes") that
// each pump produces for the embedding application's stream callbacks.
//
// The functions here are the stream calls of the C interface on a node; each returns the C
// call's result code (-3 unknown or closed stream, bad argument or no stream stack; -2 the
// connection can no longer carry data that way; -1 nothing to read yet). The node is used by
// one thread at a time (under the node lock); the stack serialises its own use of the TCP
// library with the process-wide core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

using StreamId = std::uint64_t;

// The wake flags handed to a stream's callback.
inline constexpr std::uint32_t stream_readable = 1;
inline constexpr std::uint32_t stream_writable = 2;
inline constexpr std::uint32_t stream_opened = 4;
inline constexpr std::uint32_t stream_end = 8;

inline constexpr std::size_t min_stream_buffer = 16384;
inline constexpr std::size_t max_stream_buffer = 16777216;
inline constexpr std::uint32_t max_listen_backlog = 32;
inline constexpr std::size_t max_stream_receive_queue = 4096;
inline constexpr std::uint16_t first_dynamic_port = 49152;
inline constexpr std::uint32_t local_port_attempts = 16384;
// Accepted streams waiting for the application on one port; a peer that opens more is refused,
// so that no peer can make the node hold buffers without end. Until the application takes a
// stream up (accepts, reads or writes it), its window stays at what the handshake offered, so
// a waiting stream holds at most that much of what its peer sent.
inline constexpr std::size_t max_waiting_streams = 1024;

// Builds the stream stack of a new node (seeded with 8 bytes from `random`).
std::unique_ptr<StreamStack> make_stream_stack(const StreamSettings& settings,
                                               const Ipv4Address& address, base::Random& random);

std::int64_t connect_stream(Node& node, const PeerKey& peer, std::uint16_t port, Time now);
bool listen_streams(Node& node, std::uint16_t port);
// The id of the next accepted stream of a known peer (its key to `peer` when given), 0 when
// none waits, -3 without a stream stack.
std::int64_t accept_stream(Node& node, std::uint16_t port, PeerKey* peer);
std::int64_t read_stream(Node& node, std::int64_t stream, base::MutableByteView out, Time now);
std::int64_t write_stream(Node& node, std::int64_t stream, base::ByteView data, Time now);
bool close_stream(Node& node, StreamId stream, Time now);
std::int64_t get_stream_queued(Node& node, StreamId stream);
// Closes the stream at once, without the closing handshake.
void abort_stream(Node& node, StreamId stream);
// Whether the stream exists and has received bytes waiting.
bool stream_has_bytes(Node& node, StreamId stream);
std::vector<std::pair<StreamId, std::uint32_t>> take_stream_wakes(Node& node);

// What a test or benchmark may look at.
struct StreamCounts {
    std::size_t streams = 0;  // entries in the table, closed or not
    std::size_t waiting = 0;  // accepted, not yet handed out
    std::uint16_t last_local_port = 0;
};
std::optional<StreamCounts> stream_counts(Node& node);

}  // namespace lumenvale::net
