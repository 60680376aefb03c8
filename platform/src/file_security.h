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
};

// Creates `path` with `mode`; false when something already exists there.
std::expected<bool, OsError> create_folder(const std::filesystem::path& path, mode_t mode);

// Opens the object at `path` itself: a link is opened as the link. The descriptor only names
// the object; `reopen_for_access` gives one that can be read and protected.
std::expected<UniqueFd, OsError> open_object_no_follow(const std::filesystem::path& path);

std::expected<ObjectInfo, OsError> object_info(int fd);

// A readable descriptor of the folder or file that `fd` names (never a link).
std::expected<UniqueFd, OsError> reopen_for_access(int fd, ObjectKind kind);

// Writes the descriptor's mode (by kind) and, when `set_owner`, its owner; removes extended
// access entries (POSIX ACLs), so the mode alone decides who may use the object.
std::expected<void, OsError> write_admin_only_security(int fd, ObjectKind kind,
                                                       const AdminOnlyDescriptor& descriptor,
                                                       bool set_owner);

// Creates a new file for writing, failing when anything exists at `path` (a link included).
std::expected<UniqueFd, OsError> create_new_file(const std::filesystem::path& path, mode_t mode);

std::expected<void, OsError> remove_file(const std::filesystem::path& path);

}  // namespace lumenvale::platform
