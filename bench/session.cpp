// The record layer beside the raw AEAD it is built on, and whole handshakes beside the raw
// primitives they are made of.
//
//   scripts/bench session
//
// Records: SealRecordInPlace and RoundTripInPlace (seal, then open where it lies) against
// RawSeal and RawRoundTrip, the cipher object alone on a ready buffer of the same size, at
// 16 KiB and 8 MiB. The in-place record layer adds a header and a type byte: its bytes per
// second should stay within a few percent of the raw AEAD's. SealRecord is the one-call form,
// which copies the payload once. LibsodiumSeal is libsodium's AEAD on the same buffer: a
// yardstick that does not change with the wrapper's backend.
//
// Handshakes: Handshake runs both sides of one handshake in this thread; HandshakePrimitives
// runs just the public-key operations and hashes one handshake needs (two X25519 key
// generations and agreements, two key checks, two signatures and two verifications, the
// commitment and transcript hashes and the key schedule). Their ratio is what the protocol
// layer costs on top.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/handshake.h"
#include "lumenvale-proto/src/session.h"

using namespace lumenvale;
namespace crypto = base::crypto;

namespace {

base::Secret<32> fixed_key(std::uint8_t fill) {
    base::Secret<32> key;
    std::fill(key.data(), key.data() + key.size(), fill);
    return key;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(16 << 10)->Arg(8 << 20);
}

base::ByteArray<12> nonce_of(std::uint64_t n) {
    base::ByteArray<12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

// ---- records

// The raw AEAD on what a record seals: the type byte and the payload, in place.
void RawSeal(benchmark::State& state) {
    crypto::ChaCha20Poly1305 aead(fixed_key(1));
    const auto size = static_cast<std::size_t>(state.range(0));
    base::Bytes buffer(size + 1 + crypto::aead_tag_size, 7);
    std::uint64_t n = 0;
    for (auto _ : state) {
        aead.seal(nonce_of(n++), {}, base::ByteView(buffer).first(size + 1), buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(RawSeal)->Apply(sizes);

// A yardstick outside the crypto wrapper: libsodium's ChaCha20-Poly1305 on the same buffer, so
// that runs of the wrapper with different backends compare.
void LibsodiumSeal(benchmark::State& state) {
    if (sodium_init() < 0) return state.SkipWithError("sodium_init");
    const base::Secret<32> key = fixed_key(1);
    const auto size = static_cast<std::size_t>(state.range(0));
    base::Bytes buffer(size + 1 + crypto::aead_tag_size, 7);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const auto nonce = nonce_of(n++);
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            buffer.data(), buffer.data() + size + 1, nullptr, buffer.data(), size + 1, nullptr, 0,
            nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(LibsodiumSeal)->Apply(sizes);

void SealRecordInPlace(benchmark::State& state) {
    proto::RecordCipher cipher(fixed_key(1), fixed_key(2));
    const auto size = static_cast<std::size_t>(state.range(0));
    base::Bytes frame = proto::begin_record(size);
    frame.resize(proto::record_header_bytes + size, 7);
    for (auto _ : state) {
        frame.resize(proto::record_header_bytes + size);  // the payload, ready behind its room
        if (!proto::seal_record_in_place(cipher, 1, frame)) std::abort();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(SealRecordInPlace)->Apply(sizes);

void SealRecord(benchmark::State& state) {
    proto::RecordCipher cipher(fixed_key(1), fixed_key(2));
    const auto size = static_cast<std::size_t>(state.range(0));
    const base::Bytes payload(size, 7);
    for (auto _ : state) {
        auto frame = proto::seal_record(cipher, 1, payload);
        benchmark::DoNotOptimize(frame->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(SealRecord)->Apply(sizes);

// Seal, then open where it lies: what a record costs its two ends.
void RawRoundTrip(benchmark::State& state) {
    crypto::ChaCha20Poly1305 sender(fixed_key(1)), receiver(fixed_key(1));
    const auto size = static_cast<std::size_t>(state.range(0));
    base::Bytes buffer(size + 1 + crypto::aead_tag_size, 7);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const auto nonce = nonce_of(n++);
        sender.seal(nonce, {}, base::ByteView(buffer).first(size + 1), buffer);
        if (!receiver.open(nonce, {}, buffer, base::MutableByteView(buffer).first(size + 1)))
            std::abort();
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(RawRoundTrip)->Apply(sizes);

void RoundTripInPlace(benchmark::State& state) {
    proto::RecordCipher sender(fixed_key(1), fixed_key(2));
    proto::RecordCipher receiver(fixed_key(2), fixed_key(1));
    const auto size = static_cast<std::size_t>(state.range(0));
    base::Bytes frame = proto::begin_record(size);
    frame.resize(proto::record_header_bytes + size, 7);
    for (auto _ : state) {
        frame.resize(proto::record_header_bytes + size);
        if (!proto::seal_record_in_place(sender, 1, frame)) std::abort();
        auto opened = proto::open_record_in_place(
            receiver, base::MutableByteView(frame).subspan(proto::frame_header_bytes));
        if (!opened) std::abort();
        benchmark::DoNotOptimize(opened->payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(RoundTripInPlace)->Apply(sizes);

// Many small frames arrive in one read: cutting them all costs time linear in the bytes held.
void TakeFrames(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    base::Bytes stream;
    for (std::size_t i = 0; i < count; ++i) {
        const auto frame = proto::build_frame(0, base::Bytes{static_cast<std::uint8_t>(i)});
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (auto _ : state) {
        proto::FrameReader reader(proto::handshake_record_limit_bytes);
        reader.append(stream);
        std::size_t cut = 0;
        while (auto frame = proto::take_frame_in_place(reader)) {
            if (!*frame) break;
            ++cut;
        }
        if (cut != count) std::abort();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(TakeFrames)->Arg(1000)->Arg(100000);

// ---- handshakes

// Both sides of one handshake, one after the other on one core.
void Handshake(benchmark::State& state) {
    const auto client_identity = proto::identity_from_secret(fixed_key(3), "client");
    const auto server_identity = proto::identity_from_secret(fixed_key(4), "server");
    for (auto _ : state) {
        auto [client, commit] =
            proto::start_client_handshake(client_identity, proto::HandshakeMode::Plain);
        auto server = proto::start_server_handshake(server_identity);
        auto hello = proto::answer_client_commit(server, commit);
        auto reveal = proto::answer_server_hello(client, *hello);
        auto finished = proto::finish_server_handshake(std::move(server), *reveal);
        auto outcome = proto::finish_client_handshake(std::move(client), finished->finish);
        if (!outcome || outcome->code != finished->outcome.code) std::abort();
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Handshake);

// The primitives of one handshake, called directly.
void HandshakePrimitives(benchmark::State& state) {
    const crypto::Ed25519KeyPair client_key(fixed_key(3)), server_key(fixed_key(4));
    auto& random = base::system_random();
    for (auto _ : state) {
        const auto client_secret = random.secret32(), server_secret = random.secret32();
        const auto client_nonce = random.draw32(), server_nonce = random.draw32();
        const auto client_public = crypto::x25519_public_key(client_secret);
        const auto server_public = crypto::x25519_public_key(server_secret);
        const auto commitment = crypto::sha256(client_public);
        if (!crypto::ed25519_is_strict_public_key(client_key.public_key()) ||
            !crypto::ed25519_is_strict_public_key(server_key.public_key()))
            std::abort();
        const auto client_shared = crypto::x25519(client_secret, server_public);
        const auto server_shared = crypto::x25519(server_secret, client_public);
        if (!client_shared || !server_shared) std::abort();
        const auto transcript = crypto::sha256(commitment);
        const auto client_signature = client_key.sign(transcript);
        const auto server_signature = server_key.sign(transcript);
        if (!crypto::ed25519_verify(client_key.public_key(), transcript, client_signature) ||
            !crypto::ed25519_verify(server_key.public_key(), transcript, server_signature))
            std::abort();
        for (const auto* shared : {&*client_shared, &*server_shared}) {
            base::Secret<32> key;
            std::uint8_t code[4];
            if (!crypto::hkdf_sha256(transcript, shared->view(), base::as_bytes("c"), code) ||
                !crypto::hkdf_sha256(transcript, shared->view(), base::as_bytes("a"), key.span()) ||
                !crypto::hkdf_sha256(transcript, shared->view(), base::as_bytes("b"), key.span()))
                std::abort();
        }
        benchmark::DoNotOptimize(client_nonce.data());
        benchmark::DoNotOptimize(server_nonce.data());
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(HandshakePrimitives);

}  // namespace
