// WireGuard session throughput on one core: encapsulation and decapsulation of 1420-byte
// packets, one per call and in batches of 64, beside the bare ChaCha20-Poly1305 seal and open
// of the same padded size (the wrapper's cipher object, and libsodium's as a yardstick that does
// not change with the wrapper); the handshake gate's cost for a junk initiation beside one X25519;
// and complete handshakes per second.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/tests/support/fixed_session_pair.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net::wireguard;

constexpr std::size_t packet_size = 1420;
constexpr std::size_t padded_size = 1420;  // what the session seals for a 1420-byte packet
constexpr std::size_t batch = 64;
// Every benchmark here walks this many 1420-byte buffers, so that the session and its
// reference read and write the same amount of memory (a round that fits the cache).
constexpr std::size_t footprint = 128;

void set_rate(benchmark::State& state, std::size_t bytes_per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
    state.counters["Gbit/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * bytes_per_iteration * 8) / 1e9,
                           benchmark::Counter::kIsRate);
}

using testing::FixedSessionPair;
constexpr std::uint64_t pair_seed = 3;  // the fixed keys of every session benchmark

// Buffers with an IPv4 packet of 1420 bytes at `send_headroom` and the tailroom after it.
std::vector<base::Bytes> packet_buffers(std::size_t count) {
    base::Bytes buffer(send_headroom + packet_size + send_tailroom, 0x5A);
    buffer[send_headroom] = 0x45;
    buffer[send_headroom + 2] = static_cast<std::uint8_t>(packet_size >> 8);
    buffer[send_headroom + 3] = static_cast<std::uint8_t>(packet_size);
    return std::vector<base::Bytes>(count, buffer);
}

void BM_SessionEncapsulate1420(benchmark::State& state) {
    const std::size_t per_call = static_cast<std::size_t>(state.range(0));
    FixedSessionPair pair(pair_seed);
    if (!pair.handshake()) return state.SkipWithError("handshake failed");
    std::vector<base::Bytes> buffers = packet_buffers(footprint);
    std::vector<Packet> slots(per_call);
    const auto now = pair.clock.now();
    std::size_t next = 0;
    for (auto _ : state) {
        // Sealing works in place: each round seals what the buffer holds again, at full size.
        for (std::size_t i = 0; i < per_call; ++i)
            slots[i] = {buffers[(next + i) % footprint], send_headroom, packet_size};
        next = (next + per_call) % footprint;
        const SendResult result = pair.a->encapsulate(now, slots);
        if (result.sealed != per_call) return state.SkipWithError("not sealed");
        benchmark::DoNotOptimize(slots.data());
    }
    set_rate(state, packet_size * per_call);
}
BENCHMARK(BM_SessionEncapsulate1420)->Arg(1)->Arg(batch)->ArgName("batch");

void BM_SessionDecapsulate1420(benchmark::State& state) {
    const std::size_t per_call = static_cast<std::size_t>(state.range(0));
    FixedSessionPair pair(pair_seed);
    if (!pair.handshake()) return state.SkipWithError("handshake failed");
    const auto now = pair.clock.now();
    // Messages are made in rounds outside the timing; each is opened once (replays fail), in
    // place, so the next round seals fresh ones. A round fits the cache, as the reference's one
    // buffer does.
    constexpr std::size_t round = footprint;
    std::vector<base::Bytes> buffers = packet_buffers(round);
    const base::Bytes fresh = buffers.front();
    std::vector<Packet> messages(round);
    std::vector<Received> results(per_call);
    std::size_t next = round;
    for (auto _ : state) {
        if (next == round) {
            state.PauseTiming();
            for (auto& buffer : buffers) std::copy(fresh.begin(), fresh.end(), buffer.begin());
            for (std::size_t i = 0; i < round; ++i)
                messages[i] = {buffers[i], send_headroom, packet_size};
            if (pair.a->encapsulate(now, messages).sealed != round) {
                return state.SkipWithError("not sealed");
            }
            next = 0;
            state.ResumeTiming();
        }
        const ReceivedBatch got = pair.b->decapsulate(
            now, {}, std::span<Packet>(messages.data() + next, per_call), results);
        if (got.authenticated != per_call) return state.SkipWithError("decapsulation failed");
        next += per_call;
    }
    set_rate(state, packet_size * per_call);
}
BENCHMARK(BM_SessionDecapsulate1420)->Arg(1)->Arg(batch)->ArgName("batch");

