// What the join command decides before and after it talks to the Mac: whether a computer name
// may be used, the name without invisible characters, this computer's name, the LAN endpoint it
// offers the Mac, and the check of the Mac's answer.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/socket_address.h"
#include "lumenvale-proto/src/message_records.h"

namespace lumenvale::net {

inline constexpr std::size_t computer_name_limit_bytes = 256;
inline constexpr std::string_view default_computer_name = "Computer";

inline constexpr std::string_view bad_computer_name_text =
    "the name must be 1\u2013256 characters, without control or invisible formatting characters "
    "(use --name)";
inline constexpr std::string_view mac_bad_key_text = "the Mac sent an invalid network key";
inline constexpr std::string_view mac_same_address_text =
    "the Mac has the same network address as this computer; make a new key here (delete the key "
    "file) and try again";
inline constexpr std::string_view mac_bad_name_text = "the Mac sent an invalid name";

// True for the control and invisible formatting characters (Unicode categories Cc and Cf).
bool is_invisible_char(char32_t code_point);
// 1 to 256 bytes of valid UTF-8 without a control or invisible formatting character.
bool is_valid_computer_name(std::string_view name);
// The text without control and invisible formatting characters (ill-formed bytes become U+FFFD).
std::string strip_invisible_chars(std::string_view text);

// This computer's name: `--name` as given; else the system's computer name up to its first "."
// and trimmed; "Computer" when that is missing, not valid text or empty.
std::string choose_computer_name(const std::optional<std::string>& option,
                                 const std::optional<std::string>& system_name);

// The LAN endpoint this computer offers: of `addresses` (the interface addresses in the system's
// order), the private IPv4 ones outside the overlay, the first that shares its first three
// octets with the invite's address, else the first; ":" and the port. None without one.
std::optional<std::string> choose_lan_endpoint(const std::vector<Ipv4Address>& addresses,
                                               const std::optional<std::string>& invite_address,
                                               std::uint16_t port);

struct MacIdentity {
    std::string name;
    base::ByteArray<32> public_key{};
    std::optional<std::string> endpoint;
};

// The Mac's `meshIdentity` checked against this computer's public key. An endpoint that is not a
// private IPv4 address with a port above 1023 is dropped without a message.
std::expected<MacIdentity, std::string> check_mac_reply(const proto::MeshPeer& peer,
                                                        const base::ByteArray<32>& own_public_key);

}  // namespace lumenvale::net
