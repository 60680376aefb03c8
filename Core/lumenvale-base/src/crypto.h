// The cryptographic primitives of the whole system, in one place.
//
// Every package calls these functions and never a crypto library directly, so the backend of
// each primitive (libsodium, OpenSSL libcrypto or our own code) is chosen once, here, by
// correctness first and then by measured speed. Keys are fixed-size; functions that can fail
// return a status and release no output on failure; secrets come back in wiping buffers.
// Every function is pure and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "lumenvale-base/src/bytes.h"

// libcrypto's digest context, which the streaming hashes below hold.
struct evp_md_ctx_st;

namespace lumenvale::base::crypto {

// ---- hashes and key derivation

ByteArray<32> sha256(ByteView data);
ByteArray<64> sha512(ByteView data);

// SHA-256 over data given in several pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    ByteArray<32> finish();
    // The digest of the data so far; the state goes on taking more.
    ByteArray<32> digest_so_far() const;

  private:
    evp_md_ctx_st* ctx_;
};

ByteArray<32> hmac_sha256(ByteView key, ByteView data);

// HKDF with SHA-256 (RFC 5869): extract with `salt` (empty means the all-zero salt), then
// expand `info` into `out`. Fails (false) only when `out` is longer than 255 * 32 bytes.
[[nodiscard]] bool hkdf_sha256(ByteView salt, ByteView input_key, ByteView info,
                               MutableByteView out);

// BLAKE2s (RFC 7693): the unkeyed 32-byte digest, the keyed MAC (a key of 1 to 32 bytes) with a
// 16- or 32-byte output (`out.size()`), and HMAC (RFC 2104, 64-byte blocks) over BLAKE2s with a
// 32-byte output, as WireGuard uses them.
ByteArray<32> blake2s(ByteView data);
void blake2s_mac(ByteView key, ByteView data, MutableByteView out);
ByteArray<32> hmac_blake2s(ByteView key, ByteView data);

constexpr std::size_t blake2s_block_bytes = 64;
constexpr std::size_t blake2s_max_out_bytes = 32;
constexpr std::size_t blake2s_max_key_bytes = 32;

// BLAKE2s over data given in several pieces, with an output of 1 to 32 bytes and an optional
// key of at most 32 bytes (the keyed form of the MAC above).
class Blake2s {
  public:
    explicit Blake2s(std::size_t out_size = 32, ByteView key = {});
    ~Blake2s();
    Blake2s(const Blake2s&) = delete;
    Blake2s& operator=(const Blake2s&) = delete;
    void update(ByteView data);
    // Ends the hash (call once); `out` must have the size given at construction.
    void finish(MutableByteView out);
    // For a 32-byte output.
    ByteArray<32> finish();

  private:
    void compress(const std::uint8_t* block, bool last);

    std::array<std::uint32_t, 8> h_;
    std::uint64_t counter_ = 0;
    std::array<std::uint8_t, blake2s_block_bytes> buffer_{};
    std::size_t buffered_ = 0;
    std::size_t out_size_;
};

// ---- X25519 (RFC 7748)

// The public key of a secret scalar (clamped as X25519 always does).
ByteArray<32> x25519_public_key(const Secret<32>& secret);
// The shared secret; none when the result is all zero (the peer's key has small order).
[[nodiscard]] std::optional<Secret<32>> x25519(const Secret<32>& secret,
                                               const ByteArray<32>& peer_public);

// ---- Ed25519 (RFC 8032)

// A signing key kept in the form signing reads (the seed followed by the public key), so that a
// signature costs no key derivation. Wiped when dropped, moved from or wiped on purpose; a key
// without its secret cannot sign (the program stops rather than sign under a known key).
class Ed25519KeyPair {
  public:
    explicit Ed25519KeyPair(const Secret<32>& seed);
    Ed25519KeyPair(Ed25519KeyPair&& other) noexcept;
    Ed25519KeyPair& operator=(Ed25519KeyPair&& other) noexcept;
    Ed25519KeyPair(const Ed25519KeyPair&) = delete;
    Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;
    ~Ed25519KeyPair() = default;

