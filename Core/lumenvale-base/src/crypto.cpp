#include "lumenvale-base/src/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace lumenvale::base::crypto {
namespace {

// A broken caller contract (wrong buffer size, library failure that cannot happen with valid
// arguments) is a program error: say what it was and stop.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "crypto: %s\n", what);
        std::fflush(stderr);
        std::abort();
    }
}

// libsodium picks its fastest implementations (vector ChaCha20, X25519) in sodium_init.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    require(ready, "libsodium failed to initialise");
}

// Pointer for C interfaces that refuse null even for empty input.
const std::uint8_t* data_or_empty(ByteView bytes) {
    static const std::uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

// libcrypto algorithms, fetched once per process: fetching by name costs more than hashing a
// short text.
struct Algorithms {
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_CIPHER* chacha20_poly1305 = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    Algorithms() {
        require(sha256 && sha512 && hmac && chacha20_poly1305,
                "libcrypto lacks SHA-2, HMAC or ChaCha20-Poly1305");
    }
};

const Algorithms& algorithms() {
    static const Algorithms fetched;
    return fetched;
}

// Fetched while the program starts, so that libcrypto sets itself up on the main thread: the
// thread that sets it up keeps some per-thread state from it, which a short-lived thread (the
// first to hash an upload, say) would free only as it ends, possibly while the process exits.
[[maybe_unused]] const Algorithms& fetched_at_start = algorithms();

// ---- SHA-2

template <std::size_t N>
ByteArray<N> digest(const EVP_MD* md, ByteView data) {
    ByteArray<N> out;
    unsigned int written = 0;
    // The context EVP_Digest makes is freed, and so cleared, before it returns.
    require(EVP_Digest(data_or_empty(data), data.size(), out.data(), &written, md, nullptr) == 1 &&
                written == N,
            "SHA-2 digest");
    return out;
}

// ---- HMAC-SHA256 (RFC 2104), libcrypto's EVP_MAC

// Each thread keeps a context with the digest chosen and no key; a MAC works on a duplicate of
// it (choosing the digest anew would fetch it by name each time) and frees it, which clears the
// key schedule, when done.
struct HmacSha256Template {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().hmac);
    HmacSha256Template() {
        char digest_name[] = "SHA2-256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end()};
        require(ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) == 1, "HMAC-SHA256 context");
    }
    ~HmacSha256Template() { EVP_MAC_CTX_free(ctx); }
    HmacSha256Template(const HmacSha256Template&) = delete;
    HmacSha256Template& operator=(const HmacSha256Template&) = delete;
};

class HmacSha256 {
  public:
    explicit HmacSha256(ByteView key) {
        thread_local const HmacSha256Template per_thread;
        ctx_ = EVP_MAC_CTX_dup(per_thread.ctx);
        require(ctx_ != nullptr, "out of memory");
        restart(key);
    }
    ~HmacSha256() { EVP_MAC_CTX_free(ctx_); }
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    // Starts a new MAC under `key`.
    void restart(ByteView key) {
        // A null key would mean "the key set before"; an empty key is a key of zero bytes.
        require(EVP_MAC_init(ctx_, data_or_empty(key), key.size(), nullptr) == 1,
                "HMAC-SHA256 key");
    }
    void update(ByteView data) {
        require(data.empty() || EVP_MAC_update(ctx_, data.data(), data.size()) == 1, "HMAC-SHA256");
    }
    ByteArray<32> finish() {
        ByteArray<32> out;
        std::size_t written = 0;
        require(EVP_MAC_final(ctx_, out.data(), &written, out.size()) == 1 && written == out.size(),
                "HMAC-SHA256");
        return out;
    }

  private:
    EVP_MAC_CTX* ctx_ = nullptr;
};

