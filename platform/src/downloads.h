// The Downloads folder of the signed-in person and the file operations that saving a received
// file into it needs.
//
// The folder is the account's XDG download folder: XDG_DOWNLOAD_DIR from its user-dirs.dirs
// ("$HOME/..." or an absolute path), else the Downloads folder of its profile. It is created when
// missing. A `DownloadsDirectory` holds the folder open as a directory descriptor, and every
// operation names a file relative to it, so a folder renamed or replaced after opening never
// redirects a write. New files are created exclusively, without following a link, with mode
// 0600; a file is kept by renaming it without ever replacing what exists at the new name.
//
// The zone mark (where a file came from) is the extended attribute "user.Zone.Identifier".
// A temporary file is hidden by its name, which starts with a dot.
//
// Blocking calls on plain values; a `DownloadsDirectory` may be used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "platform/src/local_files.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

inline constexpr std::string_view zone_mark_attribute = "user.Zone.Identifier";
// The user-dirs file is read only up to this size.
inline constexpr std::size_t user_dirs_file_limit_bytes = 65536;

// The download folder a user-dirs.dirs text names, with "$HOME" standing for `home`; none when
// the text names none (or names the home folder itself).
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

// The Downloads folder of the account running this process, created when missing.
std::expected<std::filesystem::path, OsError> find_downloads_folder(const PlatformRoots& roots);

// The local application data folder of the account running this process (where per-user
// program data lives): $XDG_DATA_HOME, else <home>/.local/share; in a sandbox the profile's
// stand-in. None when the account has no profile.
std::optional<std::filesystem::path> find_local_app_data(const PlatformRoots& roots);

// Why a Downloads folder was not opened: the system's error, or a folder that is not this
// account's own.
struct DownloadsOpenError {
    std::optional<OsError> os;
    std::string_view refusal;  // when `os` is none

    std::string text() const { return os ? os->text() : std::string(refusal); }
};

inline constexpr std::string_view downloads_foreign_owner_text =
    "the folder belongs to another account";
inline constexpr std::string_view downloads_shared_text = "other accounts can write to the folder";

class DownloadsDirectory {
  public:
    // Opens the folder (which must be a folder; a link to one is followed) as a directory
    // descriptor. The folder itself must belong to the account running this process or to the
    // superuser, and no other account may write to it: no write right for others, nor for its
    // group unless that is the account's own private group. A folder another account controls
    // could have names swapped under the saved files, or be read.
    static std::expected<DownloadsDirectory, DownloadsOpenError> open(
        const std::filesystem::path& folder);

    const std::filesystem::path& path() const { return path_; }

    // A new file `name` for writing, mode 0600; fails (EEXIST) when anything is there, a link
    // included.
    std::expected<UniqueFd, OsError> create_new_file(std::string_view name) const;
    // Renames `from` to `to` within the folder; EEXIST when something is at `to`, which is never
    // replaced.
    std::expected<void, OsError> rename_no_replace(std::string_view from,
                                                   std::string_view to) const;
    std::expected<void, OsError> remove_file(std::string_view name) const;
    // Makes the folder's entry changes (a rename) durable.
    std::expected<void, OsError> flush() const;
    // The entries of the folder (links are not followed).
    std::expected<std::vector<FolderEntry>, OsError> list() const;

  private:
    DownloadsDirectory(UniqueFd fd, std::filesystem::path path)
        : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::filesystem::path path_;
};

// Writes all of `bytes` to the descriptor.
std::expected<void, OsError> write_all(int fd, base::ByteView bytes);
// Makes the descriptor's data durable.
std::expected<void, OsError> flush_file(int fd);
// A second descriptor of the same open file (closed on exec).
std::expected<UniqueFd, OsError> duplicate_file(int fd);
// Starts writing the data in [offset, offset + length) to the disk without waiting for it, so
// that a later `flush_file` finds most of it written already. Best effort: a failure changes
// nothing that `flush_file` does not make good.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Sets the zone mark of an open file.
std::expected<void, OsError> set_zone_mark(int fd, std::string_view content);
// The zone mark of a file (none when it has none).
std::expected<std::optional<std::string>, OsError> read_zone_mark(
    const std::filesystem::path& path);

}  // namespace lumenvale::platform
