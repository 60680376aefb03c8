// Folders as ZIP archives, so that a folder can go to a phone like one file.
//
// `zip_folder` walks a folder depth first (each folder's own entry, its files in byte order of
// their names, then its sub-folders the same way), skipping links, sockets, pipes and devices,
// and writes every file uncompressed with its CRC-32, then the central directory. It switches to
// ZIP64 records only where a size, an offset or the number of entries needs them. Names are
// UTF-8 with "/" between components, below a top folder named after the folder ("Folder" when
// the path names none, such as "/" or ".."), so the archive unpacks into one folder and nowhere
// else. Times are UTC, raised to 1980-01-01 for the DOS fields.
//
// The archive is written in one pass: each local header goes out with a zero CRC-32 and is
// patched in place once its file has been read, so no file is read twice and memory stays at one
// 256 KiB buffer and an 8 KiB writer. A progress callback sees (bytes done, bytes total) at the
// start of each folder, as (0, 0), and after each piece of data, and can cancel the work.
//
// One call runs on its caller's thread and owns everything it opens.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::host {

// Answers whether to go on.
using ZipProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

struct ZipError {
    int code = 0;  // the system's error; EINTR with "cancelled" when the callback said stop
    std::string text;
    bool cancelled() const { return code == EINTR && text == "cancelled"; }
};

// Writes the archive of `folder` to `archive`, which is created (never replacing anything, and
// never through a link). On error the archive is left as far as it got for the caller to delete.
std::expected<void, ZipError> zip_folder(const std::filesystem::path& folder,
                                         const std::filesystem::path& archive,
                                         const ZipProgress& progress);

// The name of the archive's top folder for `folder`.
std::string zip_top_name(const std::filesystem::path& folder);

// The DOS time and date of a UTC time in seconds since 1970 (times before 1980 count as
// 1980-01-01 00:00:00).
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    friend bool operator==(const DosTime&, const DosTime&) = default;
};
DosTime dos_time_of(std::int64_t unix_seconds);
// The seconds as the extended-timestamp field holds them: 0 before 1970, at most 2^32 - 1.
std::uint32_t zip_unix_time(std::int64_t unix_seconds);

// One local file header.
struct LocalHeader {
    std::string name;
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;
    DosTime dos;
    std::uint32_t unix_time = 0;
    bool zip64 = false;
};
base::Bytes write_local_header(const LocalHeader& header);

}  // namespace lumenvale::host