// ---- BLAKE2s (RFC 7693)
//
// Our own rather than libcrypto's: on the sizes WireGuard hashes, libcrypto's BLAKE2s digest and
// MAC cost about 1.2 times as much per call and its HMAC over BLAKE2s 1.5 times, even with their
// contexts made once and reused (bench-crypto's *_OpenSSLReused), and its compression function
// is slower per byte too. Through libcrypto, the gate's refusal of a junk initiation (one keyed
// BLAKE2s) cost 1.37 times as much and a whole WireGuard handshake 1.12 times (bench-wireguard).

constexpr std::array<std::uint32_t, 8> blake2s_iv = {
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint8_t blake2s_sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

std::uint32_t load32_le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void store32_le(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

}  // namespace

Blake2s::Blake2s(std::size_t out_size, ByteView key) : out_size_(out_size) {
    require(out_size >= 1 && out_size <= blake2s_max_out_bytes, "BLAKE2s output of 1 to 32 bytes");
    require(key.size() <= blake2s_max_key_bytes, "BLAKE2s key of at most 32 bytes");
    h_ = blake2s_iv;
    h_[0] ^= 0x01010000u ^ (std::uint32_t(key.size()) << 8) ^ std::uint32_t(out_size);
    if (!key.empty()) {
        std::uint8_t block[blake2s_block_bytes] = {};
        std::memcpy(block, key.data(), key.size());
        update(ByteView(block, sizeof block));
        wipe(block, sizeof block);
    }
}

Blake2s::~Blake2s() {
    wipe(h_.data(), sizeof h_);
    wipe(buffer_.data(), buffer_.size());
}

// The mixing function G and one round over the columns and diagonals, unrolled so that every
// index is a constant and the sixteen state words stay in registers.
#define LV_BLAKE2S_G(a, b, c, d, x, y) \
    a += b + (x);                      \
    d = std::rotr(d ^ a, 16);          \
    c += d;                            \
    b = std::rotr(b ^ c, 12);          \
    a += b + (y);                      \
    d = std::rotr(d ^ a, 8);           \
    c += d;                            \
    b = std::rotr(b ^ c, 7);

#define LV_BLAKE2S_ROUND(r)                                                          \
    LV_BLAKE2S_G(v0, v4, v8, v12, m[blake2s_sigma[r][0]], m[blake2s_sigma[r][1]])    \
    LV_BLAKE2S_G(v1, v5, v9, v13, m[blake2s_sigma[r][2]], m[blake2s_sigma[r][3]])    \
    LV_BLAKE2S_G(v2, v6, v10, v14, m[blake2s_sigma[r][4]], m[blake2s_sigma[r][5]])   \
    LV_BLAKE2S_G(v3, v7, v11, v15, m[blake2s_sigma[r][6]], m[blake2s_sigma[r][7]])   \
    LV_BLAKE2S_G(v0, v5, v10, v15, m[blake2s_sigma[r][8]], m[blake2s_sigma[r][9]])   \
    LV_BLAKE2S_G(v1, v6, v11, v12, m[blake2s_sigma[r][10]], m[blake2s_sigma[r][11]]) \
    LV_BLAKE2S_G(v2, v7, v8, v13, m[blake2s_sigma[r][12]], m[blake2s_sigma[r][13]])  \
    LV_BLAKE2S_G(v3, v4, v9, v14, m[blake2s_sigma[r][14]], m[blake2s_sigma[r][15]])

void Blake2s::compress(const std::uint8_t* block, bool last) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32_le(block + 4 * i);
    std::uint32_t v0 = h_[0], v1 = h_[1], v2 = h_[2], v3 = h_[3], v4 = h_[4], v5 = h_[5],
                  v6 = h_[6], v7 = h_[7];
    std::uint32_t v8 = blake2s_iv[0], v9 = blake2s_iv[1], v10 = blake2s_iv[2], v11 = blake2s_iv[3];
    std::uint32_t v12 = blake2s_iv[4] ^ std::uint32_t(counter_);
    std::uint32_t v13 = blake2s_iv[5] ^ std::uint32_t(counter_ >> 32);
    std::uint32_t v14 = last ? ~blake2s_iv[6] : blake2s_iv[6];
    std::uint32_t v15 = blake2s_iv[7];
    LV_BLAKE2S_ROUND(0)
    LV_BLAKE2S_ROUND(1)
    LV_BLAKE2S_ROUND(2)
    LV_BLAKE2S_ROUND(3)
    LV_BLAKE2S_ROUND(4)
    LV_BLAKE2S_ROUND(5)
    LV_BLAKE2S_ROUND(6)
    LV_BLAKE2S_ROUND(7)
    LV_BLAKE2S_ROUND(8)
    LV_BLAKE2S_ROUND(9)
    h_[0] ^= v0 ^ v8;
    h_[1] ^= v1 ^ v9;
    h_[2] ^= v2 ^ v10;
    h_[3] ^= v3 ^ v11;
    h_[4] ^= v4 ^ v12;
    h_[5] ^= v5 ^ v13;
    h_[6] ^= v6 ^ v14;
    h_[7] ^= v7 ^ v15;
    wipe(m, sizeof m);
}

