#include "platform/src/file_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lumenvale::platform {

namespace {

constexpr const char* access_acl_attribute = "system.posix_acl_access";
constexpr const char* default_acl_attribute = "system.posix_acl_default";

std::expected<void, OsError> remove_acl(int fd, const char* attribute) {
    if (::fremovexattr(fd, attribute) == 0) return {};
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    return std::unexpected(last_os_error());
}

}  // namespace

std::expected<bool, OsError> create_folder(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return true;
    if (errno == EEXIST) return false;
    return std::unexpected(last_os_error());
}

std::expected<UniqueFd, OsError> open_object_no_follow(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(last_os_error());
    return fd;
}

std::expected<ObjectInfo, OsError> object_info(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(last_os_error());
    ObjectKind kind = S_ISDIR(info.st_mode)   ? ObjectKind::folder
                      : S_ISREG(info.st_mode) ? ObjectKind::file
                      : S_ISLNK(info.st_mode) ? ObjectKind::link
                                              : ObjectKind::other;
    ObjectInfo result{kind, info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777),
                      static_cast<std::uint64_t>(info.st_nlink)};
    if (kind == ObjectKind::folder || kind == ObjectKind::file) {
        // A descriptor that only names its object cannot read attributes itself; its entry in
        // /proc leads to the same object.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        result.extended_access = ::getxattr(self.c_str(), access_acl_attribute, nullptr, 0) >= 0;
    }
    return result;
}

std::expected<UniqueFd, OsError> reopen_for_access(int fd, ObjectKind kind) {
    if (kind != ObjectKind::folder && kind != ObjectKind::file)
        return std::unexpected(OsError{ELOOP});
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if (kind == ObjectKind::folder) flags |= O_DIRECTORY;
    // The descriptor's own entry in /proc names the very object it was opened on, whatever
    // happened to the path since.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd opened(::open(self.c_str(), flags));
    if (!opened) return std::unexpected(last_os_error());
    return opened;
}

bool writable_beyond(const ObjectInfo& info, gid_t trusted_group) {
    if ((info.mode & S_IWOTH) != 0) return true;
    // With extended access entries the group bits are their mask: some entry may write.
    if ((info.mode & S_IWGRP) == 0) return false;
    return info.group != trusted_group || info.extended_access;
}

std::expected<UniqueFd, OsError> reopen_file(int fd, FileAccess access) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(OsError{S_ISDIR(info.st_mode) ? EISDIR : EINVAL});
    const int flags = (access == FileAccess::read ? O_RDONLY : O_WRONLY | O_APPEND) | O_CLOEXEC |
                      O_NOCTTY | O_NONBLOCK;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd opened(::open(self.c_str(), flags));
    if (!opened) return std::unexpected(last_os_error());
    return opened;
}

std::expected<void, OsError> write_admin_only_security(int fd, ObjectKind kind,
                                                       const AdminOnlyDescriptor& descriptor,
                                                       bool set_owner) {
    if (set_owner && ::fchown(fd, descriptor.owner, static_cast<gid_t>(-1)) != 0)
        return std::unexpected(last_os_error());
    mode_t mode = kind == ObjectKind::folder ? descriptor.folder_mode : descriptor.file_mode;
    if (::fchmod(fd, mode) != 0) return std::unexpected(last_os_error());
    if (auto removed = remove_acl(fd, access_acl_attribute); !removed) return removed;
    if (kind == ObjectKind::folder) return remove_acl(fd, default_acl_attribute);
    return {};
}

std::expected<UniqueFd, OsError> create_new_file(const std::filesystem::path& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(last_os_error());
    return fd;
}

std::expected<void, OsError> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
}

}  // namespace lumenvale::platform