// The reference: the AEAD alone on the padded packet, in place, as the session calls it (a
// cipher object keyed once), over the same number of buffers.
void BM_RawChaCha20Poly1305Seal1420(benchmark::State& state) {
    base::crypto::ChaCha20Poly1305 aead(base::system_random().secret32());
    std::vector<base::Bytes> buffers(footprint,
                                     base::Bytes(padded_size + base::crypto::aead_tag_size, 0x5A));
    base::ByteArray<12> nonce{};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        base::Bytes& buffer = buffers[counter % footprint];
        nonce[4] = static_cast<std::uint8_t>(++counter);
        aead.seal(nonce, {}, base::ByteView(buffer.data(), padded_size), buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    set_rate(state, packet_size);
}
BENCHMARK(BM_RawChaCha20Poly1305Seal1420);

// Opens the same sealed messages again and again (the AEAD keeps no replay window), out of
// place, over the same number of buffers.
void BM_RawChaCha20Poly1305Open1420(benchmark::State& state) {
    base::crypto::ChaCha20Poly1305 aead(base::system_random().secret32());
    const base::ByteArray<12> nonce{};
    std::vector<base::Bytes> sealed(footprint,
                                    base::Bytes(padded_size + base::crypto::aead_tag_size));
    for (auto& message : sealed) aead.seal(nonce, {}, base::Bytes(padded_size, 0x5A), message);
    base::Bytes out(padded_size);
    std::size_t next = 0;
    for (auto _ : state) {
        if (!aead.open(nonce, {}, sealed[next++ % footprint], out)) {
            return state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state, packet_size);
}
BENCHMARK(BM_RawChaCha20Poly1305Open1420);

// A yardstick outside the crypto wrapper: libsodium's ChaCha20-Poly1305 on the same buffers, so
// that runs of the wrapper with different backends compare.
void BM_LibsodiumSeal1420(benchmark::State& state) {
    if (sodium_init() < 0) return state.SkipWithError("sodium_init");
    const base::Secret<32> key = base::system_random().secret32();
    std::vector<base::Bytes> buffers(footprint,
                                     base::Bytes(padded_size + base::crypto::aead_tag_size, 0x5A));
    base::ByteArray<12> nonce{};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        base::Bytes& buffer = buffers[counter % footprint];
        nonce[4] = static_cast<std::uint8_t>(++counter);
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            buffer.data(), buffer.data() + padded_size, nullptr, buffer.data(), padded_size,
            nullptr, 0, nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    set_rate(state, packet_size);
}
BENCHMARK(BM_LibsodiumSeal1420);

void BM_LibsodiumOpen1420(benchmark::State& state) {
    if (sodium_init() < 0) return state.SkipWithError("sodium_init");
    const base::Secret<32> key = base::system_random().secret32();
    const base::ByteArray<12> nonce{};
    std::vector<base::Bytes> sealed(footprint,
                                    base::Bytes(padded_size + base::crypto::aead_tag_size, 0x5A));
    for (auto& message : sealed) {
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            message.data(), message.data() + padded_size, nullptr, message.data(), padded_size,
            nullptr, 0, nullptr, nonce.data(), key.data());
    }
    base::Bytes out(padded_size);
    std::size_t next = 0;
    for (auto _ : state) {
        const base::Bytes& message = sealed[next++ % footprint];
        if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                out.data(), nullptr, message.data(), padded_size, message.data() + padded_size,
                nullptr, 0, nonce.data(), key.data()) != 0) {
            return state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state, packet_size);
}
BENCHMARK(BM_LibsodiumOpen1420);

// A junk initiation (right type and size, random bytes) through the node's gate: refused at
// mac1, before any Diffie-Hellman.
void BM_GateJunkInitiation(benchmark::State& state) {
    base::FixedRandom random(5);
    const base::Secret<32> own = random.secret32();
    HandshakeGate gate(own, random, base::MonotonicTime{});
    std::vector<base::Bytes> junk(256, base::Bytes(handshake_initiation_size));
    for (auto& message : junk) {
        random.fill(message);
        message[0] = 1, message[1] = message[2] = message[3] = 0;
    }
    const std::array<std::uint8_t, 4> address{192, 0, 2, 1};
    const SourceAddress source = SourceAddress::ipv4(address, 4000);
    ByteArray<cookie_reply_size> reply;
    std::size_t i = 0;
    for (auto _ : state) {
        const GateResult result =
            gate.admit_initiation(base::MonotonicTime{}, source, junk[i++ % junk.size()], reply);
        if (result.verdict != GateVerdict::invalid_mac) return state.SkipWithError("admitted junk");
    }
}
BENCHMARK(BM_GateJunkInitiation);

// The reference: one X25519, the Diffie-Hellman the gate spares.
void BM_X25519(benchmark::State& state) {
    base::FixedRandom random(6);
    const base::Secret<32> own = random.secret32();
    const base::ByteArray<32> peer = base::crypto::x25519_public_key(random.secret32());
    for (auto _ : state) {
        auto shared = base::crypto::x25519(own, peer);
        benchmark::DoNotOptimize(shared);
    }
}
BENCHMARK(BM_X25519);

// Initiation, response and confirming keepalive between two sessions: two X25519 key
// generations and eight Diffie-Hellman computations in all.
void BM_SessionHandshake(benchmark::State& state) {
    FixedSessionPair pair(pair_seed);
    for (auto _ : state) {
        // A second each time keeps the responder's gate out of its under-load mode.
        pair.clock.advance(std::chrono::seconds{1});
        if (!pair.handshake()) return state.SkipWithError("handshake failed");
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionHandshake);

}  // namespace
