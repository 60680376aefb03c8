// Helpers for the handshake and record tests: hex, a random source that hands out chosen
// bytes, and fixed identities.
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

inline Identity client_identity() {
    return identity_from_secret(secret_from_hex<32>(client_seed_hex), "Ana's iPhone");
}
inline Identity server_identity() {
    return identity_from_secret(secret_from_hex<32>(server_seed_hex), "DESKTOP-7Q");
}

}  // namespace lumenvale::proto::testing
