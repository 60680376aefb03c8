// Reading the host's small JSON records (pipe requests and answers, trusted.json) from text with
// the strict pull reader: typed fields with the system's error texts and the position where
// reading stopped, duplicate fields refused, members in any order.
//
// Functions here are pure; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lumenvale-base/src/json_error.h"
#include "lumenvale-base/src/json_reader.h"

namespace lumenvale::host::records {

namespace json = base::json;

template <typename T>
using Read = std::expected<T, json::DecodeError>;

// An error at the reader's current position.
json::DecodeError here(const json::Reader& reader, json::DecodeError error);

// A syntax error of the reader as a decode error.
json::DecodeError syntax(const json::ParseError& error);

// What the token just taken is, for an "invalid type" text.
json::Unexpected unexpected_token(const json::Reader& reader, json::Token token);

// The next token, with a syntax error turned into a decode error.
Read<json::Token> next(json::Reader& reader);

// The next value as the given type; `expected` words the "expected ..." part.
Read<std::string> read_string(json::Reader& reader);
Read<bool> read_bool(json::Reader& reader);
Read<std::uint64_t> read_u64(json::Reader& reader);

// Skips the next value.
Read<void> skip(json::Reader& reader);

// After the outermost value: only white space may follow.
Read<void> read_end(json::Reader& reader);

}  // namespace lumenvale::host::records

namespace lumenvale::host::records {

// The next value kept whole when it is a scalar; an array or object is skipped and comes back
// empty (enough to say what it was).
Read<json::Value> read_shallow(json::Reader& reader);

}  // namespace lumenvale::host::records