#undef LV_BLAKE2S_ROUND
#undef LV_BLAKE2S_G

void Blake2s::update(ByteView data) {
    const std::uint8_t* in = data.data();
    std::size_t left = data.size();
    // The last block is compressed only in finish(), with the final flag: keep a full block
    // buffered until more input proves it is not the last one.
    while (left > 0) {
        if (buffered_ == blake2s_block_bytes) {
            counter_ += blake2s_block_bytes;
            compress(buffer_.data(), false);
            buffered_ = 0;
        }
        if (buffered_ == 0 && left > blake2s_block_bytes) {
            counter_ += blake2s_block_bytes;
            compress(in, false);
            in += blake2s_block_bytes;
            left -= blake2s_block_bytes;
            continue;
        }
        const std::size_t take = std::min(left, blake2s_block_bytes - buffered_);
        std::memcpy(buffer_.data() + buffered_, in, take);
        buffered_ += take;
        in += take;
        left -= take;
    }
}

void Blake2s::finish(MutableByteView out) {
    require(out.size() == out_size_, "BLAKE2s output buffer of the size given at construction");
    counter_ += buffered_;
    std::fill(buffer_.begin() + buffered_, buffer_.end(), 0);
    compress(buffer_.data(), true);
    std::uint8_t full[blake2s_max_out_bytes];
    for (int i = 0; i < 8; ++i) store32_le(full + 4 * i, h_[i]);
    std::memcpy(out.data(), full, out_size_);
    wipe(full, sizeof full);
}

ByteArray<32> Blake2s::finish() {
    ByteArray<32> out;
    finish(out);
    return out;
}

// ---- hashes and key derivation

ByteArray<32> sha256(ByteView data) {
    return digest<32>(algorithms().sha256, data);
}

ByteArray<64> sha512(ByteView data) {
    return digest<64>(algorithms().sha512, data);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    require(ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, algorithms().sha256, nullptr) == 1,
            "SHA-256 context");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);  // clears the state
}

void Sha256::update(ByteView data) {
    require(data.empty() || EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1, "SHA-256");
}

ByteArray<32> Sha256::finish() {
    ByteArray<32> out;
    unsigned int written = 0;
    require(EVP_DigestFinal_ex(ctx_, out.data(), &written) == 1 && written == out.size(),
            "SHA-256");
    return out;
}

ByteArray<32> Sha256::digest_so_far() const {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
    require(copy != nullptr && EVP_MD_CTX_copy_ex(copy.get(), ctx_) == 1, "SHA-256 copy");
    ByteArray<32> out;
    unsigned int written = 0;
    require(EVP_DigestFinal_ex(copy.get(), out.data(), &written) == 1 && written == out.size(),
            "SHA-256");
    return out;
}

ByteArray<32> hmac_sha256(ByteView key, ByteView data) {
    HmacSha256 mac(key);
    mac.update(data);
    return mac.finish();
}

