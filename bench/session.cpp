// The record layer beside the raw AEAD it is built on, and whole handshakes.
//
//   scripts/bench session
//
// SealRecord and OpenRecord should stay close to RawSeal and RawOpen of the same size: the record
// layer adds one copy of the payload into the frame when sealing and one allocation per record.
#include <benchmark/benchmark.h>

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
    b->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
}

void RawSeal(benchmark::State& state) {
    const auto key = fixed_key(1);
    const auto size = static_cast<std::size_t>(state.range(0));
    base::Bytes buffer(size + 1 + crypto::aead_tag_size, 7);
    base::ByteArray<12> nonce{};
    for (auto _ : state) {
        crypto::chacha20poly1305_seal(key, nonce, {}, base::ByteView(buffer).first(size + 1),
                                      buffer);
        benchmark::DoNotOptimize(buffer.data());
        ++nonce[11];
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(RawSeal)->Apply(sizes);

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

void RawOpen(benchmark::State& state) {
    const auto key = fixed_key(1);
    const auto size = static_cast<std::size_t>(state.range(0));
    const base::ByteArray<12> nonce{};
    base::Bytes sealed(size + 1 + crypto::aead_tag_size);
    crypto::chacha20poly1305_seal(key, nonce, {}, base::Bytes(size + 1, 7), sealed);
    base::Bytes plain(size + 1);
    for (auto _ : state) {
        if (!crypto::chacha20poly1305_open(key, nonce, {}, sealed, plain)) std::abort();
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(RawOpen)->Apply(sizes);

void OpenRecord(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    proto::RecordCipher sender(fixed_key(1), fixed_key(2));
    const auto frame = proto::seal_record(sender, 1, base::Bytes(size, 7));
    const base::ByteView sealed = base::ByteView(*frame).subspan(proto::frame_header_bytes);
    const auto key = fixed_key(1);
    for (auto _ : state) {
        // Every iteration opens record 0 again, so each starts from a cipher at number 0.
        proto::RecordCipher receiver(fixed_key(2), key.copy());
        auto opened = proto::split_record_type(receiver, sealed);
        if (!opened) std::abort();
        benchmark::DoNotOptimize(opened->payload().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(OpenRecord)->Apply(sizes);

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
        while (auto frame = proto::take_frame(reader)) {
            if (!*frame) break;
            ++cut;
        }
        if (cut != count) std::abort();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(TakeFrames)->Arg(1000)->Arg(100000);

// Both sides of one handshake, one after the other on one core: four messages, two X25519
// agreements and key generations, two signatures and two verifications per side.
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

}  // namespace
