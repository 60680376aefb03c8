// WireGuard session throughput on one core: encapsulation and decapsulation of 1420-byte
// packets beside the bare ChaCha20-Poly1305 seal and open of the same padded size, and
// complete handshakes per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/tests/support/fixed_session_pair.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net::wireguard;

constexpr std::size_t packet_size = 1420;
constexpr std::size_t padded_size = 1424;  // what the session seals for a 1420-byte packet

base::Bytes ipv4_packet(std::size_t size) {
    base::Bytes packet(size, 0x5A);
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(size >> 8);
    packet[3] = static_cast<std::uint8_t>(size);
    return packet;
}

void set_rate(benchmark::State& state, std::size_t bytes_per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
    state.counters["Gbit/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * bytes_per_iteration * 8) / 1e9,
                           benchmark::Counter::kIsRate);
}

using testing::FixedSessionPair;
constexpr std::uint64_t pair_seed = 3;  // the fixed keys of every session benchmark

void BM_SessionEncapsulate1420(benchmark::State& state) {
    FixedSessionPair pair(pair_seed);
    if (!pair.handshake()) return state.SkipWithError("handshake failed");
    const base::Bytes packet = ipv4_packet(packet_size);
    base::Bytes out(packet_size + 148);
    for (auto _ : state) {
        TunnelResult result = pair.a->encapsulate(packet, out);
        benchmark::DoNotOptimize(result.packet.data());
    }
    set_rate(state, packet_size);
}
BENCHMARK(BM_SessionEncapsulate1420);

void BM_SessionDecapsulate1420(benchmark::State& state) {
    FixedSessionPair pair(pair_seed);
    if (!pair.handshake()) return state.SkipWithError("handshake failed");
    const base::Bytes packet = ipv4_packet(packet_size);
    // Messages are made in batches outside the timing; each is opened once (replays fail).
    constexpr std::size_t batch = 4096;
    std::vector<base::Bytes> messages(batch, base::Bytes(packet_size + 148));
    std::vector<std::size_t> sizes(batch);
    base::Bytes out(65535);
    std::size_t next = batch;
    for (auto _ : state) {
        if (next == batch) {
            state.PauseTiming();
            for (std::size_t i = 0; i < batch; ++i)
                sizes[i] = pair.a->encapsulate(packet, messages[i]).packet.size();
            next = 0;
            state.ResumeTiming();
        }
        TunnelResult result =
            pair.b->decapsulate({}, base::ByteView(messages[next].data(), sizes[next]), out);
        if (result.answer != TunnelAnswer::write_to_tunnel_ipv4)
            return state.SkipWithError("decapsulation failed");
        ++next;
    }
    set_rate(state, packet_size);
}
BENCHMARK(BM_SessionDecapsulate1420);

// The reference: the AEAD alone on the padded packet, in place, as the session calls it.
void BM_RawChaCha20Poly1305Seal1424(benchmark::State& state) {
    const base::Secret<32> key = base::system_random().secret32();
    base::Bytes buffer(padded_size + base::crypto::aead_tag_size, 0x5A);
    base::ByteArray<12> nonce{};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        nonce[4] = static_cast<std::uint8_t>(++counter);
        base::crypto::chacha20poly1305_seal(key, nonce, {},
                                            base::ByteView(buffer.data(), padded_size), buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    set_rate(state, packet_size);
}
BENCHMARK(BM_RawChaCha20Poly1305Seal1424);

void BM_RawChaCha20Poly1305Open1424(benchmark::State& state) {
    const base::Secret<32> key = base::system_random().secret32();
    const base::ByteArray<12> nonce{};
    base::Bytes sealed(padded_size + base::crypto::aead_tag_size);
    base::crypto::chacha20poly1305_seal(key, nonce, {}, base::Bytes(padded_size, 0x5A), sealed);
    base::Bytes out(padded_size);
    for (auto _ : state) {
        if (!base::crypto::chacha20poly1305_open(key, nonce, {}, sealed, out)) {
            return state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state, packet_size);
}
BENCHMARK(BM_RawChaCha20Poly1305Open1424);

// Initiation, response and confirming keepalive between two sessions: two X25519 key
// generations and eight Diffie-Hellman computations in all.
void BM_SessionHandshake(benchmark::State& state) {
    FixedSessionPair pair(pair_seed);
    for (auto _ : state) {
        // A second each time keeps the responder's rate limiter out of its under-load mode.
        pair.clock.advance(std::chrono::seconds{1});
        if (!pair.handshake()) return state.SkipWithError("handshake failed");
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionHandshake);

}  // namespace
