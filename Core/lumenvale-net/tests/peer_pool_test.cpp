// The peer pool: places that never overlap and keep what was written in them, freed places
// handed out again by size, ordinary chunks while the pool is small and 2 MiB chunks advised
// for huge pages once it is not, and a node's records staying where they are when the node
// moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/peer_pool.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using testing::NodeFixture;
using namespace std::chrono_literals;

constexpr std::size_t mib = std::size_t{1} << 20;

SocketAddress addr(std::string_view text) {
    return *parse_socket_address(text);
}

struct Place {
    std::size_t bytes;
    std::uint8_t fill;
};

// Every live place still holds its own fill byte and none overlaps another.
void expect_intact(const std::map<std::uintptr_t, Place>& live) {
    std::uintptr_t end_of_previous = 0;
    for (const auto& [at, place] : live) {
        EXPECT_GE(at, end_of_previous) << "places overlap";
        end_of_previous = at + place.bytes;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
        const bool intact = std::all_of(bytes, bytes + place.bytes,
                                        [&](std::uint8_t b) { return b == place.fill; });
        EXPECT_TRUE(intact) << "a place of " << place.bytes << " bytes was written over";
    }
}

TEST(PeerPool, PlacesKeepTheirContentsAndFreedOnesAreReusedBySize) {
    // Sizes of a record's map node, of one to many candidate rows, odd sizes, the largest
    // pooled place and one above it (from the heap).
    const std::size_t sizes[] = {1, 16, 17, 112, 224, 552, 1000, 3584, 4096, 4097, 9000};
    PeerPool pool;
    std::map<std::uintptr_t, Place> live;
    base::FixedRandom random(9);
    std::uint8_t fill = 1;
    const auto take = [&](std::size_t bytes) {
        void* at = pool.allocate(bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 16, 0u) << bytes;
        std::memset(at, fill, bytes);
        live[reinterpret_cast<std::uintptr_t>(at)] = {bytes, fill};
        fill = static_cast<std::uint8_t>(fill % 250 + 1);
        return at;
    };
    const auto give = [&](std::map<std::uintptr_t, Place>::iterator it) {
        pool.deallocate(reinterpret_cast<void*>(it->first), it->second.bytes);
        live.erase(it);
    };
    // Churn: three of five steps take a place, two give a random one back.
    for (int step = 0; step < 3000; ++step) {
        base::ByteArray<2> draw;
        random.fill(draw);
        if (draw[0] % 5 < 3 || live.empty()) {
            take(sizes[draw[1] % std::size(sizes)]);
        } else {
            give(std::next(live.begin(), static_cast<long>(draw[1] % live.size())));
        }
    }
    expect_intact(live);

    // A freed place is the next one of its size class handed out, and only of its class.
    for (const std::size_t bytes : {std::size_t{17}, std::size_t{552}, std::size_t{4096}}) {
        SCOPED_TRACE(bytes);
        void* first = take(bytes);
        give(live.find(reinterpret_cast<std::uintptr_t>(first)));
        void* other = take(bytes + 16);
        EXPECT_NE(other, first);
        const std::size_t step_end = (bytes + 15) / 16 * 16;
        EXPECT_EQ(take(step_end), first) << "a size of the same 16-byte step reuses it";
    }
    expect_intact(live);

    // Everything given back and taken again in the same sizes takes no new chunk (the second
    // time: the first places came from the heap).
    std::vector<std::size_t> taken;
    for (const auto& [at, place] : live) taken.push_back(place.bytes);
    for (int round = 0; round < 2; ++round) {
        while (!live.empty()) give(live.begin());
        const std::size_t chunks = pool.chunk_bytes();
        for (const std::size_t bytes : taken) take(bytes);
        if (round == 1) {
            EXPECT_EQ(pool.chunk_bytes(), chunks);
        }
        expect_intact(live);
    }
    while (!live.empty()) give(live.begin());
}

// The flags and bounds of the mapping that holds `at`, from /proc/self/smaps.
struct Mapping {
    std::uintptr_t start = 0, end = 0;
    std::string flags;
};
Mapping mapping_of(const void* at) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Mapping found;
    bool inside = false;
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= address && address < end;
            if (inside) found = {start, end, {}};
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            found.flags = line;
        }
    }
    return found;
}