bool hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, MutableByteView out) {
    constexpr std::size_t hash_bytes = 32;
    if (out.size() > 255 * hash_bytes) return false;
    const ByteArray<hash_bytes> zero_salt{};
    auto prk = hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, input_key);
    ByteArray<hash_bytes> block{};
    HmacSha256 mac(prk);
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
        if (counter > 1) {
            mac.restart(prk);
            mac.update(block);
        }
        mac.update(info);
        mac.update(ByteView(&counter, 1));
        block = mac.finish();
        const std::size_t take = std::min(hash_bytes, out.size() - done);
        std::memcpy(out.data() + done, block.data(), take);
        done += take;
    }
    wipe(prk.data(), prk.size());
    wipe(block.data(), block.size());
    return true;
}

ByteArray<32> blake2s(ByteView data) {
    Blake2s hash(32);
    hash.update(data);
    return hash.finish();
}

void blake2s_mac(ByteView key, ByteView data, MutableByteView out) {
    require(out.size() == 16 || out.size() == 32, "BLAKE2s MAC output of 16 or 32 bytes");
    require(!key.empty(), "BLAKE2s MAC needs a key");
    Blake2s hash(out.size(), key);
    hash.update(data);
    hash.finish(out);
}

ByteArray<32> hmac_blake2s(ByteView key, ByteView data) {
    std::array<std::uint8_t, blake2s_block_bytes> block{};
    if (key.size() > blake2s_block_bytes) {
        auto hashed = blake2s(key);
        std::copy(hashed.begin(), hashed.end(), block.begin());
        wipe(hashed.data(), hashed.size());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    for (auto& b : block) b ^= 0x36;
    Blake2s inner(32);
    inner.update(block);
    inner.update(data);
    auto inner_hash = inner.finish();
    for (auto& b : block) b ^= 0x36 ^ 0x5c;
    Blake2s outer(32);
    outer.update(block);
    outer.update(inner_hash);
    wipe(block.data(), block.size());
    wipe(inner_hash.data(), inner_hash.size());
    return outer.finish();
}

// ---- X25519

ByteArray<32> x25519_public_key(const Secret<32>& secret) {
    ensure_sodium();
    ByteArray<32> out;
    require(crypto_scalarmult_base(out.data(), secret.data()) == 0, "X25519 base multiplication");
    return out;
}

std::optional<Secret<32>> x25519(const Secret<32>& secret, const ByteArray<32>& peer_public) {
    ensure_sodium();
    Secret<32> shared;
    // libsodium reports an all-zero result (a peer key of small order) as a failure.
    if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) {
        return std::nullopt;
    }
    return shared;
}

// ---- Ed25519