    Ed25519KeyPair copy() const;
    const ByteArray<32>& public_key() const { return public_; }
    // False once the secret is gone (wiped or moved from).
    bool has_secret() const { return has_secret_; }
    [[nodiscard]] ByteArray<64> sign(ByteView message) const;
    // Overwrites the secret; the public key stays.
    void wipe_secret();

  private:
    Ed25519KeyPair() = default;
    Secret<64> secret_;
    ByteArray<32> public_{};
    bool has_secret_ = false;
};

// The public key that belongs to a 32-byte seed.
[[nodiscard]] ByteArray<32> ed25519_public_key(const Secret<32>& seed);
[[nodiscard]] ByteArray<64> ed25519_sign(const Secret<32>& seed, ByteView message);
// Verification as RFC 8032 describes it (cofactorless, S < L required).
[[nodiscard]] bool ed25519_verify(const ByteArray<32>& public_key, ByteView message,
                                  const ByteArray<64>& signature);
// Strict verification: additionally refuses a small-order R or public key, a non-canonical
// encoding of the key, and compares R byte for byte.
[[nodiscard]] bool ed25519_verify_strict(const ByteArray<32>& public_key, ByteView message,
                                         const ByteArray<64>& signature);
// True when the 32 bytes are the canonical encoding of a point of the curve.
[[nodiscard]] bool ed25519_is_valid_point(const ByteArray<32>& public_key);
// True for a public key as a genuine key pair makes one: a valid point (as above) that is not of
// small order. With a small-order key (the identity point among them) anyone can make signatures
// that verify with fair odds, so a key read from outside must pass this.
[[nodiscard]] bool ed25519_is_strict_public_key(const ByteArray<32>& public_key);
// The Montgomery form of an Ed25519 public key; none when it is not a valid point.
[[nodiscard]] std::optional<ByteArray<32>> ed25519_public_to_x25519(
    const ByteArray<32>& public_key);
// The X25519 secret that matches an Ed25519 seed.
Secret<32> ed25519_seed_to_x25519(const Secret<32>& seed);

// ---- authenticated encryption

constexpr std::size_t aead_tag_size = 16;

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce. `out` holds plain.size() + 16 bytes and may
// start at the same address as `plain` (sealing in place).
void chacha20poly1305_seal(const Secret<32>& key, const ByteArray<12>& nonce, ByteView associated,
                           ByteView plain, MutableByteView out);
// Opens `sealed` (ciphertext followed by the tag) into `out` (sealed.size() - 16 bytes, may start
// at the same address as `sealed`). On failure false is returned and no plaintext is left: an
// `out` of its own is wiped (all zero), and a text opened in place is left exactly as it was.
[[nodiscard]] bool chacha20poly1305_open(const Secret<32>& key, const ByteArray<12>& nonce,
                                         ByteView associated, ByteView sealed, MutableByteView out);

// ChaCha20-Poly1305 under one key that is set up once. The key and the cipher context that holds
// it belong to this object alone and are wiped when it is dropped or moved from; a moved-from
// object holds no key and cannot seal or open (the program stops). Same contract per call as
// the functions above. One object belongs to one thread at a time.
class ChaCha20Poly1305 {
  public:
    explicit ChaCha20Poly1305(const Secret<32>& key);
    ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
    ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
    ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
    ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;
    ~ChaCha20Poly1305();

    // A second cipher under the same key, with a context of its own.
    ChaCha20Poly1305 copy() const;
    // Takes `other`'s key, keying the context this cipher already has anew, so that returning
    // to a saved state allocates nothing.
    void copy_key_from(const ChaCha20Poly1305& other);
    // False once moved from.
    bool has_key() const { return state_ != nullptr; }
    void seal(const ByteArray<12>& nonce, ByteView associated, ByteView plain, MutableByteView out);
    [[nodiscard]] bool open(const ByteArray<12>& nonce, ByteView associated, ByteView sealed,
                            MutableByteView out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// XChaCha20-Poly1305 with a 24-byte nonce; same contract as above.
void xchacha20poly1305_seal(const Secret<32>& key, const ByteArray<24>& nonce, ByteView associated,
                            ByteView plain, MutableByteView out);
[[nodiscard]] bool xchacha20poly1305_open(const Secret<32>& key, const ByteArray<24>& nonce,
                                          ByteView associated, ByteView sealed,
                                          MutableByteView out);

}  // namespace lumenvale::base::crypto