TEST(PeerPool, SmallPoolsTakeOrdinaryPagesLargeOnesHugeChunks) {
    PeerPool pool;
    constexpr std::size_t record = 560;
    // Ten records and their rows come from the heap, as they would without the pool; forty
    // more take a page or two.
    std::vector<std::pair<void*, std::size_t>> first;
    const auto take_record_and_row = [&] {
        first.emplace_back(pool.allocate(record), record);
        first.emplace_back(pool.allocate(112), 112);
    };
    for (int i = 0; i < 10; ++i) take_record_and_row();
    EXPECT_EQ(pool.chunk_bytes(), 0u);
    for (int i = 0; i < 40; ++i) take_record_and_row();
    EXPECT_GT(pool.chunk_bytes(), 0u);
    EXPECT_LE(pool.chunk_bytes(), 8192u);
    EXPECT_EQ(pool.huge_bytes(), 0u);
    // What came from the heap goes back there, the rest to the pool (the sanitizer sees a wrong
    // free, or a heap place never freed).
    for (const auto& [place, bytes] : first) pool.deallocate(place, bytes);

    // Up to 2 MiB the chunks stay ordinary; past it they are 2 MiB each, aligned on 2 MiB and
    // advised for huge pages.
    while (pool.chunk_bytes() < 2 * mib) pool.allocate(record);
    EXPECT_EQ(pool.huge_bytes(), 0u);
    EXPECT_LE(pool.chunk_bytes(), 2 * mib + 32 * 1024) << "ordinary chunks stay small";
    void* huge_place = nullptr;
    while (pool.huge_bytes() == 0) huge_place = pool.allocate(record);
    while (pool.huge_bytes() < 3 * PeerPool::huge_chunk_bytes) pool.allocate(record);
    EXPECT_EQ(pool.huge_bytes() % PeerPool::huge_chunk_bytes, 0u);
#if defined(__linux__)
    const Mapping mapping = mapping_of(huge_place);
    ASSERT_NE(mapping.end, 0u) << "no mapping holds the place";
    EXPECT_EQ(mapping.start % PeerPool::huge_chunk_bytes, 0u);
    EXPECT_EQ(mapping.end % PeerPool::huge_chunk_bytes, 0u);
    EXPECT_NE(mapping.flags.find(" hg"), std::string::npos) << mapping.flags;
#endif
}

TEST(PeerPool, ANodesRecordsAndRowsLieInItsPoolAndStayPutWhenTheNodeMoves) {
    // A node's records stay where they are while the node moves from value to value (as the
    // daemon and the runner hand nodes on); each node's peers work as before, and the node
    // moved over first lets go of its own peers and pool.
    NodeFixture f;
    std::vector<PeerKey> keys;
    std::map<PeerKey, const PeerRecord*> places;
    // Enough peers that the last ones lie in the pool's chunks.
    for (std::uint64_t seed = 10; seed < 70; ++seed) {
        const SocketAddress at =
            addr("203.0.113." + std::to_string(seed) + ":" + std::to_string(3000 + seed));
        keys.push_back(f.add(seed, [&](PeerSpec& s) { s.endpoint = at; }));
        places[keys.back()] = &f.peer(keys.back());
    }
    const PeerPool* pool = f.node.peers.get_allocator().pool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->huge_bytes(), 0u) << "sixty peers take no 2 MiB chunk";
    EXPECT_GT(pool->chunk_bytes(), 0u);
    EXPECT_LE(pool->chunk_bytes(), 16384u);
    for (const auto& [key, peer] : f.node.peers) {
        EXPECT_EQ(peer.candidates.get_allocator().pool(), pool) << "rows outside the pool";
    }

    Node moved(std::move(f.node));
    NodeFixture other(/*configure=*/{}, /*seed=*/2);
    other.add(30);
    other.add(31);
    other.node = std::move(moved);
    f.node = Node{};
    EXPECT_EQ(other.node.peers.get_allocator().pool(), pool);
    for (const auto& key : keys) EXPECT_EQ(find_peer(other.node, key), places[key]);

    // The moved node ticks, probes, loses and gains peers as any node does.
    other.now = f.now;
    other.tick();
    std::size_t probes = 0;
    for (const auto& packet : other.take_outgoing()) {
        probes += packet.payload.size() == path_probe_size ? 1 : 0;
    }
    EXPECT_EQ(probes, keys.size());
    EXPECT_TRUE(remove_peer(other.node, keys.back()));
    const PeerKey added = other.add(80, [](PeerSpec& s) { s.endpoint = addr("192.0.2.80:80"); });
    EXPECT_EQ(&other.peer(added), places[keys.back()]) << "the freed place is used again";
    other.advance(1s);
    other.tick();
    std::vector<SocketAddress> probed;
    for (const auto& packet : other.take_outgoing()) {
        if (packet.payload.size() == path_probe_size) probed.push_back(packet.destination);
    }
    EXPECT_NE(std::find(probed.begin(), probed.end(), addr("192.0.2.80:80")), probed.end());
    EXPECT_EQ(std::find(probed.begin(), probed.end(), addr("203.0.113.69:3069")), probed.end());
}

}  // namespace
}  // namespace lumenvale::net