namespace {

// The Montgomery u coordinate (1 + y) / (1 - y) of an Edwards y, little-endian; none for y = 1.
// Public inputs only: not constant time.
std::optional<ByteArray<32>> montgomery_u(const ByteArray<32>& encoding) {
    struct Free {
        void operator()(BN_CTX* c) const { BN_CTX_free(c); }
    };
    std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
    require(ctx != nullptr, "out of memory");
    BN_CTX_start(ctx.get());
    BIGNUM* p = BN_CTX_get(ctx.get());
    BIGNUM* y = BN_CTX_get(ctx.get());
    BIGNUM* numerator = BN_CTX_get(ctx.get());
    BIGNUM* denominator = BN_CTX_get(ctx.get());
    require(denominator != nullptr, "out of memory");
    BN_set_bit(p, 255);  // p = 2^255 - 19
    BN_sub_word(p, 19);
    ByteArray<32> y_bytes = encoding;
    y_bytes[31] &= 0x7f;
    BN_lebin2bn(y_bytes.data(), int(y_bytes.size()), y);
    BN_mod_add(numerator, BN_value_one(), y, p, ctx.get());
    BN_mod_sub(denominator, BN_value_one(), y, p, ctx.get());
    std::optional<ByteArray<32>> u;
    if (BN_mod_inverse(denominator, denominator, p, ctx.get()) != nullptr) {
        BN_mod_mul(numerator, numerator, denominator, p, ctx.get());
        u.emplace();
        require(BN_bn2lebinpad(numerator, u->data(), int(u->size())) == 32, "field element");
    }
    ERR_clear_error();
    BN_CTX_end(ctx.get());
    return u;
}

// The eight points of small order have y in {0, 1, -1, y8, -y8}; no other point shares a y
// with them, since a y names a point and its negation, which have the same order. Compared on
// canonical encodings with the sign bit cleared.
bool has_small_order(const ByteArray<32>& canonical) {
    static constexpr std::uint8_t small_order_y[5][32] = {
        {0},
        {1},
        {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
         0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
         0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
        {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
         0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
         0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    };
    ByteArray<32> y = canonical;
    y[31] &= 0x7f;
    for (const auto& candidate : small_order_y) {
        if (std::memcmp(y.data(), candidate, 32) == 0) return true;
    }
    return false;
}

// y < p, and no sign bit on x when x = 0 (y = 1 or y = p - 1). Cheap: bytes only.
bool canonical_point_encoding(const ByteArray<32>& encoding) {
    // p - 1 = 2^255 - 20, little-endian: ec ff .. ff 7f.
    const bool sign = (encoding[31] & 0x80) != 0;
    const std::uint8_t top = encoding[31] & 0x7f;
    bool middle_all_ff = true;
    for (int i = 1; i < 31; ++i) middle_all_ff = middle_all_ff && encoding[i] == 0xff;
    if (top == 0x7f && middle_all_ff) {
        if (encoding[0] >= 0xed) return false;          // y >= p
        if (encoding[0] == 0xec && sign) return false;  // y = p - 1, x = 0
    }
    if (sign && encoding[0] == 1 && top == 0) {
        bool rest_zero = true;
        for (int i = 1; i < 31; ++i) rest_zero = rest_zero && encoding[i] == 0;
        if (rest_zero) return false;  // y = 1, x = 0
    }
    return true;
}

}  // namespace

Ed25519KeyPair::Ed25519KeyPair(const Secret<32>& seed) : has_secret_(true) {
    ensure_sodium();
    require(crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data()) == 0,
            "Ed25519 key pair from seed");
}

Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&& other) noexcept
    : secret_(std::move(other.secret_)),
      public_(other.public_),
      has_secret_(std::exchange(other.has_secret_, false)) {}

Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&& other) noexcept {
    if (this != &other) {
        secret_ = std::move(other.secret_);
        public_ = other.public_;
        has_secret_ = std::exchange(other.has_secret_, false);
    }
    return *this;
}

Ed25519KeyPair Ed25519KeyPair::copy() const {
    Ed25519KeyPair out;
    out.secret_ = secret_.copy();
    out.public_ = public_;
    out.has_secret_ = has_secret_;
    return out;
}

ByteArray<64> Ed25519KeyPair::sign(ByteView message) const {
    require(has_secret_, "a wiped Ed25519 key cannot sign");
    ByteArray<64> signature;
    require(crypto_sign_detached(signature.data(), nullptr, data_or_empty(message), message.size(),
                                 secret_.data()) == 0,
            "Ed25519 signing");
    return signature;
}

void Ed25519KeyPair::wipe_secret() {
    wipe(secret_.data(), secret_.size());
    has_secret_ = false;
}

ByteArray<32> ed25519_public_key(const Secret<32>& seed) {
    return Ed25519KeyPair(seed).public_key();
}

ByteArray<64> ed25519_sign(const Secret<32>& seed, ByteView message) {
    return Ed25519KeyPair(seed).sign(message);
}

