#include "platform/src/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/src/account_entry.h"

namespace lumenvale::platform {

namespace fs = std::filesystem;

namespace {

// The value of one "NAME=..." line: quotes removed, backslash escapes resolved.
std::optional<std::string> line_value(std::string_view line, std::string_view name) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(name)) return std::nullopt;
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '=') return std::nullopt;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '"') return std::nullopt;
    line.remove_prefix(1);
    std::string value;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') return value;
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
    }
    return std::nullopt;  // no closing quote
}

std::optional<std::string> read_small_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > user_dirs_file_limit_bytes) return std::nullopt;
    }
    return text;
}

EntryKind kind_of(mode_t mode) {
    return S_ISREG(mode)   ? EntryKind::file
           : S_ISDIR(mode) ? EntryKind::folder
           : S_ISLNK(mode) ? EntryKind::link
                           : EntryKind::other;
}

// The account's own group: its primary group, named as the account, with no other members
// listed (the group a system with a group per user gives each account).
bool is_private_group(gid_t group, uid_t uid) {
    const auto account = find_account(uid);
    if (!account || account->group != group) return false;
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct group entry {};
    struct group* found = nullptr;
    while (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || account->name != found->gr_name) return false;
    return found->gr_mem == nullptr || found->gr_mem[0] == nullptr;
}

std::string zone_attribute() {
    return std::string(zone_mark_attribute);
}

}  // namespace

std::optional<fs::path> download_dir_from_user_dirs(std::string_view text, const fs::path& home) {
    std::optional<fs::path> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto value = line_value(line, "XDG_DOWNLOAD_DIR");
        if (!value) continue;
        fs::path path;
        if (value->starts_with("$HOME")) {
            std::string_view rest = std::string_view(*value).substr(5);
            if (!rest.empty() && rest.front() != '/') continue;
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            if (rest.empty()) {
                found.reset();  // the home folder itself: the entry is switched off
                continue;
            }
            path = home / rest;
        } else if (value->starts_with('/')) {
            path = *value;
        } else {
            continue;
        }
        found = path.lexically_normal();
    }
    return found;
}

std::expected<fs::path, OsError> find_downloads_folder(const PlatformRoots& roots) {
    const auto account = find_account(::geteuid());
    if (!account) return std::unexpected(OsError{ENOENT});
    fs::path home = roots.sandbox.empty() && !account->home.empty()
                        ? fs::path(account->home)
                        : roots.user_profile(account->name);
    fs::path config = home / ".config";
    if (roots.sandbox.empty()) {
        const char* config_home = std::getenv("XDG_CONFIG_HOME");
        if (config_home != nullptr && config_home[0] == '/') config = config_home;
    }
    fs::path folder = home / "Downloads";
    if (auto text = read_small_file(config / "user-dirs.dirs")) {
        if (auto named = download_dir_from_user_dirs(*text, home)) folder = *named;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(OsError{error.value()});
    return folder;
}

std::optional<fs::path> find_local_app_data(const PlatformRoots& roots) {
    const auto account = find_account(::geteuid());
    if (!account) return std::nullopt;
    if (!roots.sandbox.empty()) return roots.local_app_data(account->name);
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/')
        return fs::path(data_home);
    if (account->home.empty()) return std::nullopt;
    return fs::path(account->home) / ".local" / "share";
}

std::expected<DownloadsDirectory, DownloadsOpenError> DownloadsDirectory::open(
    const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(DownloadsOpenError{last_os_error(), {}});
    // What is checked is the folder the descriptor holds, wherever a link led.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(DownloadsOpenError{last_os_error(), {}});
    const uid_t self = ::geteuid();
    if (info.st_uid != self && info.st_uid != 0)
        return std::unexpected(DownloadsOpenError{std::nullopt, downloads_foreign_owner_text});
    if ((info.st_mode & S_IWOTH) != 0 ||
        ((info.st_mode & S_IWGRP) != 0 && !is_private_group(info.st_gid, self)))
        return std::unexpected(DownloadsOpenError{std::nullopt, downloads_shared_text});
    return DownloadsDirectory(std::move(fd), folder);
}

std::expected<UniqueFd, OsError> DownloadsDirectory::create_new_file(std::string_view name) const {
    const std::string file(name);
    UniqueFd fd(::openat(fd_.get(), file.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return std::unexpected(last_os_error());
    return fd;
}

std::expected<void, OsError> DownloadsDirectory::rename_no_replace(std::string_view from,
                                                                   std::string_view to) const {
    const std::string source(from), target(to);
    if (::syscall(SYS_renameat2, fd_.get(), source.c_str(), fd_.get(), target.c_str(),
                  RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_os_error());
    // A file system without the no-replace rename: a hard link never replaces either.
    if (::linkat(fd_.get(), source.c_str(), fd_.get(), target.c_str(), 0) != 0)
        return std::unexpected(last_os_error());
    ::unlinkat(fd_.get(), source.c_str(), 0);
    return {};
}

std::expected<void, OsError> DownloadsDirectory::remove_file(std::string_view name) const {
    const std::string file(name);
    if (::unlinkat(fd_.get(), file.c_str(), 0) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, OsError> DownloadsDirectory::flush() const {
    if (::fsync(fd_.get()) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<std::vector<FolderEntry>, OsError> DownloadsDirectory::list() const {
    const int copy = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::unexpected(last_os_error());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        const OsError error = last_os_error();
        ::close(copy);
        return std::unexpected(error);
    }
    std::vector<FolderEntry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(fd_.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.push_back({std::string(name), kind_of(info.st_mode), info.st_uid,
                           static_cast<std::int64_t>(info.st_mtim.tv_sec)});
    }
    return entries;
}

std::expected<void, OsError> write_all(int fd, base::ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, OsError> flush_file(int fd) {
    if (::fdatasync(fd) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<UniqueFd, OsError> duplicate_file(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(last_os_error());
    return copy;
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

std::expected<void, OsError> set_zone_mark(int fd, std::string_view content) {
    if (::fsetxattr(fd, zone_attribute().c_str(), content.data(), content.size(), 0) != 0)
        return std::unexpected(last_os_error());
    return {};
}

std::expected<std::optional<std::string>, OsError> read_zone_mark(const fs::path& path) {
    std::string value(4096, '\0');
    const ssize_t got =
        ::lgetxattr(path.c_str(), zone_attribute().c_str(), value.data(), value.size());
    if (got < 0) {
        if (errno == ENODATA) return std::optional<std::string>();
        return std::unexpected(last_os_error());
    }
    value.resize(static_cast<std::size_t>(got));
    return std::optional<std::string>(std::move(value));
}

}  // namespace lumenvale::platform
