#include "platform/src/input_desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lumenvale-base/src/utf8.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

namespace {

constexpr std::size_t desktop_name_units = 64;
constexpr std::size_t desktop_file_limit = 4 * desktop_name_units;

thread_local std::optional<std::u16string> attached_desktop;

std::filesystem::path runtime_folder() {
    return PlatformRoots::from_environment().runtime_folder;
}

std::filesystem::path desktop_state_path() {
    return runtime_folder() / "input-desktop";
}

// Opens an existing regular file without following a link or blocking.
std::expected<UniqueFd, OsError> open_regular(const std::filesystem::path& path, int flags) {
    UniqueFd file(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file) {
        // A link in the way reads as the object being out of reach.
        if (errno == ELOOP) return std::unexpected(OsError{EACCES});
        return std::unexpected(last_os_error());
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(info.st_mode)) return std::unexpected(OsError{EACCES});
    return file;
}

std::filesystem::path event_path(std::string_view name) {
    std::string file(name);
    for (char& c : file) {
        if (c == '\\' || c == '/') c = '.';
    }
    return runtime_folder() / "events" / file;
}

// Whether some creator still holds the event: another open file description has a read lock on
// its first byte.
bool event_is_held(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

std::expected<void, OsError> write_state(int fd, char state) {
    if (::pwrite(fd, &state, 1, 0) != 1) return std::unexpected(last_os_error());
    return {};
}

}  // namespace

std::expected<DesktopHandle, OsError> open_input_desktop() {
    auto file = open_regular(desktop_state_path(), O_RDONLY);
    if (!file) {
        if (file.error().code == ENOENT) {
            return DesktopHandle(
                std::u16string(default_desktop_name.begin(), default_desktop_name.end()));
        }
        return std::unexpected(file.error());
    }
    struct stat info {};
    ::fstat(file->get(), &info);
    if (info.st_uid != PlatformRoots::from_environment().accounts.local_system_uid &&
        info.st_uid != ::geteuid()) {
        return std::unexpected(OsError{EACCES});
    }
    std::string content(desktop_file_limit + 1, '\0');
    ssize_t got = ::pread(file->get(), content.data(), content.size(), 0);
    if (got < 0) return std::unexpected(last_os_error());
    content.resize(static_cast<std::size_t>(got));
    if (content.empty()) return std::unexpected(OsError{EACCES});
    auto name = base::utf8::utf8_to_utf16_strict(content);
    if (name && name->size() > desktop_name_units) name->resize(desktop_name_units);
    return DesktopHandle(std::move(name));
}

bool set_thread_desktop(const DesktopHandle& desktop) {
    if (!desktop.name()) return false;
    attached_desktop = desktop.name();
    return true;
}

std::optional<std::u16string> thread_desktop_name() {
    return attached_desktop;
}

std::expected<void, OsError> set_input_desktop(std::string_view name) {
    auto path = desktop_state_path();
    auto temporary = path;
    temporary += ".new";
    ::unlink(temporary.c_str());
    UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return std::unexpected(last_os_error());
    if (::write(file.get(), name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
        auto error = last_os_error();
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    file.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = last_os_error();
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

void clear_input_desktop() {
    ::unlink(desktop_state_path().c_str());
}

std::expected<void, OsError> NamedEvent::set() {
    return write_state(file_.get(), '1');
}

std::expected<void, OsError> NamedEvent::reset() {
    return write_state(file_.get(), '0');
}

bool NamedEvent::is_signalled() const {
    char state = 0;
    return ::pread(file_.get(), &state, 1, 0) == 1 && state == '1';
}

std::expected<void, OsError> prepare_named_events(const PlatformRoots& roots, uid_t owner) {
    const auto folder = roots.runtime_folder / "events";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(OsError{EACCES});
        return std::unexpected(last_os_error());
    }
    struct stat info {};
    if (::fstat(directory.get(), &info) != 0) return std::unexpected(last_os_error());
    if (info.st_uid != owner) {
        // Another account's events go with it: they must not reach the new owner's processes.
        std::vector<std::string> names;
        if (DIR* listing = ::fdopendir(::dup(directory.get()))) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(listing);
        }
        for (const auto& name : names) ::unlinkat(directory.get(), name.c_str(), 0);
        if (::fchown(directory.get(), owner, static_cast<gid_t>(-1)) != 0)
            return std::unexpected(last_os_error());
    }
    if (::fchmod(directory.get(), 0700) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<NamedEvent, OsError> create_named_event(std::string_view name) {
    auto path = event_path(name);
    // A process of the machine's own account may make the place; another finds it made for it.
    if (::mkdir(path.parent_path().c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(last_os_error());
    UniqueFd file(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file) {
        if (errno == ELOOP) return std::unexpected(OsError{EACCES});
        return std::unexpected(last_os_error());
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(info.st_mode)) return std::unexpected(OsError{EACCES});
    // The first live creator starts the event unsignalled; later ones share it as it is.
    if (!event_is_held(file.get())) {
        if (::ftruncate(file.get(), 0) != 0) return std::unexpected(last_os_error());
        if (auto written = write_state(file.get(), '0'); !written)
            return std::unexpected(written.error());
    }
    struct flock hold {};
    hold.l_type = F_RDLCK;
    hold.l_whence = SEEK_SET;
    hold.l_start = 0;
    hold.l_len = 1;
    if (::fcntl(file.get(), F_OFD_SETLK, &hold) != 0) return std::unexpected(last_os_error());
    return NamedEvent(std::move(file));
}

std::expected<NamedEvent, OsError> open_named_event(std::string_view name) {
    auto file = open_regular(event_path(name), O_RDONLY);
    if (!file) return std::unexpected(file.error());
    if (!event_is_held(file->get())) return std::unexpected(OsError{ENOENT});
    return NamedEvent(std::move(*file));
}

bool is_access_denied(const OsError& error) {
    return error.code == EACCES || error.code == EPERM;
}

}  // namespace lumenvale::platform
