#include "platform/src/safe_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace lumenvale::platform {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in an open folder, "." and ".." left out. The descriptor stays the caller's.
std::expected<std::vector<std::string>, OsError> names_in(int folder_fd) {
    const int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(last_os_error());
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        const OsError error = last_os_error();
        ::close(copy);
        return std::unexpected(error);
    }
    ::rewinddir(listing);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int failed = errno;
    ::closedir(listing);
    if (failed != 0) return std::unexpected(OsError{failed});
    return names;
}

// Empties the open folder `folder_fd`; the first error, after trying everything.
std::expected<void, OsError> empty_folder(int folder_fd) {
    auto names = names_in(folder_fd);
    if (!names) return std::unexpected(names.error());
    std::expected<void, OsError> result;
    for (const auto& name : *names) {
        struct stat info {};
        if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && result) result = std::unexpected(last_os_error());
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            UniqueFd inner(::openat(folder_fd, name.c_str(), folder_flags));
            if (!inner) {
                if (result) result = std::unexpected(last_os_error());
                continue;
            }
            if (auto emptied = empty_folder(inner.get()); !emptied && result) result = emptied;
            if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result)
                result = std::unexpected(last_os_error());
        } else if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT && result) {
            result = std::unexpected(last_os_error());
        }
    }
    return result;
}

}  // namespace

std::expected<std::size_t, OsError> remove_from_every_profile(
    const std::filesystem::path& profiles, const std::filesystem::path& relative) {
    UniqueFd top(::open(profiles.c_str(), folder_flags));
    if (!top) return std::unexpected(last_os_error());
    auto entries = names_in(top.get());
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> steps;
    for (const auto& part : relative) steps.push_back(part.string());
    if (steps.empty()) return 0;
    std::size_t removed = 0;
    for (const auto& entry : *entries) {
        UniqueFd folder(::openat(top.get(), entry.c_str(), folder_flags));
        for (std::size_t i = 0; folder && i + 1 < steps.size(); ++i)
            folder = UniqueFd(::openat(folder.get(), steps[i].c_str(), folder_flags));
        if (!folder) continue;
        struct stat info {};
        if (::fstatat(folder.get(), steps.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        // Should the file be swapped for a link now, unlinkat deletes the link, not its target.
        if (::unlinkat(folder.get(), steps.back().c_str(), 0) == 0) ++removed;
    }
    return removed;
}

std::expected<void, OsError> remove_tree(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), folder_flags));
    if (!fd) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP || errno == ENOTDIR) {
            // A link or a file at the folder's name: it goes itself, its target stays.
            if (::unlink(folder.c_str()) == 0) return {};
        }
        return std::unexpected(last_os_error());
    }
    auto emptied = empty_folder(fd.get());
    fd.reset();
    if (::rmdir(folder.c_str()) != 0) {
        if (errno == ENOENT) return emptied;
        const OsError error = last_os_error();
        return emptied ? std::expected<void, OsError>(std::unexpected(error)) : emptied;
    }
    return emptied;
}

}  // namespace lumenvale::platform
