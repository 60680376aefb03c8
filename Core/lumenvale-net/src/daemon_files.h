// What the daemon needs of the file system, declared here and filled by the platform layer
// (platform/src/daemon_files.h gives the machine's own): looking at a file, reading it within a
// bound, reading a file of the admin-only service folder (never through a link, owner checked,
// protection put back), creating a new protected file, writing a temporary file without
// following links, replacing a file by renaming another over it, a second name for a file, and
// the lock file that serialises the commands that edit peers.json.
//
// Errors keep the system's code (shown as "<message> (os error N)") or a fixed text, with the
// kinds the callers act on. Any thread may use a `DaemonFiles`; the paths are the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lumenvale-base/src/clock.h"

namespace lumenvale::net {

struct FileError {
    enum class Kind { not_found, already_exists, access_denied, busy, other };

    Kind kind = Kind::other;
    std::error_code code;  // the system's own, when the system gave the error
    std::string message;   // a fixed text otherwise

    static FileError system(std::error_code code) {
        Kind kind = Kind::other;
        if (code == std::errc::no_such_file_or_directory) {
            kind = Kind::not_found;
        } else if (code == std::errc::file_exists) {
            kind = Kind::already_exists;
        } else if (code == std::errc::permission_denied ||
                   code == std::errc::operation_not_permitted) {
            kind = Kind::access_denied;
        } else if (code == std::errc::resource_unavailable_try_again ||
                   code == std::errc::device_or_resource_busy) {
            kind = Kind::busy;
        }
        return {kind, code, {}};
    }
    static FileError fixed(Kind kind, std::string message) {
        return {kind, {}, std::move(message)};
    }

    bool is_not_found() const { return kind == Kind::not_found; }
    // "<system message> (os error N)", or the fixed text.
    std::string text() const {
        if (!code) return message;
        return code.message() + " (os error " + std::to_string(code.value()) + ")";
    }
};

struct FileInfo {
    std::uint64_t size = 0;
    base::UtcTime modified{};  // the last write
    bool read_only = false;    // nobody may write to it
};

// Held while a command changes peers.json; dropping it releases the lock.
class FileLock {
  public:
    virtual ~FileLock() = default;
};

class DaemonFiles {
  public:
    virtual ~DaemonFiles() = default;

    // The file's size, last write and whether it is read-only (through links).
    virtual std::expected<FileInfo, FileError> look(const std::filesystem::path& path) = 0;
    // The whole content, or its first `limit` + 1 bytes when it is longer (so the caller sees
    // that it is). Opens without blocking on a pipe.
    virtual std::expected<std::string, FileError> read(const std::filesystem::path& path,
                                                       std::size_t limit) = 0;
    // The same for a file of the service folder: a link, a folder or anything but a plain file
    // gives "unsafe key file", a foreign owner "not owned by SYSTEM or Administrators"; an
    // accepted file gets the admin-only protection again.
    virtual std::expected<std::string, FileError> read_protected(const std::filesystem::path& path,
                                                                 std::size_t limit) = 0;
    // Creates a new admin-only file (failing with `already_exists` when anything is there),
    // writes `content` and flushes it to the disk; a file that could not be completed is
    // removed again.
    virtual std::expected<void, FileError> create_protected(const std::filesystem::path& path,
                                                            std::string_view content) = 0;
    // Writes a temporary file: removes what stands at `path` without following it, creates the
    // file exclusively without following links, writes `content`, flushes it to the disk and,
    // when `like` names an existing file, gives it that file's mode and owner; when `like` names
    // a file that does not exist yet, the new file is readable by everyone (0644), else it is
    // the owner's alone (0600). On failure nothing is left at `path`.
    virtual std::expected<void, FileError> write_temporary(
        const std::filesystem::path& path, std::string_view content,
        const std::optional<std::filesystem::path>& like = std::nullopt) = 0;
    // Renames `from` over `to`, replacing it.
    virtual std::expected<void, FileError> replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) = 0;
    // Moves `from` to `to` unless something stands there (`already_exists`), in one step: the
    // file never has two names, which a reader would refuse.
    virtual std::expected<void, FileError> move_new(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) = 0;
    // Removes the name (not what a link points to); a failure is ignored.
    virtual void remove(const std::filesystem::path& path) = 0;
    // Takes the exclusive lock of the lock file at `path`, creating the file (empty, never
    // truncated, never followed through a link) when it is missing; `busy` while another
    // process or handle holds it.
    virtual std::expected<std::unique_ptr<FileLock>, FileError> try_lock(
        const std::filesystem::path& path) = 0;
};

}  // namespace lumenvale::net
