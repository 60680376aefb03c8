// Raw file-system operations behind the admin-only protection: opening an object without
// following a link, reading what it is and who owns it, and writing its owner and mode.
//
// On Linux the admin-only descriptor becomes an owner (LocalSystem) and a mode (0700 for
// folders, 0600 for files) with every extended access entry removed. The rules of when to use
// these operations, and the texts of their refusals, live in admin_only.
//
// Stateless; any thread may call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/src/os_error.h"

namespace lumenvale::platform {

// The admin-only protection: who owns a protected object and which mode it gets.
struct AdminOnlyDescriptor {
    uid_t owner = 0;
    mode_t folder_mode = 0700;
    mode_t file_mode = 0600;
};

enum class ObjectKind { folder, file, link, other };

struct ObjectInfo {
    ObjectKind kind = ObjectKind::other;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;               // the permission bits (07777)
    std::uint64_t link_count = 0;  // the names the object has
    bool extended_access = false;  // access entries beyond the mode (a POSIX access ACL)
};

// What a file is reopened for.
enum class FileAccess { read, append };

// True when the object's permissions let accounts write to it other than its owner and the
// members of `trusted_group`.
bool writable_beyond(const ObjectInfo& info, gid_t trusted_group);

// Creates `path` with `mode`; false when something already exists there.
std::expected<bool, OsError> create_folder(const std::filesystem::path& path, mode_t mode);

// Opens the object at `path` itself: a link is opened as the link. The descriptor only names
// the object; `reopen_for_access` gives one that can be read and protected.
std::expected<UniqueFd, OsError> open_object_no_follow(const std::filesystem::path& path);

std::expected<ObjectInfo, OsError> object_info(int fd);

// A readable descriptor of the folder or file that `fd` names (never a link).
std::expected<UniqueFd, OsError> reopen_for_access(int fd, ObjectKind kind);

// A descriptor for reading, or for appending to, the plain file that `fd` names. The open never
// waits (a pipe or a device is never reopened: only a plain file is accepted).
std::expected<UniqueFd, OsError> reopen_file(int fd, FileAccess access);

// Writes the descriptor's mode (by kind) and, when `set_owner`, its owner; removes extended
// access entries (POSIX ACLs), so the mode alone decides who may use the object.
std::expected<void, OsError> write_admin_only_security(int fd, ObjectKind kind,
                                                       const AdminOnlyDescriptor& descriptor,
                                                       bool set_owner);

// Creates a new file for writing, failing when anything exists at `path` (a link included).
std::expected<UniqueFd, OsError> create_new_file(const std::filesystem::path& path, mode_t mode);

std::expected<void, OsError> remove_file(const std::filesystem::path& path);

}  // namespace lumenvale::platform
