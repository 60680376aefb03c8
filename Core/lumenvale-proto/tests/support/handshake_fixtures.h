// Helpers for the handshake and record tests: hex, fixed identities, and the two ways in that
// only tests have: a record cipher with chosen starting numbers, and whether a handshake state
// still holds its secrets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-proto/src/handshake.h"

namespace lumenvale::proto::testing {

inline base::Bytes from_hex(std::string_view hex) {
    base::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string to_hex(base::ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

template <std::size_t N>
base::Secret<N> secret_from_hex(std::string_view hex) {
    const base::Bytes bytes = from_hex(hex);
    if (bytes.size() != N) std::abort();
    return base::Secret<N>(std::span<const std::uint8_t, N>(bytes.data(), N));
}

// Ed25519 seeds of RFC 8032 tests 1 and 2.
inline constexpr std::string_view client_seed_hex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view server_seed_hex =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// Ed25519 public keys of RFC 8032 tests 1 and 2.
inline constexpr std::string_view client_public_hex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view server_public_hex =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

inline Identity client_identity() {
    return identity_from_secret(secret_from_hex<32>(client_seed_hex), "Ana's iPhone");
}
inline Identity server_identity() {
    return identity_from_secret(secret_from_hex<32>(server_seed_hex), "DESKTOP-7Q");
}

struct RecordCipherAccess {
    // A cipher whose numbers start where the test needs them (near the end of the number space).
    static RecordCipher with_numbers(base::Secret<32> send_key, base::Secret<32> receive_key,
                                     std::uint64_t send_number, std::uint64_t receive_number) {
        RecordCipher cipher(std::move(send_key), std::move(receive_key));
        cipher.send_number_ = send_number;
        cipher.receive_number_ = receive_number;
        return cipher;
    }
};

struct HandshakeAccess {
    template <class State>
    static bool holds_secrets(const State& state) {
        const base::ByteArray<32> zero{};
        return state.identity_.key_.has_secret() ||
               !base::equal_constant_time(state.ephemeral_secret_.view(), zero);
    }
};

template <class State>
bool holds_secrets(const State& state) {
    return HandshakeAccess::holds_secrets(state);
}

}  // namespace lumenvale::proto::testing
