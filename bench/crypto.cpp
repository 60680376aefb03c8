// The crypto wrapper beside the libraries it could use, on the sizes the system seals and hashes:
// AEAD seal and open at 64 B, 1 KiB, 16 KiB and 64 KiB (libsodium, libcrypto's EVP
// chacha20-poly1305, and the wrapper); BLAKE2s as WireGuard calls it (a 16-byte keyed MAC over
// a 116-byte message, HMAC-BLAKE2s, the plain hash) against libcrypto's EVP BLAKE2s, with a
// context per call and with one reused; SHA-256 and HMAC-SHA256 of short inputs against
// libsodium's; and the public-key operations of a handshake.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lumenvale-base/src/crypto.h"

namespace {

using namespace lumenvale::base;

constexpr std::uint8_t key_bytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                        12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                        23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr std::uint8_t associated[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

void aead_sizes(benchmark::internal::Benchmark* b) {
    for (int size : {64, 1024, 16 * 1024, 64 * 1024}) b->Arg(size);
}

// Where libsodium's lower cost per call and libcrypto's faster code per byte cross, and the
// 1420-byte WireGuard packet.
void crossover_sizes(benchmark::internal::Benchmark* b) {
    for (int size : {256, 512, 768, 1420}) b->Arg(size);
}

// ---- AEAD: the wrapper

void BM_Aead_Wrapper_Seal(benchmark::State& state) {
    const Secret<32> key(std::span<const std::uint8_t, 32>(key_bytes, 32));
    const ByteArray<12> nonce{};
    Bytes buffer(std::size_t(state.range(0)) + crypto::aead_tag_size, 0x5a);
    for (auto _ : state) {
        crypto::chacha20poly1305_seal(key, nonce, associated,
                                      ByteView(buffer.data(), std::size_t(state.range(0))), buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aead_Wrapper_Seal)->Apply(aead_sizes)->Apply(crossover_sizes);

void BM_Aead_Wrapper_Open(benchmark::State& state) {
    const Secret<32> key(std::span<const std::uint8_t, 32>(key_bytes, 32));
    const ByteArray<12> nonce{};
    const std::size_t size = std::size_t(state.range(0));
    Bytes sealed(size + crypto::aead_tag_size, 0x5a);
    crypto::chacha20poly1305_seal(key, nonce, associated, ByteView(sealed.data(), size), sealed);
    Bytes out(size);
    for (auto _ : state) {
        if (!crypto::chacha20poly1305_open(key, nonce, associated, sealed, out)) {
            state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aead_Wrapper_Open)->Apply(aead_sizes)->Apply(crossover_sizes);

// The cipher object: keyed once, so a call sets only the nonce.
void BM_Aead_Object_Seal(benchmark::State& state) {
    crypto::ChaCha20Poly1305 aead(Secret<32>(std::span<const std::uint8_t, 32>(key_bytes, 32)));
    const ByteArray<12> nonce{};
    Bytes buffer(std::size_t(state.range(0)) + crypto::aead_tag_size, 0x5a);
    for (auto _ : state) {
        aead.seal(nonce, associated, ByteView(buffer.data(), std::size_t(state.range(0))), buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aead_Object_Seal)->Apply(aead_sizes)->Apply(crossover_sizes);

void BM_Aead_Object_Open(benchmark::State& state) {
    crypto::ChaCha20Poly1305 aead(Secret<32>(std::span<const std::uint8_t, 32>(key_bytes, 32)));
    const ByteArray<12> nonce{};
    const std::size_t size = std::size_t(state.range(0));
    Bytes sealed(size + crypto::aead_tag_size, 0x5a);
    aead.seal(nonce, associated, ByteView(sealed.data(), size), sealed);
    Bytes out(size);
    for (auto _ : state) {
        if (!aead.open(nonce, associated, sealed, out)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aead_Object_Open)->Apply(aead_sizes)->Apply(crossover_sizes);

// ---- AEAD: libsodium directly

void BM_Aead_Libsodium_Seal(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    const std::uint8_t nonce[12] = {};
    const std::size_t size = std::size_t(state.range(0));
    Bytes buffer(size + crypto::aead_tag_size, 0x5a);
    for (auto _ : state) {
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            buffer.data(), buffer.data() + size, nullptr, buffer.data(), size, associated,
            sizeof associated, nullptr, nonce, key_bytes);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aead_Libsodium_Seal)->Apply(aead_sizes)->Apply(crossover_sizes);

void BM_Aead_Libsodium_Open(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    const std::uint8_t nonce[12] = {};
    const std::size_t size = std::size_t(state.range(0));
    Bytes sealed(size + crypto::aead_tag_size, 0x5a);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        sealed.data(), sealed.data() + size, nullptr, sealed.data(), size, associated,
        sizeof associated, nullptr, nonce, key_bytes);
    Bytes out(size);
    for (auto _ : state) {
        if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                out.data(), nullptr, sealed.data(), size, sealed.data() + size, associated,
                sizeof associated, nonce, key_bytes) != 0) {
            state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aead_Libsodium_Open)->Apply(aead_sizes)->Apply(crossover_sizes);

// ---- AEAD: libcrypto EVP chacha20-poly1305, one context bound to the cipher once and re-keyed
// per record (libcrypto at its cheapest per call)

struct EvpAead {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EvpAead() { EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr); }
    ~EvpAead() {
        EVP_CIPHER_free(cipher);
        EVP_CIPHER_CTX_free(ctx);
    }
    bool seal(const std::uint8_t* nonce, const std::uint8_t* plain, std::size_t size,
              std::uint8_t* out) {
        int length = 0;
        return EVP_EncryptInit_ex2(ctx, nullptr, key_bytes, nonce, nullptr) == 1 &&
               EVP_EncryptUpdate(ctx, nullptr, &length, associated, sizeof associated) == 1 &&
               EVP_EncryptUpdate(ctx, out, &length, plain, int(size)) == 1 &&
               EVP_EncryptFinal_ex(ctx, out + length, &length) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + size) == 1;
    }
    // Decrypts, then checks the tag: the plaintext is written before it is known to be good.
    bool open(const std::uint8_t* nonce, const std::uint8_t* sealed, std::size_t size,
              std::uint8_t* out) {
        int length = 0;
        return EVP_DecryptInit_ex2(ctx, nullptr, key_bytes, nonce, nullptr) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                   const_cast<std::uint8_t*>(sealed + size)) == 1 &&
               EVP_DecryptUpdate(ctx, nullptr, &length, associated, sizeof associated) == 1 &&
               EVP_DecryptUpdate(ctx, out, &length, sealed, int(size)) == 1 &&
               EVP_DecryptFinal_ex(ctx, out + length, &length) == 1;
    }
};

void BM_Aead_OpenSSL_Seal(benchmark::State& state) {
    EvpAead aead;
    const std::uint8_t nonce[12] = {};
    const std::size_t size = std::size_t(state.range(0));
    Bytes buffer(size + crypto::aead_tag_size, 0x5a);
    for (auto _ : state) {
        if (!aead.seal(nonce, buffer.data(), size, buffer.data())) state.SkipWithError("seal");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aead_OpenSSL_Seal)->Apply(aead_sizes)->Apply(crossover_sizes);

void BM_Aead_OpenSSL_Open(benchmark::State& state) {
    EvpAead sealer, aead;
    const std::uint8_t nonce[12] = {};
    const std::size_t size = std::size_t(state.range(0));
    Bytes sealed(size + crypto::aead_tag_size, 0x5a);
    sealer.seal(nonce, sealed.data(), size, sealed.data());
    Bytes out(size);
    for (auto _ : state) {
        if (!aead.open(nonce, sealed.data(), size, out.data())) state.SkipWithError("open");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aead_OpenSSL_Open)->Apply(aead_sizes)->Apply(crossover_sizes);

// ---- the pieces of the AEAD, to see where each library is fast

void BM_Piece_Poly1305_Libsodium(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    Bytes text(size, 0x5a);
    std::uint8_t tag[16];
    for (auto _ : state) {
        crypto_onetimeauth_poly1305(tag, text.data(), size, key_bytes);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Piece_Poly1305_Libsodium)->Apply(aead_sizes);

void BM_Piece_Poly1305_OpenSSL(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    Bytes text(size, 0x5a);
    std::uint8_t tag[16];
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    for (auto _ : state) {
        std::size_t written = 0;
        EVP_MAC_init(ctx, key_bytes, 32, nullptr);
        EVP_MAC_update(ctx, text.data(), size);
        EVP_MAC_final(ctx, tag, &written, sizeof tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Piece_Poly1305_OpenSSL)->Apply(aead_sizes);

void BM_Piece_ChaCha20_Libsodium(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    const std::size_t size = std::size_t(state.range(0));
    Bytes text(size, 0x5a);
    const std::uint8_t nonce[12] = {};
    for (auto _ : state) {
        crypto_stream_chacha20_ietf_xor_ic(text.data(), text.data(), size, nonce, 1, key_bytes);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Piece_ChaCha20_Libsodium)->Apply(aead_sizes);

void BM_Piece_ChaCha20_OpenSSL(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    Bytes text(size, 0x5a);
    const std::uint8_t iv[16] = {1};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int length = 0;
        EVP_EncryptInit_ex2(ctx, cipher, key_bytes, iv, nullptr);
        EVP_EncryptUpdate(ctx, text.data(), &length, text.data(), int(size));
        benchmark::DoNotOptimize(text.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Piece_ChaCha20_OpenSSL)->Apply(aead_sizes);

// ---- BLAKE2s as WireGuard uses it

void BM_Blake2sMac16_116B_Wrapper(benchmark::State& state) {
    const Bytes key(32, 7), message(116, 1);
    ByteArray<16> out;
    for (auto _ : state) {
        crypto::blake2s_mac(key, message, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Blake2sMac16_116B_Wrapper);

void BM_Blake2sMac16_116B_OpenSSL(benchmark::State& state) {
    const Bytes key(32, 7), message(116, 1);
    ByteArray<16> out;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    for (auto _ : state) {
        // A MAC with a fresh key each call, as mac1 over a handshake message is.
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        std::size_t out_size = 16;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
                               OSSL_PARAM_construct_end()};
        std::size_t written = 0;
        EVP_MAC_init(ctx, key.data(), key.size(), params);
        EVP_MAC_update(ctx, message.data(), message.size());
        EVP_MAC_final(ctx, out.data(), &written, out.size());
        EVP_MAC_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MAC_free(mac);
}
BENCHMARK(BM_Blake2sMac16_116B_OpenSSL);

// libcrypto at its cheapest per call: one context made once and keyed anew each time.
void BM_Blake2sMac16_116B_OpenSSLReused(benchmark::State& state) {
    const Bytes key(32, 7), message(116, 1);
    ByteArray<16> out;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    for (auto _ : state) {
        std::size_t out_size = 16;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
                               OSSL_PARAM_construct_end()};
        std::size_t written = 0;
        EVP_MAC_init(ctx, key.data(), key.size(), params);
        EVP_MAC_update(ctx, message.data(), message.size());
        EVP_MAC_final(ctx, out.data(), &written, out.size());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
BENCHMARK(BM_Blake2sMac16_116B_OpenSSLReused);

void BM_HmacBlake2s_32B_Wrapper(benchmark::State& state) {
    const Bytes key(32, 7), message(32, 1);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hmac_blake2s(key, message));
}
BENCHMARK(BM_HmacBlake2s_32B_Wrapper);

void BM_HmacBlake2s_32B_OpenSSL(benchmark::State& state) {
    const Bytes key(32, 7), message(32, 1);
    const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    ByteArray<32> out;
    for (auto _ : state) {
        unsigned int written = 0;
        HMAC(md, key.data(), int(key.size()), message.data(), message.size(), out.data(), &written);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_free(const_cast<EVP_MD*>(md));
}
BENCHMARK(BM_HmacBlake2s_32B_OpenSSL);

// EVP_MAC's HMAC over BLAKE2s-256, the digest chosen once and the context keyed anew each time.
void BM_HmacBlake2s_32B_OpenSSLReused(benchmark::State& state) {
    const Bytes key(32, 7), message(32, 1);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    ByteArray<32> out;
    for (auto _ : state) {
        std::size_t written = 0;
        EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
        EVP_MAC_update(ctx, message.data(), message.size());
        EVP_MAC_final(ctx, out.data(), &written, out.size());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
BENCHMARK(BM_HmacBlake2s_32B_OpenSSLReused);

void BM_Blake2s_148B_Wrapper(benchmark::State& state) {
    const Bytes message(148, 1);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::blake2s(message));
}
BENCHMARK(BM_Blake2s_148B_Wrapper);

// libcrypto's EVP BLAKE2s-256 over `message`.
void blake2s_openssl(benchmark::State& state, const Bytes& message) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    ByteArray<32> out;
    for (auto _ : state) {
        unsigned int written = 0;
        EVP_Digest(message.data(), message.size(), out.data(), &written, md, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_free(md);
}

void BM_Blake2s_148B_OpenSSL(benchmark::State& state) {
    blake2s_openssl(state, Bytes(148, 1));
}
BENCHMARK(BM_Blake2s_148B_OpenSSL);

void BM_Blake2s_148B_OpenSSLReused(benchmark::State& state) {
    const Bytes message(148, 1);
    EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ByteArray<32> out;
    for (auto _ : state) {
        unsigned int written = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, message.data(), message.size());
        EVP_DigestFinal_ex(ctx, out.data(), &written);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
BENCHMARK(BM_Blake2s_148B_OpenSSLReused);

void BM_Blake2s_64KiB_Wrapper(benchmark::State& state) {
    const Bytes message(64 * 1024, 1);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::blake2s(message));
    state.SetBytesProcessed(state.iterations() * std::int64_t(message.size()));
}
BENCHMARK(BM_Blake2s_64KiB_Wrapper);

void BM_Blake2s_64KiB_OpenSSL(benchmark::State& state) {
    const Bytes message(64 * 1024, 1);
    blake2s_openssl(state, message);
    state.SetBytesProcessed(state.iterations() * std::int64_t(message.size()));
}
BENCHMARK(BM_Blake2s_64KiB_OpenSSL);

// ---- SHA-256 and HMAC-SHA256 of handshake-sized inputs

void BM_Sha256_100B_Wrapper(benchmark::State& state) {
    const Bytes message(100, 1);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(message));
}
BENCHMARK(BM_Sha256_100B_Wrapper);

void BM_Sha256_100B_Libsodium(benchmark::State& state) {
    const Bytes message(100, 1);
    ByteArray<32> out;
    for (auto _ : state) {
        crypto_hash_sha256(out.data(), message.data(), message.size());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Sha256_100B_Libsodium);

void BM_HmacSha256_32B_Wrapper(benchmark::State& state) {
    const Bytes key(32, 7), message(32, 1);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hmac_sha256(key, message));
}
BENCHMARK(BM_HmacSha256_32B_Wrapper);

void BM_HmacSha256_32B_Libsodium(benchmark::State& state) {
    const Bytes key(32, 7), message(32, 1);
    ByteArray<32> out;
    for (auto _ : state) {
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, key.data(), key.size());
        crypto_auth_hmacsha256_update(&st, message.data(), message.size());
        crypto_auth_hmacsha256_final(&st, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_HmacSha256_32B_Libsodium);

// What the wrapper's HMAC-SHA256 was before it moved to EVP_MAC: HMAC composed by hand over
// libcrypto's EVP SHA-256, one context reused.
void BM_HmacSha256_32B_EvpDigestByHand(benchmark::State& state) {
    const Bytes key(32, 7), message(32, 1);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ByteArray<32> out;
    for (auto _ : state) {
        std::uint8_t block[64] = {};
        std::memcpy(block, key.data(), key.size());
        for (auto& b : block) b ^= 0x36;
        unsigned int written = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, block, sizeof block);
        EVP_DigestUpdate(ctx, message.data(), message.size());
        EVP_DigestFinal_ex(ctx, out.data(), &written);
        for (auto& b : block) b ^= 0x36 ^ 0x5c;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, block, sizeof block);
        EVP_DigestUpdate(ctx, out.data(), out.size());
        EVP_DigestFinal_ex(ctx, out.data(), &written);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
BENCHMARK(BM_HmacSha256_32B_EvpDigestByHand);

// ---- public-key operations of one handshake

void BM_X25519(benchmark::State& state) {
    const Secret<32> secret(std::span<const std::uint8_t, 32>(key_bytes, 32));
    const auto peer = crypto::x25519_public_key(
        Secret<32>(std::span<const std::uint8_t, 32>(ByteArray<32>{5, 6, 7}.data(), 32)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519(secret, peer));
}
BENCHMARK(BM_X25519);

// A 45-byte message signed with the fixed key, for the verifiers.
struct SignedMessage {
    Secret<32> seed{std::span<const std::uint8_t, 32>(key_bytes, 32)};
    ByteArray<32> key = crypto::ed25519_public_key(seed);
    Bytes message = Bytes(45, 3);
    ByteArray<64> signature = crypto::ed25519_sign(seed, message);
};

void BM_Ed25519_Verify_Rfc(benchmark::State& state) {
    const SignedMessage m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::ed25519_verify(m.key, m.message, m.signature));
    }
}
BENCHMARK(BM_Ed25519_Verify_Rfc);

// libcrypto's verifier, which the wrapper uses only for keys and R of small order.
void BM_Ed25519_Verify_OpenSSL(benchmark::State& state) {
    const SignedMessage m;
    for (auto _ : state) {
        EVP_PKEY* pkey =
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, m.key.data(), m.key.size());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                        EVP_DigestVerify(ctx, m.signature.data(), m.signature.size(),
                                         m.message.data(), m.message.size()) == 1;
        if (!ok) state.SkipWithError("verify");
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);
    }
}
BENCHMARK(BM_Ed25519_Verify_OpenSSL);

void BM_Ed25519_Verify_Strict(benchmark::State& state) {
    const SignedMessage m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::ed25519_verify_strict(m.key, m.message, m.signature));
    }
}
BENCHMARK(BM_Ed25519_Verify_Strict);

void BM_Ed25519_IsValidPoint(benchmark::State& state) {
    const auto key =
        crypto::ed25519_public_key(Secret<32>(std::span<const std::uint8_t, 32>(key_bytes, 32)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_is_valid_point(key));
}
BENCHMARK(BM_Ed25519_IsValidPoint);

}  // namespace
