// The invite a Mac makes so that a PC can join its private network: "lumenvale-computer:1:"
// followed by the padded standard base64 of the UTF-8 JSON of one `ComputerInvite`.
//
// `read_invite_text` gets the text from the join command's argument or from one line of
// standard input (prompting only at a terminal) and trims white space at both ends;
// `parse_invite` checks its form, decodes it and accepts it only while it expires within 601 s
// of the given time. Every refusal of the form has one message, so nothing says which part was
// wrong.
//
// Pure apart from the input the caller hands in; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::net {

inline constexpr std::string_view invite_prefix = "lumenvale-computer:1:";
// The whole cleaned text is at most this long.
inline constexpr std::size_t invite_text_limit_bytes = 4095;
// An invite is accepted only when it expires at most this far ahead of the PC's clock.
inline constexpr double invite_lifetime_limit_seconds = 601;
// Seconds from 1970-01-01 to 2001-01-01, the invite's epoch.
inline constexpr double invite_epoch_offset_seconds = 978307200;
// The most one line of standard input may hold; what follows is not read.
inline constexpr std::size_t invite_line_limit_bytes = 1 << 20;

inline constexpr std::string_view invite_prompt_text =
    "Paste the invite from the Mac (Add Computer \u203A Make Invite \u203A Copy Invite), then "
    "press Return:";
inline constexpr std::string_view not_an_invite_text =
    "this isn't a Lumenvale computer invite (it starts with lumenvale-computer:1:)";
inline constexpr std::string_view invite_expired_text =
    "this invite has expired: make a new one on the Mac (Add Computer \u203A Make Invite)";

struct ComputerInvite {
    base::ByteArray<32> host{};    // the Mac's Ed25519 handshake signing key
    base::ByteArray<32> secret{};  // proves the holder of this invite
    double expires = 0;            // seconds since 2001-01-01 00:00:00 UTC
    std::optional<std::string> address;
    std::uint16_t port = 0;
    bool away = false;

    // The moment the invite runs out, in seconds since 1970.
    double expires_unix() const { return expires + invite_epoch_offset_seconds; }
};

// Standard input as the join reads it.
struct InviteInput {
    // True when standard input is a terminal (then the prompt is written).
    std::function<bool()> is_terminal;
    // Reads one byte: the byte, none at the end of input, or the error's text.
    std::function<std::expected<std::optional<char>, std::string>()> read_byte;
    std::ostream* prompt = nullptr;  // standard error
};

// The argument when it is present and not "-", else one line of `input` (up to and including the
// first line feed, or to the end); trimmed of Unicode white space at both ends. Failure:
// "can't read the invite: {}".
std::expected<std::string, std::string> read_invite_text(const std::optional<std::string>& argument,
                                                         const InviteInput& input);

// The invite in `text` (already cleaned), checked against `now_unix` (seconds since 1970 with
// the fraction).
std::expected<ComputerInvite, std::string> parse_invite(std::string_view text, double now_unix);

}  // namespace lumenvale::net
