// Reading a person's own files and folders, and writing new files, for sending them to a phone:
// folder listings that never follow links, files opened for reading with their size and time
// taken from the open descriptor, and new files created exclusively.
//
// Also the private folder where temporary archives live: a folder of this account's alone
// (mode 0700) inside its temporary folder, never a link.
//
// Blocking calls; each object belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "platform/src/os_error.h"

namespace lumenvale::platform {

enum class EntryKind { file, folder, link, other };

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::other;
    uid_t owner = 0;
    std::int64_t modified_seconds = 0;  // since 1970-01-01 UTC
};

struct ItemInfo {
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
};

// The entries of a folder, links reported as links.
std::expected<std::vector<FolderEntry>, OsError> list_folder(const std::filesystem::path& folder);

// What is at `path`; `follow` follows a link there.
std::expected<ItemInfo, OsError> item_info(const std::filesystem::path& path, bool follow);

// A file opened for reading. Opening never waits (a pipe or a device is refused with EINVAL).
class ReadFile {
  public:
    // `follow` lets the last component be a link; otherwise a link is refused (ELOOP).
    static std::expected<ReadFile, OsError> open(const std::filesystem::path& path, bool follow);

    // The file's kind, size and time from the open descriptor.
    std::expected<ItemInfo, OsError> info() const;
    // Reads at most `buffer.size()` bytes at the current position; 0 at the end.
    std::expected<std::size_t, OsError> read(std::span<std::uint8_t> buffer);
    std::expected<void, OsError> seek(std::uint64_t position);

  private:
    explicit ReadFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// A new file for writing, created exclusively (mode 0600, a link at the path refused).
class WriteFile {
  public:
    static std::expected<WriteFile, OsError> create(const std::filesystem::path& path);

    std::expected<void, OsError> write(base::ByteView bytes);
    // Writes at `position` without moving the end of the writing.
    std::expected<void, OsError> write_at(std::uint64_t position, base::ByteView bytes);

  private:
    explicit WriteFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// The account's temporary folder: TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path user_temporary_folder();

// `folder` made (mode 0700) or checked: a folder, not a link, owned by this account, with no
// access for anyone else. The text says what is wrong.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

}  // namespace lumenvale::platform
