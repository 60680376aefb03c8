// File operations of the host's data folder.
//
// `FileOps` holds the few operations whose failures the host's writers must survive, behind one
// interface so tests can make a single step fail: writing a whole buffer, flushing it to the
// disk, and the replacing rename that puts a finished file in place.
//
// `read_data_file` is how every file of the data folder is read: it trusts a file only when the
// service itself could have written it (a plain file with one name, owned by LocalSystem or an
// administrator), never follows a link or waits on a pipe, and reads no more than the largest
// valid file of its kind. `create_fresh_file` makes the file a save is written to: a new
// file of its own, whatever was left or put at its name.
//
// Everything here is stateless and may be used from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/src/admin_only.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

class FileOps {
  public:
    virtual ~FileOps() = default;
    // Writes all of `bytes` to the open descriptor.
    virtual std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);
    // Flushes the open descriptor's data to the disk.
    virtual std::expected<void, std::error_code> flush_to_disk(int fd);
    // Renames `from` onto `to`, replacing a file at `to`.
    virtual std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);
};

FileOps& system_file_ops();

// The system's message text for an error, then " (os error N)".
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int errno_value);

// Why a file of the data folder was not read.
struct DataFileError {
    enum class Kind {
        missing,    // nothing at the path (or a folder on the way is missing)
        refused,    // not the service's own file: `refusal` says why
        too_large,  // larger than a valid file of its kind
        system,     // the system's error
    };
    Kind kind = Kind::system;
    std::error_code code;  // for `system` (and `missing`)
    std::optional<platform::FileRefusal> refusal = std::nullopt;
    std::size_t limit_bytes = 0;  // for `too_large`

    // "it is a link", "it is larger than <limit> bytes", the system's error text...
    std::string text() const;
};

// The content of a file of the data folder, read no further than `limit_bytes`.
std::expected<std::string, DataFileError> read_data_file(const std::filesystem::path& path,
                                                         const platform::Accounts& owners,
                                                         std::size_t limit_bytes);

// The log line for a data file that is left unused: "<path> is ignored: <why>".
std::string ignored_file_line(const std::filesystem::path& path, const DataFileError& error);

// At most `limit_bytes` + 1 bytes from the descriptor (one more than allowed shows that the
// file is too large), or the error of the read.
std::expected<std::string, std::error_code> read_at_most(int fd, std::size_t limit_bytes);

// Removes whatever is at `path` (a file left by an earlier save, or a link, a pipe or a second
// name put there) without following it, and creates a new file there for writing, failing when
// anything is at the path again.
std::expected<platform::UniqueFd, std::error_code> create_fresh_file(
    const std::filesystem::path& path);

}  // namespace lumenvale::host
