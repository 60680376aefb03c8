// Published test vectors for every primitive of the crypto module, and the verification rules
// that set the two Ed25519 verifiers apart.
#include "lumenvale-base/src/crypto.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumenvale-base/tests/support/memory_scan.h"

namespace lumenvale::base::crypto {
namespace {

Bytes unhex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(std::uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

template <std::size_t N>
ByteArray<N> unhex_array(std::string_view text) {
    const Bytes bytes = unhex(text);
    EXPECT_EQ(bytes.size(), N) << text;
    ByteArray<N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

Secret<32> secret_from_hex(std::string_view text) {
    return Secret<32>(unhex_array<32>(text));
}

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes range_bytes(int from, int to) {
    Bytes out;
    for (int i = from; i < to; ++i) out.push_back(std::uint8_t(i));
    return out;
}

// ---- SHA-2 (FIPS 180 examples)

TEST(Sha2, PublishedVectors) {
    struct Case {
        std::string input;
        const char* sha256;
        const char* sha512;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
         "877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
         "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(sha256(as_bytes(c.input))), c.sha256) << c.input;
        EXPECT_EQ(hex(sha512(as_bytes(c.input))), c.sha512) << c.input;
    }
    EXPECT_EQ(hex(sha256(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(sha512(as_bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklm"
                                  "noijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"))),
              "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e43"
              "31b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

TEST(Sha2, IncrementalSha256OfOneMillionA) {
    const std::string thousand(1000, 'a');
    Sha256 hash;
    for (int i = 0; i < 1000; ++i) hash.update(as_bytes(thousand));
    EXPECT_EQ(hex(hash.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha2, DigestSoFarLeavesTheStateGoingOn) {
    Sha256 hash;
    hash.update(as_bytes("ab"));
    EXPECT_EQ(hex(hash.digest_so_far()),
              "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    hash.update(as_bytes("c"));
    EXPECT_EQ(hex(hash.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- HMAC-SHA256 (RFC 4231) and HKDF (RFC 5869)

TEST(HmacSha256, Rfc4231) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        const char* mac;
    };
    const std::string long_data =
        "This is a test using a larger than block-size key and a larger than block-size data. "
        "The key needs to be hashed before being used by the HMAC algorithm.";
    const Case cases[] = {
        {"1", Bytes(20, 0x0b), unhex("4869205468657265"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", Bytes{'J', 'e', 'f', 'e'},
         Bytes(as_bytes("what do ya want for nothing?").begin(),
               as_bytes("what do ya want for nothing?").end()),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"6", Bytes(131, 0xaa),
         Bytes(as_bytes("Test Using Larger Than Block-Size Key - Hash Key First").begin(),
               as_bytes("Test Using Larger Than Block-Size Key - Hash Key First").end()),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", Bytes(131, 0xaa), Bytes(long_data.begin(), long_data.end()),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.name;
}

TEST(HkdfSha256, Rfc5869) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        const char* okm;
    };
    const Case cases[] = {
        {"basic", Bytes(22, 0x0b), range_bytes(0, 13), range_bytes(0xf0, 0xfa),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"long inputs", range_bytes(0, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
         "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"empty salt and info",
         Bytes(22, 0x0b),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        Bytes out(std::string_view(c.okm).size() / 2);
        ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, out)) << c.name;
        EXPECT_EQ(hex(out), c.okm) << c.name;
    }
}

TEST(HkdfSha256, OutputLimitIs255Blocks) {
    Bytes longest(255 * 32), too_long(255 * 32 + 1);
    EXPECT_TRUE(hkdf_sha256({}, Bytes(32, 1), {}, longest));
    EXPECT_FALSE(hkdf_sha256({}, Bytes(32, 1), {}, too_long));
    // The first block is the 32-byte expansion on its own.
    Bytes first(32);
    ASSERT_TRUE(hkdf_sha256({}, Bytes(32, 1), {}, first));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), longest.begin()));
}

// ---- BLAKE2s (RFC 7693, the BLAKE2 keyed KAT; others pinned from Python's hashlib/hmac)

TEST(Blake2s, UnkeyedDigests) {
    struct Case {
        const char* name;
        Bytes input;
        const char* digest;
    };
    const Case cases[] = {
        {"abc (RFC 7693)", Bytes{'a', 'b', 'c'},
         "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
        {"empty", {}, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
        {"one block", range_bytes(0, 64),
         "56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e"},
        {"one block and a byte", range_bytes(0, 65),
         "1b53ee94aaf34e4b159d48de352c7f0661d0a40edff95a0b1639b4090e974472"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(blake2s(c.input)), c.digest) << c.name;
        // The same digest when the input arrives one byte at a time.
        Blake2s hash;
        for (auto b : c.input) hash.update(ByteView(&b, 1));
        EXPECT_EQ(hex(hash.finish()), c.digest) << c.name << " byte by byte";
    }
}

TEST(Blake2s, KeyedKnownAnswers) {
    const Bytes key = range_bytes(0, 32);
    struct Case {
        int length;
        const char* mac;
    };
    const Case cases[] = {
        {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
        {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
        {2, "6bb71300644cd3991b26ccd4d274acd1adeab8b1d7914546c1198bbe9fc9d803"},
        {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
    };
    for (const auto& c : cases) {
        ByteArray<32> out;
        blake2s_mac(key, range_bytes(0, c.length), out);
        EXPECT_EQ(hex(out), c.mac) << c.length;
    }
}

TEST(Blake2s, SixteenByteMacIsItsOwnHashNotATruncation) {
    // A 16-byte output changes the parameter block, so it is not the 32-byte MAC cut short.
    ByteArray<16> out;
    blake2s_mac(range_bytes(0, 32), range_bytes(0, 116), out);
    EXPECT_EQ(hex(out), "072e94ffbfc684bd8ab2a1b9dade2fd5");
    blake2s_mac(Bytes(32, 0x42), as_bytes("abc"), out);
    EXPECT_EQ(hex(out), "d3ba79de9002265716b213296de1ecd0");
}

TEST(Blake2s, HmacOverBlake2sWith64ByteBlocks) {
    struct Case {
        const char* name;
        Bytes key, data;
        const char* mac;
    };
    const Case cases[] = {
        {"32-byte key", range_bytes(0, 32), range_bytes(0, 100),
         "a81c95080ba2a7c4ed1b7b4c21dec2c4fd6dc9f03ff37b6d65289dc95a7d1ef1"},
        {"empty key and data",
         {},
         {},
         "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
        {"key longer than a block", range_bytes(0, 100), Bytes{'a', 'b', 'c'},
         "c1b751501db12b753069a918627b623179be55c8cc7ca5c4e14bdf32274ac656"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(hmac_blake2s(c.key, c.data)), c.mac) << c.name;
}

// ---- X25519 (RFC 7748)

TEST(X25519, Rfc7748ScalarMultiplication) {
    const auto shared =
        x25519(secret_from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
               unhex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(hex(shared->view()),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, Rfc7748DiffieHellman) {
    const auto alice =
        secret_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob =
        secret_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alice_public = x25519_public_key(alice);
    const auto bob_public = x25519_public_key(bob);
    EXPECT_EQ(hex(alice_public),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* expected = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    const auto ab = x25519(alice, bob_public);
    const auto ba = x25519(bob, alice_public);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(hex(ab->view()), expected);
    EXPECT_EQ(hex(ba->view()), expected);
}

TEST(X25519, AllZeroResultIsRefused) {
    const auto secret =
        secret_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const char* small_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* peer : small_order) {
        EXPECT_FALSE(x25519(secret, unhex_array<32>(peer)).has_value()) << peer;
    }
}

// ---- Ed25519 (RFC 8032)

struct Ed25519Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

constexpr Ed25519Vector rfc8032_vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& v : rfc8032_vectors) {
        const auto seed = secret_from_hex(v.seed);
        const auto public_key = ed25519_public_key(seed);
        EXPECT_EQ(hex(public_key), v.public_key);
        const Bytes message = unhex(v.message);
        const auto signature = ed25519_sign(seed, message);
        EXPECT_EQ(hex(signature), v.signature);
        EXPECT_TRUE(ed25519_verify(public_key, message, signature)) << v.public_key;
        EXPECT_TRUE(ed25519_verify_strict(public_key, message, signature)) << v.public_key;

        Bytes other = message;
        other.push_back(0);
        EXPECT_FALSE(ed25519_verify(public_key, other, signature));
        EXPECT_FALSE(ed25519_verify_strict(public_key, other, signature));
        auto flipped = signature;
        flipped[5] ^= 1;
        EXPECT_FALSE(ed25519_verify(public_key, message, flipped));
        EXPECT_FALSE(ed25519_verify_strict(public_key, message, flipped));
    }
}

// Encodings used below. The identity point is y = 1; p + 1 is a second, non-canonical,
// encoding of it.
constexpr const char* identity = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr const char* identity_p_plus_1 =
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr const char* zero_scalar =
    "0000000000000000000000000000000000000000000000000000000000000000";

TEST(Ed25519, StrictAndRfcVerificationDiffer) {
    struct Case {
        const char* name;
        std::string public_key;
        std::string message;
        std::string signature;
        bool rfc;
        bool strict;
    };
    const std::string test1_key = rfc8032_vectors[0].public_key;
    const Case cases[] = {
        // [0]B = identity + [k]identity holds for any message.
        {"small-order key and R", identity, "anything", std::string(identity) + zero_scalar, true,
         false},
        // R = identity, S = k * a for the test-1 secret scalar a: the equation holds with an R
        // of small order (signature computed independently in Python).
        {"small-order R", test1_key, "small order R",
         "0100000000000000000000000000000000000000000000000000000000000000f0a69ddebb802c89e40556"
         "1d3315c191f2a6a984f8b7999f1f271e28c0a9850d",
         true, false},
        // Test-1 signature with L added to S: same point equation, S not reduced.
        {"S not reduced", test1_key, "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb30"
         "13fbf29380d25bf5f0595bbe24655141438e7a101b",
         false, false},
        // A valid key with a point of order 8 added (not itself of small order) and a
        // signature that holds without the cofactor (computed in Python): both accept.
        {"key with a small-order part",
         "3b5b475c4b82dd1572799fc546f4c6c03e478c6654aa4c7f945b347ea32af60d", "mixed order key",
         "5866666666666666666666666666666666666666666666666666666666666666dd76b64c5ae72c6c3106"
         "542d8e1bb901cfbe96be32a613a24b812c78a132900b",
         true, true},
        {"small-order R, other message", test1_key, "not the signed message",
         "0100000000000000000000000000000000000000000000000000000000000000f0a69ddebb802c89e40556"
         "1d3315c191f2a6a984f8b7999f1f271e28c0a9850d",
         false, false},
        {"non-canonical key", identity_p_plus_1, "anything", std::string(identity) + zero_scalar,
         false, false},
        {"non-canonical R", identity, "anything", std::string(identity_p_plus_1) + zero_scalar,
         false, false},
    };
    for (const auto& c : cases) {
        const auto key = unhex_array<32>(c.public_key);
        const auto signature = unhex_array<64>(c.signature);
        EXPECT_EQ(ed25519_verify(key, as_bytes(c.message), signature), c.rfc) << c.name;
        EXPECT_EQ(ed25519_verify_strict(key, as_bytes(c.message), signature), c.strict) << c.name;
    }
}

// `valid`: a canonical encoding of a curve point. `strict`: also not of small order; all eight
// points of small order are here, each refused as a key.
TEST(Ed25519, ValidPointDecodingAndStrictKeys) {
    struct Case {
        const char* name;
        const char* encoding;
        bool valid;
        bool strict;
    };
    const Case cases[] = {
        {"test 1 key", rfc8032_vectors[0].public_key, true, true},
        {"test 2 key", rfc8032_vectors[1].public_key, true, true},
        {"identity (order 1)", identity, true, false},
        {"y = p - 1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         true, false},
        {"y = 0 (order 4)", "0000000000000000000000000000000000000000000000000000000000000000",
         true, false},
        {"y = 0, other x (order 4)",
         "0000000000000000000000000000000000000000000000000000000000000080", true, false},
        {"order 8, first", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true,
         false},
        {"order 8, second", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
         true, false},
        {"order 8, third", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true,
         false},
        {"order 8, fourth", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
         true, false},
        {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true, true},
        {"y = 2 is not on the curve",
         "0200000000000000000000000000000000000000000000000000000000000000", false, false},
        {"y = p + 3 (non-canonical)",
         "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
        {"y = p (non-canonical y = 0)",
         "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
        {"y = p + 1 (non-canonical identity)", identity_p_plus_1, false, false},
        {"identity with sign bit (x = 0)",
         "0100000000000000000000000000000000000000000000000000000000000080", false, false},
        {"y = p - 1 with sign bit (x = 0)",
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},
        // Not of small order itself, so not refused: no honest key looks like it, but it gives no
        // one a way to forge a signature.
        {"test 1 key plus a point of order 8",
         "3b5b475c4b82dd1572799fc546f4c6c03e478c6654aa4c7f945b347ea32af60d", true, true},
    };
    for (const auto& c : cases) {
        const auto key = unhex_array<32>(c.encoding);
        EXPECT_EQ(ed25519_is_valid_point(key), c.valid) << c.name;
        EXPECT_EQ(ed25519_is_strict_public_key(key), c.strict) << c.name;
    }
}

TEST(Ed25519, KeyPairSignsAsTheSeedDoesUntilWiped) {
    const auto seed = secret_from_hex(rfc8032_vectors[1].seed);
    Ed25519KeyPair pair(seed);
    EXPECT_EQ(hex(pair.public_key()), rfc8032_vectors[1].public_key);
    const Bytes message = unhex(rfc8032_vectors[1].message);
    EXPECT_EQ(hex(pair.sign(message)), rfc8032_vectors[1].signature);
    const Ed25519KeyPair copy = pair.copy();
    EXPECT_EQ(hex(copy.sign(message)), rfc8032_vectors[1].signature);

    Ed25519KeyPair moved = std::move(pair);
    EXPECT_TRUE(moved.has_secret());
    EXPECT_FALSE(pair.has_secret());
    EXPECT_EQ(pair.public_key(), moved.public_key());
    moved.wipe_secret();
    EXPECT_FALSE(moved.has_secret());
    EXPECT_TRUE(copy.has_secret());
    // A key without its secret would sign under the all-zero seed: it stops instead.
    EXPECT_DEATH((void)moved.sign(message), "wiped Ed25519 key");
    EXPECT_DEATH((void)pair.sign(message), "wiped Ed25519 key");
}

TEST(Ed25519, PublicKeyToMontgomery) {
    const auto u = ed25519_public_to_x25519(unhex_array<32>(rfc8032_vectors[0].public_key));
    ASSERT_TRUE(u.has_value());
    // u = (1 + y) / (1 - y), computed in Python.
    EXPECT_EQ(hex(*u), "d85e07ec22b0ad881537c2f44d662d1a143cf830c57aca4305d85c7a90f6b62e");

    // A valid key with a small-order part added (computed in Python) still converts.
    const auto mixed = ed25519_public_to_x25519(
        unhex_array<32>("3b5b475c4b82dd1572799fc546f4c6c03e478c6654aa4c7f945b347ea32af60d"));
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(hex(*mixed), "b7f70f673dd14c8a42a1f7e2a92470c6ede232c350e8a2737c5f9c6aa4cf4129");

    // Every point of small order, and bytes that are no point, have no Montgomery form here.
    const char* refused[] = {
        identity,
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "0200000000000000000000000000000000000000000000000000000000000000",
    };
    for (const char* encoding : refused) {
        EXPECT_FALSE(ed25519_public_to_x25519(unhex_array<32>(encoding)).has_value()) << encoding;
    }
}

TEST(Ed25519, ConversionsAgreeWithEachOtherAndWithLibsodium) {
    for (const auto& v : rfc8032_vectors) {
        const auto seed = secret_from_hex(v.seed);
        const auto x_secret = ed25519_seed_to_x25519(seed);
        EXPECT_EQ(x_secret.data()[0] & 7, 0);
        EXPECT_EQ(x_secret.data()[31] & 0xc0, 0x40);
        const auto from_public = ed25519_public_to_x25519(ed25519_public_key(seed));
        ASSERT_TRUE(from_public.has_value());
        EXPECT_EQ(hex(x25519_public_key(x_secret)), hex(*from_public));

        std::uint8_t sodium_public[32], sodium_secret[32], keypair_public[32], keypair_secret[64];
        crypto_sign_seed_keypair(keypair_public, keypair_secret, seed.data());
        ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(sodium_public, keypair_public), 0);
        crypto_sign_ed25519_sk_to_curve25519(sodium_secret, keypair_secret);
        EXPECT_EQ(hex(*from_public), hex(sodium_public));
        EXPECT_EQ(hex(x_secret.view()), hex(sodium_secret));
    }
}

// ---- AEAD (RFC 8439 section 2.8.2; XChaCha20-Poly1305 draft appendix A.3.1)

const std::string sunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";
const Bytes aead_associated = unhex("50515253c0c1c2c3c4c5c6c7");

Secret<32> aead_key() {
    ByteArray<32> key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0x80 + i);
    return Secret<32>(key);
}

TEST(ChaCha20Poly1305, Rfc8439Vector) {
    const auto nonce = unhex_array<12>("070000004041424344454647");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
        "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
        "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    Bytes sealed(sunscreen.size() + aead_tag_size);
    chacha20poly1305_seal(aead_key(), nonce, aead_associated, as_bytes(sunscreen), sealed);
    EXPECT_EQ(hex(sealed), expected);

    // Sealing in place gives the same bytes.
    Bytes in_place(sunscreen.begin(), sunscreen.end());
    in_place.resize(sunscreen.size() + aead_tag_size);
    chacha20poly1305_seal(aead_key(), nonce, aead_associated,
                          ByteView(in_place.data(), sunscreen.size()), in_place);
    EXPECT_EQ(hex(in_place), expected);

    Bytes opened(sunscreen.size());
    ASSERT_TRUE(chacha20poly1305_open(aead_key(), nonce, aead_associated, sealed, opened));
    EXPECT_EQ(as_text(opened), sunscreen);

    // Opening in place.
    ASSERT_TRUE(chacha20poly1305_open(aead_key(), nonce, aead_associated, in_place,
                                      MutableByteView(in_place.data(), sunscreen.size())));
    EXPECT_EQ(as_text(ByteView(in_place.data(), sunscreen.size())), sunscreen);
}

// A forged text opens to false, and no plaintext of it is left behind: a separate output is
// wiped, and a text opened in place stays exactly as it came (the record layer relies on that).
// Every way to open: both AEADs (on their published vectors), the one-call form and the cipher
// object.
TEST(ChaCha20Poly1305, ForgeriesReleaseNothing) {
    const auto nonce = unhex_array<12>("070000004041424344454647");
    const auto long_nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    Bytes sealed(sunscreen.size() + aead_tag_size), sealed_x(sunscreen.size() + aead_tag_size);
    chacha20poly1305_seal(aead_key(), nonce, aead_associated, as_bytes(sunscreen), sealed);
    xchacha20poly1305_seal(aead_key(), long_nonce, aead_associated, as_bytes(sunscreen), sealed_x);
    ChaCha20Poly1305 object(aead_key());

    using Open = std::function<bool(ByteView associated, ByteView text, MutableByteView out)>;
    struct Opener {
        const char* name;
        const Bytes& sealed;
        Open open;
    };
    const Opener openers[] = {
        {"ChaCha20-Poly1305", sealed,
         [&](ByteView ad, ByteView text, MutableByteView out) {
             return chacha20poly1305_open(aead_key(), nonce, ad, text, out);
         }},
        {"cipher object", sealed,
         [&](ByteView ad, ByteView text, MutableByteView out) {
             return object.open(nonce, ad, text, out);
         }},
        {"XChaCha20-Poly1305", sealed_x,
         [&](ByteView ad, ByteView text, MutableByteView out) {
             return xchacha20poly1305_open(aead_key(), long_nonce, ad, text, out);
         }},
    };
    struct Case {
        const char* name;
        std::size_t flip_at;  // byte of sealed text flipped; npos flips the associated data
    };
    const Case cases[] = {{"first ciphertext byte", 0},
                          {"last ciphertext byte", sunscreen.size() - 1},
                          {"tag", sunscreen.size() + 5},
                          {"associated", std::string::npos}};
    for (const auto& o : openers) {
        Bytes opened(sunscreen.size());
        ASSERT_TRUE(o.open(aead_associated, o.sealed, opened)) << o.name;
        EXPECT_EQ(as_text(opened), sunscreen) << o.name;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(o.name) + ", " + c.name);
            Bytes text = o.sealed;
            Bytes associated = aead_associated;
            if (c.flip_at == std::string::npos) {
                associated[0] ^= 1;
            } else {
                text[c.flip_at] ^= 1;
            }
            Bytes out(sunscreen.size(), 0xee);
            EXPECT_FALSE(o.open(associated, text, out));
            EXPECT_EQ(out, Bytes(sunscreen.size(), 0));
            const Bytes before = text;
            EXPECT_FALSE(o.open(associated, text, MutableByteView(text.data(), sunscreen.size())));
            EXPECT_EQ(text, before);
            EXPECT_FALSE(o.open({}, text, out));  // nor without the associated data
        }
        Bytes empty;
        EXPECT_FALSE(o.open({}, Bytes(15, 0), empty)) << o.name;
        EXPECT_FALSE(o.open({}, Bytes(16, 0), empty)) << o.name;
    }
}

TEST(ChaCha20Poly1305, EmptyTextAndEmptyAssociatedData) {
    // Tags computed independently with Python's cryptography package.
    const auto nonce = unhex_array<12>("070000004041424344454647");
    Bytes tag_only(aead_tag_size);
    chacha20poly1305_seal(aead_key(), nonce, aead_associated, {}, tag_only);
    EXPECT_EQ(hex(tag_only), "e622e5647a38d967a7ecbcb46c7f675c");
    Bytes nothing;
    EXPECT_TRUE(chacha20poly1305_open(aead_key(), nonce, aead_associated, tag_only, nothing));

    const Bytes plain(1000, 'x');
    Bytes sealed(plain.size() + aead_tag_size);
    chacha20poly1305_seal(aead_key(), nonce, {}, plain, sealed);
    EXPECT_EQ(hex(ByteView(sealed).last(aead_tag_size)), "e379e5d205ece0ff316fa669d1853a63");
    Bytes opened(plain.size());
    ASSERT_TRUE(chacha20poly1305_open(aead_key(), nonce, {}, sealed, opened));
    EXPECT_EQ(opened, plain);
}

// Every size, on both sides of whole ChaCha20 blocks and Poly1305 blocks, must give libsodium's
// own AEAD output, open it, and refuse a forgery leaving no plaintext behind.
TEST(ChaCha20Poly1305, EverySizeMatchesLibsodiumAndRefusesForgeries) {
    const auto key = aead_key();
    const auto nonce = unhex_array<12>("000000000102030405060708");
    const auto long_nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    for (std::size_t size : {0, 1, 15, 16, 63, 64, 255, 256, 767, 768, 769, 1000, 4099, 65536}) {
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i) plain[i] = std::uint8_t(i * 7 + 1);
        const Bytes associated = range_bytes(0, int(size % 40));

        Bytes expected(size + aead_tag_size);
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            expected.data(), expected.data() + size, nullptr, plain.data(), size, associated.data(),
            associated.size(), nullptr, nonce.data(), key.data());
        Bytes expected_x(size + aead_tag_size);
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            expected_x.data(), expected_x.data() + size, nullptr, plain.data(), size,
            associated.data(), associated.size(), nullptr, long_nonce.data(), key.data());

        Bytes sealed(size + aead_tag_size), sealed_x(size + aead_tag_size);
        chacha20poly1305_seal(key, nonce, associated, plain, sealed);
        xchacha20poly1305_seal(key, long_nonce, associated, plain, sealed_x);
        EXPECT_EQ(sealed, expected) << size;
        EXPECT_EQ(sealed_x, expected_x) << size;

        // In place, both ways.
        Bytes buffer = plain;
        buffer.resize(size + aead_tag_size);
        chacha20poly1305_seal(key, nonce, associated, ByteView(buffer.data(), size), buffer);
        EXPECT_EQ(buffer, expected) << size;
        ASSERT_TRUE(chacha20poly1305_open(key, nonce, associated, buffer,
                                          MutableByteView(buffer.data(), size)))
            << size;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin())) << size;

        Bytes opened(size, 0), opened_x(size, 0);
        ASSERT_TRUE(chacha20poly1305_open(key, nonce, associated, sealed, opened)) << size;
        ASSERT_TRUE(xchacha20poly1305_open(key, long_nonce, associated, sealed_x, opened_x));
        EXPECT_EQ(opened, plain) << size;
        EXPECT_EQ(opened_x, plain) << size;

        for (std::size_t flip : {std::size_t(0), size / 2, size + aead_tag_size - 1}) {
            Bytes forged = sealed;
            forged[flip] ^= 0x80;
            Bytes out(size, 0xee);
            EXPECT_FALSE(chacha20poly1305_open(key, nonce, associated, forged, out)) << size;
            EXPECT_EQ(out, Bytes(size, 0)) << size;
            const Bytes before = forged;
            EXPECT_FALSE(chacha20poly1305_open(key, nonce, associated, forged,
                                               MutableByteView(forged.data(), size)));
            EXPECT_EQ(forged, before) << size;

            Bytes forged_x = sealed_x;
            forged_x[flip] ^= 0x80;
            std::fill(out.begin(), out.end(), 0xee);
            EXPECT_FALSE(xchacha20poly1305_open(key, long_nonce, associated, forged_x, out));
            EXPECT_EQ(out, Bytes(size, 0)) << size;
            const Bytes before_x = forged_x;
            EXPECT_FALSE(xchacha20poly1305_open(key, long_nonce, associated, forged_x,
                                                MutableByteView(forged_x.data(), size)));
            EXPECT_EQ(forged_x, before_x) << size;
        }
    }
}

TEST(ChaCha20Poly1305, ThreadsSealAndOpenAtTheSameTime) {
    // Each call keys a library context of its own; threads must not disturb each other.
    const auto nonce = unhex_array<12>("000000000102030405060708");
    const Bytes plain(2000, 0x42);
    Bytes expected(plain.size() + aead_tag_size);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        expected.data(), expected.data() + plain.size(), nullptr, plain.data(), plain.size(),
        nullptr, 0, nullptr, nonce.data(), aead_key().data());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            const auto key = aead_key();
            for (int i = 0; i < 200; ++i) {
                Bytes sealed(expected.size()), opened(plain.size());
                chacha20poly1305_seal(key, nonce, {}, plain, sealed);
                if (sealed != expected) ++failures;
                if (!chacha20poly1305_open(key, nonce, {}, sealed, opened) || opened != plain) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// One cipher object keyed once serves every size and nonce, and gives libsodium's output.
TEST(ChaCha20Poly1305, CipherObjectMatchesLibsodiumAtEverySize) {
    const auto key = aead_key();
    ChaCha20Poly1305 aead(key);
    std::uint8_t counter = 0;
    for (std::size_t size : {0, 1, 767, 768, 1000, 65536, 15, 4099}) {
        const ByteArray<12> nonce = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, ++counter};
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i) plain[i] = std::uint8_t(i * 5 + counter);
        const Bytes associated = range_bytes(0, int(size % 13));
        Bytes expected(size + aead_tag_size);
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            expected.data(), expected.data() + size, nullptr, plain.data(), size, associated.data(),
            associated.size(), nullptr, nonce.data(), key.data());

        Bytes buffer = plain;
        buffer.resize(size + aead_tag_size);
        aead.seal(nonce, associated, ByteView(buffer.data(), size), buffer);
        EXPECT_EQ(buffer, expected) << size;
        Bytes forged = buffer;
        forged[size / 2] ^= 4;
        const Bytes before = forged;
        EXPECT_FALSE(aead.open(nonce, associated, forged, MutableByteView(forged.data(), size)));
        EXPECT_EQ(forged, before) << size;
        ASSERT_TRUE(aead.open(nonce, associated, buffer, MutableByteView(buffer.data(), size)));
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin())) << size;
    }
    ChaCha20Poly1305 moved = std::move(aead);
    EXPECT_TRUE(moved.has_key());
    EXPECT_FALSE(aead.has_key());
}

// A cipher that takes another's key seals and opens exactly as a new cipher under that key at
// every size: its library context, keyed with the old key and used, must be keyed anew.
TEST(ChaCha20Poly1305, ACipherThatTakesAnothersKeySealsUnderThatKeyAtEverySize) {
    Secret<32> old_key;
    old_key.data()[0] = 0x11;
    const auto key = aead_key();
    const ByteArray<12> nonce = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    const ChaCha20Poly1305 source(key);
    ChaCha20Poly1305 moved_from(key);
    ChaCha20Poly1305 taken = std::move(moved_from);
    for (ChaCha20Poly1305* cipher : {&taken, &moved_from}) {
        ChaCha20Poly1305 reference(key);
        if (cipher->has_key()) {
            *cipher = ChaCha20Poly1305(old_key);
            Bytes warm(2000 + aead_tag_size);  // uses the context under the old key
            cipher->seal(nonce, {}, ByteView(warm.data(), 2000), warm);
        }
        cipher->copy_key_from(source);
        for (std::size_t size : {15, 767, 768, 2000}) {
            const Bytes plain(size, 0x5a);
            Bytes expected(size + aead_tag_size), sealed(size + aead_tag_size);
            reference.seal(nonce, {}, plain, expected);
            cipher->seal(nonce, {}, plain, sealed);
            EXPECT_EQ(sealed, expected) << size;
            Bytes opened(size);
            EXPECT_TRUE(cipher->open(nonce, {}, expected, opened)) << size;
        }
    }
}

// A cipher object's key lives in the object alone: neither its own copy nor the library's cipher
// contexts keyed with it outlive it. The key is only ever held by this test in masked form.
TEST(ChaCha20Poly1305, CipherObjectLeavesNoKeyBehind) {
    constexpr std::uint8_t mask = 0xA5;
    const Bytes masked = unhex("3f1e8a2bc4d96e07a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60798");
    const ByteArray<12> nonce{};
    const Bytes plain(4096, 0x61);
    Bytes sealed(plain.size() + aead_tag_size), opened(plain.size());
    {
        Secret<32> key;
        for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = masked[i] ^ mask;
        ChaCha20Poly1305 aead(key);
        aead.seal(nonce, {}, plain, sealed);
        ASSERT_TRUE(aead.open(nonce, {}, sealed, opened));
        EXPECT_TRUE(testing::memory_holds_masked(masked, mask));  // the scan finds a live key
    }
    EXPECT_FALSE(testing::memory_holds_masked(masked, mask));
}

// The one-call forms key library contexts of their own (and HMAC keeps its key schedule in one);
// none of them keeps the key once it has returned, also when an open fails.
TEST(ChaCha20Poly1305, OneCallFormsLeaveNoKeyBehind) {
    constexpr std::uint8_t mask = 0x3C;
    const Bytes masked = unhex("9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9");
    const ByteArray<12> nonce{};
    const ByteArray<24> long_nonce{};
    const Bytes plain(1500, 0x61);
    Bytes sealed(plain.size() + aead_tag_size), opened(plain.size());
    {
        // On the heap, where the scan looks (it skips this thread's stack).
        const auto owned = std::make_unique<Secret<32>>();
        Secret<32>& key = *owned;
        for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = masked[i] ^ mask;
        xchacha20poly1305_seal(key, long_nonce, {}, plain, sealed);
        ASSERT_TRUE(xchacha20poly1305_open(key, long_nonce, {}, sealed, opened));
        Bytes derived(64);
        ASSERT_TRUE(hkdf_sha256(key.view(), key.view(), {}, derived));  // HMAC keyed with it
        // Last, so that no later call could overwrite what these leave behind.
        chacha20poly1305_seal(key, nonce, {}, plain, sealed);
        ASSERT_TRUE(chacha20poly1305_open(key, nonce, {}, sealed, opened));
        sealed[0] ^= 1;
        EXPECT_FALSE(chacha20poly1305_open(key, nonce, {}, sealed, opened));
        EXPECT_FALSE(chacha20poly1305_open(key, nonce, {}, sealed,
                                           MutableByteView(sealed.data(), plain.size())));
        EXPECT_TRUE(testing::memory_holds_masked(masked, mask));  // the scan finds a live key
    }
    EXPECT_FALSE(testing::memory_holds_masked(masked, mask));
}

TEST(XChaCha20Poly1305, DraftVector) {
    const auto nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const std::string expected =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
        "2f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369"
        "488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    Bytes sealed(sunscreen.size() + aead_tag_size);
    xchacha20poly1305_seal(aead_key(), nonce, aead_associated, as_bytes(sunscreen), sealed);
    EXPECT_EQ(hex(sealed), expected);

    Bytes opened(sunscreen.size());
    ASSERT_TRUE(xchacha20poly1305_open(aead_key(), nonce, aead_associated, sealed, opened));
    EXPECT_EQ(as_text(opened), sunscreen);
}

}  // namespace
}  // namespace lumenvale::base::crypto