bool ed25519_verify(const ByteArray<32>& public_key, ByteView message,
                    const ByteArray<64>& signature) {
    // RFC 8032 without the cofactor: S < L, and [S]B - [k]A encoded must equal R byte for byte.
    // Keys and R of small order are allowed. A key must be a canonical encoding: libcrypto
    // would reduce y modulo p and ignore a sign bit on x = 0, which RFC 8032 decoding refuses.
    if (!canonical_point_encoding(public_key)) return false;
    // libsodium's verifier (about 2.5 times as fast as libcrypto's) differs from this rule only
    // by refusing a canonical key or R of small order; it answers every other signature the
    // same way, so only those few go to libcrypto.
    ByteArray<32> r;
    std::memcpy(r.data(), signature.data(), r.size());
    if (!has_small_order(public_key) && !has_small_order(r)) {
        return ed25519_verify_strict(public_key, message, signature);
    }
    struct PkeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct MdCtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    require(key && ctx, "Ed25519 verification context");
    bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                               data_or_empty(message), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

bool ed25519_verify_strict(const ByteArray<32>& public_key, ByteView message,
                           const ByteArray<64>& signature) {
    // libsodium's verifier refuses S >= L, R or A of small order and a non-canonical A, and
    // compares the recomputed R with the signature's bytes.
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), data_or_empty(message), message.size(),
                                       public_key.data()) == 0;
}

bool ed25519_is_valid_point(const ByteArray<32>& public_key) {
    // libsodium decodes without checking the encoding is canonical, and refuses a y for which
    // no x exists; adding the identity is the cheapest call that decodes and nothing else.
    if (!canonical_point_encoding(public_key)) return false;
    ensure_sodium();
    static constexpr std::uint8_t identity[32] = {1};
    std::uint8_t sum[32];
    return crypto_core_ed25519_add(sum, public_key.data(), identity) == 0;
}

bool ed25519_is_strict_public_key(const ByteArray<32>& public_key) {
    return ed25519_is_valid_point(public_key) && !has_small_order(public_key);
}

std::optional<ByteArray<32>> ed25519_public_to_x25519(const ByteArray<32>& public_key) {
    if (!ed25519_is_valid_point(public_key) || has_small_order(public_key)) return std::nullopt;
    // libsodium converts points of the prime-order subgroup; a point with a small-order part
    // added (never an honest key, still a valid point) takes the slow general path.
    ByteArray<32> u;
    if (crypto_sign_ed25519_pk_to_curve25519(u.data(), public_key.data()) == 0) return u;
    return montgomery_u(public_key);
}

Secret<32> ed25519_seed_to_x25519(const Secret<32>& seed) {
    auto hashed = sha512(seed.view());
    Secret<32> secret(std::span<const std::uint8_t, 32>(hashed.data(), 32));
    wipe(hashed.data(), hashed.size());
    secret.data()[0] &= 248;
    secret.data()[31] &= 127;
    secret.data()[31] |= 64;
    return secret;
}

// ---- authenticated encryption
//
// ChaCha20-Poly1305 is libcrypto's EVP AEAD. Against libsodium's it costs a little more per call
// on short texts and runs about half again as fast per byte from 1 KiB on, where WireGuard
// packets and session records are (figures in bench/crypto.cpp). XChaCha20-Poly1305, which
// libcrypto lacks, is libsodium's AEAD.
//
// libcrypto checks the tag after it has decrypted, so the plaintext of a forgery passes through
// `out` before the check fails; it never leaves the call. On a failed check an in-place open
// encrypts its output again, which gives back the sealed text byte for byte, and a separate
// `out` is wiped. libsodium verifies before it decrypts and clears `out` on failure; an in-place
// open decrypts into a wiping buffer of its own, so that a failure leaves the sealed text as it
// was.
//
// A `ChaCha20Poly1305` owns one libcrypto cipher context keyed once for its key; a call then sets
// only the nonce. The one-call functions key a context of their own for the call and free it,
// which clears it, before they return.

