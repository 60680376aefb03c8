// Transfer ids and file chunks: how files between a phone and this PC are named and carried.
//
// A transfer is named by 16 bytes. In messages the id is text: hexadecimal digits, two per byte,
// with dashes allowed anywhere and ignored, so "0a1b..." and "0A1B...-..." name the same
// transfer. Ids this PC makes are upper-case in groups of 8-4-4-4-12 with the version 4 and
// variant bits of a UUID set.
//
// File bytes travel as chunks (the payload of a sealed record of inner kind 2), the same in
// both directions:
//   0   16   transfer id
//   16   8   position of the first data byte in the file, big-endian
//   24  1..65536  data
//
// Pure functions and plain values, except `new_transfer_id`, which reads the system time and a
// process-wide counter; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"

namespace lumenvale::host {

using TransferId = base::ByteArray<16>;

inline constexpr std::size_t chunk_header_bytes = 24;
inline constexpr std::size_t chunk_data_limit_bytes = 65536;
inline constexpr std::size_t chunk_min_bytes = chunk_header_bytes + 1;
inline constexpr std::size_t chunk_max_bytes = chunk_header_bytes + chunk_data_limit_bytes;

// The 16 bytes an id text names: dashes dropped wherever they stand, then exactly 32
// hexadecimal digits of either case. Anything else names nothing.
std::optional<TransferId> parse_hex_id(std::string_view text);

// The id's text as this PC writes it: upper-case digits in groups of 8-4-4-4-12.
std::string transfer_id_text(const TransferId& id);

// A fresh id: the first 16 bytes of the SHA-256 of the time (in 100-nanosecond units), the
// process id and a process-wide counter, with the version 4 and variant bits set.
TransferId new_transfer_id(base::UtcTime now);

// A chunk as it was read; `data` points into the payload it was read from.
struct FileChunkView {
    TransferId id{};
    std::uint64_t position = 0;
    base::ByteView data;
};

// Reads a chunk payload: 25 to 65560 bytes, else nothing.
std::optional<FileChunkView> read_file_chunk(base::ByteView payload);

// Writes a chunk payload (the caller keeps `data` within 1 to 65536 bytes).
base::Bytes build_file_chunk(const TransferId& id, std::uint64_t position, base::ByteView data);

}  // namespace lumenvale::host
