// The device book: the phones this PC trusts without asking, in memory and in trusted.json.
//
// Entries keep the order of pairing; pairing a device again moves it to the end. Every change is
// saved at once by writing a temporary file and renaming it onto trusted.json, so a reader sees
// the old or the new book, never a mix. A book without a path lives in memory only.
//
// Only a trusted.json the service itself wrote is read: one that belongs to another account, is
// a link, a pipe or a second name of a file elsewhere opens as an empty book (and is named in the
// log), so nobody else can make the host trust a phone. A book is at most 1 MiB: a larger file
// is refused unread, and a change that would make the book larger is not saved.
//
// The book has no lock of its own: its owner keeps it behind one mutex and calls every function
// here under that mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/src/common/log_sink.h"
#include "host/src/store/file_ops.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

inline constexpr std::string_view trusted_file_name = "trusted.json";
// The largest trusted.json that is read or written.
inline constexpr std::size_t trusted_file_limit_bytes = 1'048'576;

struct TrustedDevice {
    std::string public_key;  // 64 lower-case hexadecimal digits as this program writes it
    std::string name;
    std::uint64_t paired_at = 0;  // whole seconds since 1970 UTC

    friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
    friend void PrintTo(const TrustedDevice& d, std::ostream* out) {
        *out << '{' << d.public_key << ", " << d.name << ", " << d.paired_at << '}';
    }
};

struct DeviceBook {
    std::vector<TrustedDevice> entries;
    std::optional<std::filesystem::path> path;
};

// The error of opening or saving a book, as one text: the system's error or the JSON reader's.
struct DeviceBookError {
    std::string text;
};

// No path: an empty book in memory. A path: the book read from that file; a missing file (or
// folder) gives an empty book that is created at the first save, and so does a file that is not
// the service's own (owned by none of `owners`, a link, a pipe, a file with a second name),
// which is reported to `log`. A folder of the owners at the path, a file larger than
// `trusted_file_limit_bytes` and a file that does not parse are errors.
std::expected<DeviceBook, DeviceBookError> open_device_book(
    const std::optional<std::filesystem::path>& path, const platform::Accounts& owners = {},
    const LogSink& log = {});

// Reads the content of trusted.json: an array of entries, each an object with "public_key",
// "name" and "paired_at" in any order (other keys skipped) or an array of those three values.
std::expected<std::vector<TrustedDevice>, DeviceBookError> parse_trusted_devices(
    std::string_view text);

// The bytes of trusted.json for these entries: pretty-printed, keys in the order public_key,
// name, paired_at, no line feed after the closing bracket.
std::string write_trusted_devices(const std::vector<TrustedDevice>& entries);

// Adds the device at the end (replacing every entry of the same key) and saves. On a failed save
// the change stays in memory and the file keeps its previous content.
std::expected<void, DeviceBookError> remember_device(
    DeviceBook& book, const base::ByteArray<32>& public_key, std::string_view name,
    const base::Clock& clock = base::system_clock(), FileOps& ops = system_file_ops());

// Removes every entry with the hexadecimal form of `key` (any length) and saves, also when
// nothing matched.
std::expected<void, DeviceBookError> remove_trusted_device(
    DeviceBook& book, base::ByteView key, const base::Clock& clock = base::system_clock(),
    FileOps& ops = system_file_ops());

bool is_device_trusted(const DeviceBook& book, const base::ByteArray<32>& public_key);

// Writes the book to its path through a temporary file "trusted.new-<pid>-<nanoseconds>" in the
// same folder; a book without a path succeeds without writing.
std::expected<void, DeviceBookError> save_device_book(
    const DeviceBook& book, const base::Clock& clock = base::system_clock(),
    FileOps& ops = system_file_ops());

// The temporary file's path for a save at `now`: the extension of `path` replaced by
// "new-<pid>-<sub-second nanoseconds, a multiple of 100>".
std::filesystem::path device_book_temporary_path(const std::filesystem::path& path,
                                                 base::UtcTime now);

}  // namespace lumenvale::host
