#include "platform/src/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace lumenvale::platform {

namespace fs = std::filesystem;

namespace {

EntryKind kind_of(mode_t mode) {
    return S_ISREG(mode)   ? EntryKind::file
           : S_ISDIR(mode) ? EntryKind::folder
           : S_ISLNK(mode) ? EntryKind::link
                           : EntryKind::other;
}

ItemInfo info_of(const struct stat& info) {
    return {kind_of(info.st_mode),
            S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0,
            static_cast<std::int64_t>(info.st_mtim.tv_sec)};
}

}  // namespace

std::expected<std::vector<FolderEntry>, OsError> list_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        const OsError error = last_os_error();
        ::close(fd);
        return std::unexpected(error);
    }
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(last_os_error());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            return std::unexpected(last_os_error());
        }
        entries.push_back({std::string(name), kind_of(info.st_mode), info.st_uid,
                           static_cast<std::int64_t>(info.st_mtim.tv_sec)});
    }
    return entries;
}

std::expected<ItemInfo, OsError> item_info(const fs::path& path, bool follow) {
    struct stat info {};
    const int result = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result != 0) return std::unexpected(last_os_error());
    return info_of(info);
}

std::expected<ReadFile, OsError> ReadFile::open(const fs::path& path, bool follow) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!follow) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(last_os_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_os_error());
    if (S_ISDIR(info.st_mode)) return std::unexpected(OsError{EISDIR});
    if (!S_ISREG(info.st_mode)) return std::unexpected(OsError{EINVAL});
    // Reads of a plain file never wait anyway; the flag only kept the open from waiting.
    ::fcntl(fd.get(), F_SETFL, O_RDONLY);
    return ReadFile(std::move(fd));
}

std::expected<ItemInfo, OsError> ReadFile::info() const {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return std::unexpected(last_os_error());
    return info_of(info);
}

std::expected<std::size_t, OsError> ReadFile::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

std::expected<void, OsError> ReadFile::seek(std::uint64_t position) {
    if (::lseek(fd_.get(), static_cast<off_t>(position), SEEK_SET) < 0)
        return std::unexpected(last_os_error());
    return {};
}

std::expected<WriteFile, OsError> WriteFile::create(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return std::unexpected(last_os_error());
    return WriteFile(std::move(fd));
}

std::expected<void, OsError> WriteFile::write(base::ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, OsError> WriteFile::write_at(std::uint64_t position, base::ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(position));
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        position += static_cast<std::uint64_t>(written);
    }
    return {};
}

fs::path user_temporary_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
    return "/tmp";
}

std::expected<void, std::string> make_private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(folder.string() + " can't be made: " + last_os_error().text());
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            return std::unexpected(folder.string() + " isn't a folder of its own");
        return std::unexpected(folder.string() + " can't be opened: " + last_os_error().text());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(folder.string() + " can't be read: " + last_os_error().text());
    if (info.st_uid != ::geteuid())
        return std::unexpected(folder.string() + " belongs to another account");
    if ((info.st_mode & 077) != 0) {
        // Ours, but open to others: close it before anything is put in it.
        if (::fchmod(fd.get(), 0700) != 0)
            return std::unexpected(folder.string() + " is open to other accounts");
    }
    return {};
}

}  // namespace lumenvale::platform