namespace {

// libcrypto takes lengths as int: longer texts go in pieces of this size.
constexpr std::size_t libcrypto_chunk_bytes = std::size_t(1) << 30;

bool same_start(ByteView a, MutableByteView b) {
    return static_cast<const void*>(a.data()) == static_cast<const void*>(b.data());
}

// A libcrypto ChaCha20-Poly1305 context; freeing it clears the key and state it held.
class AeadContext {
  public:
    AeadContext() : ctx_(EVP_CIPHER_CTX_new()) {
        require(ctx_ != nullptr && EVP_CipherInit_ex2(ctx_, algorithms().chacha20_poly1305, nullptr,
                                                      nullptr, 1, nullptr) == 1,
                "ChaCha20-Poly1305 context");
    }
    ~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;

    void set_key(const std::uint8_t* key) {
        require(EVP_CipherInit_ex2(ctx_, nullptr, key, nullptr, -1, nullptr) == 1,
                "ChaCha20-Poly1305 key");
    }

    void seal(const std::uint8_t* nonce, ByteView associated, ByteView plain, MutableByteView out) {
        require(out.size() == plain.size() + aead_tag_size, "AEAD output of plain size + 16");
        require(encrypt(nonce, associated, plain, out.data()) &&
                    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(aead_tag_size),
                                        out.data() + plain.size()) == 1,
                "ChaCha20-Poly1305 seal");
    }

    bool open(const std::uint8_t* nonce, ByteView associated, ByteView sealed,
              MutableByteView out) {
        if (sealed.size() < aead_tag_size) return false;
        const ByteView cipher = sealed.first(sealed.size() - aead_tag_size);
        require(out.size() == cipher.size(), "AEAD output of sealed size - 16");
        std::uint8_t tag[aead_tag_size];
        std::memcpy(tag, cipher.data() + cipher.size(), sizeof tag);
        bool ok = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(sizeof tag), tag) == 1 &&
                  add_associated(associated);
        int written = 0;
        for (std::size_t done = 0; ok && done < cipher.size(); done += libcrypto_chunk_bytes) {
            const std::size_t piece = std::min(libcrypto_chunk_bytes, cipher.size() - done);
            ok = EVP_DecryptUpdate(ctx_, out.data() + done, &written, cipher.data() + done,
                                   int(piece)) == 1 &&
                 std::size_t(written) == piece;
        }
        require(ok, "ChaCha20-Poly1305 open");
        if (EVP_DecryptFinal_ex(ctx_, out.data() + cipher.size(), &written) == 1) return true;
        ERR_clear_error();
        if (same_start(sealed, out)) {
            // ChaCha20 once more over the output gives back the ciphertext; the tag of that
            // sealing is thrown away.
            require(encrypt(nonce, associated, out, out.data()), "ChaCha20-Poly1305 restore");
        } else {
            wipe(out.data(), out.size());
        }
        return false;
    }

  private:
    bool add_associated(ByteView associated) {
        int written = 0;
        bool ok = true;
        for (std::size_t done = 0; ok && done < associated.size(); done += libcrypto_chunk_bytes) {
            const std::size_t piece = std::min(libcrypto_chunk_bytes, associated.size() - done);
            ok = EVP_CipherUpdate(ctx_, nullptr, &written, associated.data() + done, int(piece)) ==
                 1;
        }
        return ok;
    }

    // Encrypts `plain` into `out` (plain.size() bytes) and completes the tag.
    bool encrypt(const std::uint8_t* nonce, ByteView associated, ByteView plain,
                 std::uint8_t* out) {
        bool ok = EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
                  add_associated(associated);
        int written = 0;
        for (std::size_t done = 0; ok && done < plain.size(); done += libcrypto_chunk_bytes) {
            const std::size_t piece = std::min(libcrypto_chunk_bytes, plain.size() - done);
            ok = EVP_EncryptUpdate(ctx_, out + done, &written, plain.data() + done, int(piece)) ==
                     1 &&
                 std::size_t(written) == piece;
        }
        return ok && EVP_EncryptFinal_ex(ctx_, out + plain.size(), &written) == 1 && written == 0;
    }

    EVP_CIPHER_CTX* ctx_;
};

}  // namespace

