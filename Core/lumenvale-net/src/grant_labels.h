// Fixed texts and limits of grant and removal tokens, in one place.
//
// The signing contexts are prefixed to a token's body before it is signed or verified, so a
// signature made for one kind of token never verifies as the other kind. Every device of the
// system must use exactly these bytes: changing them makes every existing token fail its
// signature check.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumenvale::net {

// 18 printable characters and a zero byte.
inline constexpr std::string_view grant_signing_context{"lumenvale grant v1\0", 19};
// 20 printable characters and a zero byte.
inline constexpr std::string_view removal_signing_context{"lumenvale removal v1\0", 21};
static_assert(grant_signing_context.size() == 19 && grant_signing_context.back() == '\0');
static_assert(removal_signing_context.size() == 21 && removal_signing_context.back() == '\0');

// The first part of a token names its kind.
inline constexpr std::string_view grant_token_tag = "lvg1";
inline constexpr std::string_view removal_token_tag = "lvr1";
inline constexpr char token_separator = '.';

// The only body format version this system reads and writes.
inline constexpr unsigned grant_body_version = 1;

// Longest token text issued or read.
inline constexpr std::size_t max_token_bytes = 8192;
// Grant body limits.
inline constexpr std::size_t max_subject_name_bytes = 256;
inline constexpr std::size_t max_grant_targets = 64;
inline constexpr std::size_t max_grant_ports = 32;
// Grants carried for other devices; the oldest are dropped beyond this.
inline constexpr std::size_t max_carried_tokens = 256;

}  // namespace lumenvale::net
