// Fragmented datagrams: whole messages of up to 1 MiB between an embedding application and a
// peer, carried inside the tunnel as inner UDP packets from port 47101 to port 47101. Each
// fragment holds a message id, its index and the fragment count; the receiver reassembles them
// and queues the message for the application.
//
// Reassembly holds memory on behalf of peers, so it is bounded: 64 unfinished messages per
// sender (the oldest goes), 2 s per message, 1 MiB of payload per message, and caps on the
// bytes pending per sender and per node. When the node's cap is reached, the sender holding the
// most bytes loses its oldest message first, so a flood from one peer does not stop the others.
//
// The codec and the table are plain values; the node operations run on the thread that owns the
// node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/node_time.h"

namespace lumenvale::net {

struct Node;
using PeerKey = base::ByteArray<32>;

inline constexpr std::uint16_t datagram_port = 47101;
inline constexpr std::size_t fragment_header_size = 8;
inline constexpr std::size_t fragment_payload_size = 1164;
inline constexpr std::size_t max_datagram_size = 1048576;
inline constexpr std::uint16_t max_fragment_count = 901;
inline constexpr std::size_t max_unfinished_per_sender = 64;
inline constexpr Duration fragment_lifetime = std::chrono::seconds{2};
inline constexpr std::size_t max_received_datagrams = 1024;
// Memory bounds of reassembly (payload plus the per-slot bookkeeping).
inline constexpr std::size_t max_pending_bytes_per_sender = 8 * max_datagram_size;
inline constexpr std::size_t max_pending_bytes_per_node = 32 * max_datagram_size;

struct DatagramFragment {
    std::uint32_t id = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    base::ByteView payload;
};

// None unless the count is 1..901 and the index below it.
std::optional<DatagramFragment> read_fragment(base::ByteView udp_payload);
// The UDP payloads of one message, in index order (one empty fragment for an empty message).
std::vector<base::Bytes> cut_into_fragments(std::uint32_t id, base::ByteView message);

class ReassemblyTable {
  public:
    // Stores one fragment; returns the message when it completes it.
    std::optional<base::Bytes> add(const PeerKey& sender, const DatagramFragment& fragment,
                                   Time now);
    // Drops every entry that started `fragment_lifetime` or more before now.
    void expire(Time now);

    std::size_t entry_count() const { return entries_.size(); }
    std::size_t pending_bytes() const { return total_bytes_; }
    std::size_t pending_bytes_of(const PeerKey& sender) const;
    std::size_t entries_of(const PeerKey& sender) const;

  private:
    struct Entry {
        std::vector<base::Bytes> slots;
        std::vector<bool> filled;
        std::size_t received = 0;
        std::size_t payload_bytes = 0;
        std::size_t cost = 0;  // what it counts against the caps
        Time started{};
        std::uint64_t order = 0;  // creation order, for ties of `started`
    };
    struct Totals {
        std::size_t entries = 0;
        std::size_t bytes = 0;
    };
    using EntryKey = std::pair<PeerKey, std::uint32_t>;
    using Entries = std::map<EntryKey, Entry>;

    void erase(Entries::iterator it);
    // The sender's entry that started first, other than `keep`.
    Entries::iterator oldest_of(const PeerKey& sender, Entries::iterator keep);
    // Makes room for `extra` bytes for `sender`; false when the entry `current` had to go.
    bool make_room(const PeerKey& sender, Entries::iterator current, std::size_t extra);

    Entries entries_;
    std::map<PeerKey, Totals> senders_;
    std::size_t total_bytes_ = 0;
    std::uint64_t next_order_ = 0;
};

// ---- node operations

// Fragments a message to a peer and hands every fragment to the tunnel. False (nothing sent)
// on a node without its stream stack, for a message above 1 MiB or an unknown peer.
bool send_datagram(Node& node, const PeerKey& key, base::ByteView message, Time now);
// A fragment that a peer's tunnel delivered to port 47101.
void handle_datagram_fragment(Node& node, const PeerKey& sender, base::ByteView udp_payload,
                              Time now);

}  // namespace lumenvale::net