void chacha20poly1305_seal(const Secret<32>& key, const ByteArray<12>& nonce, ByteView associated,
                           ByteView plain, MutableByteView out) {
    AeadContext aead;
    aead.set_key(key.data());
    aead.seal(nonce.data(), associated, plain, out);
}

bool chacha20poly1305_open(const Secret<32>& key, const ByteArray<12>& nonce, ByteView associated,
                           ByteView sealed, MutableByteView out) {
    AeadContext aead;
    aead.set_key(key.data());
    return aead.open(nonce.data(), associated, sealed, out);
}

void xchacha20poly1305_seal(const Secret<32>& key, const ByteArray<24>& nonce, ByteView associated,
                            ByteView plain, MutableByteView out) {
    ensure_sodium();
    require(out.size() == plain.size() + aead_tag_size, "AEAD output of plain size + 16");
    require(
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            out.data(), out.data() + plain.size(), nullptr, data_or_empty(plain), plain.size(),
            data_or_empty(associated), associated.size(), nullptr, nonce.data(), key.data()) == 0,
        "XChaCha20-Poly1305 seal");
}

bool xchacha20poly1305_open(const Secret<32>& key, const ByteArray<24>& nonce, ByteView associated,
                            ByteView sealed, MutableByteView out) {
    ensure_sodium();
    if (sealed.size() < aead_tag_size) return false;
    const ByteView cipher = sealed.first(sealed.size() - aead_tag_size);
    require(out.size() == cipher.size(), "AEAD output of sealed size - 16");
    const auto open_into = [&](std::uint8_t* plain) {
        return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                   plain, nullptr, data_or_empty(cipher), cipher.size(),
                   cipher.data() + cipher.size(), data_or_empty(associated), associated.size(),
                   nonce.data(), key.data()) == 0;
    };
    std::uint8_t none = 0;  // libsodium takes a null output as "verify only"
    if (cipher.empty()) return open_into(&none);
    if (!same_start(sealed, out)) return open_into(out.data());
    SecretBytes plain(cipher.size());
    if (!open_into(plain.data())) return false;
    std::memcpy(out.data(), plain.data(), plain.size());
    return true;
}

struct ChaCha20Poly1305::State {
    Secret<32> key;
    AeadContext context;

    explicit State(const Secret<32>& from) : key(from.copy()) { context.set_key(key.data()); }
};

ChaCha20Poly1305::ChaCha20Poly1305(const Secret<32>& key) : state_(std::make_unique<State>(key)) {}

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

ChaCha20Poly1305 ChaCha20Poly1305::copy() const {
    require(state_ != nullptr, "a moved-from cipher has no key");
    return ChaCha20Poly1305(state_->key);
}

void ChaCha20Poly1305::copy_key_from(const ChaCha20Poly1305& other) {
    require(other.state_ != nullptr, "a moved-from cipher has no key");
    if (this == &other) return;
    if (state_ == nullptr) {
        *this = other.copy();
        return;
    }
    state_->key = other.state_->key.copy();
    state_->context.set_key(state_->key.data());
}

void ChaCha20Poly1305::seal(const ByteArray<12>& nonce, ByteView associated, ByteView plain,
                            MutableByteView out) {
    require(state_ != nullptr, "a moved-from cipher has no key");
    state_->context.seal(nonce.data(), associated, plain, out);
}

bool ChaCha20Poly1305::open(const ByteArray<12>& nonce, ByteView associated, ByteView sealed,
                            MutableByteView out) {
    require(state_ != nullptr, "a moved-from cipher has no key");
    return state_->context.open(nonce.data(), associated, sealed, out);
}

}  // namespace lumenvale::base::crypto
