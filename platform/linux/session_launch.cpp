#include "platform/src/session_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "platform/src/account_entry.h"
#include "platform/src/os_error.h"

extern char** environ;

namespace lumenvale::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t key_file_limit_bytes = 65536;
constexpr std::string_view default_path = "/usr/local/bin:/usr/bin:/bin";

std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// `entries` without the variables named in `names`.
std::vector<std::string> without(const std::vector<std::string>& entries,
                                 std::initializer_list<std::string_view> names) {
    std::vector<std::string> kept;
    for (const auto& entry : entries) {
        bool dropped = false;
        for (std::string_view name : names) dropped = dropped || variable_name(entry) == name;
        if (!dropped) kept.push_back(entry);
    }
    return kept;
}

// Reads `relative` (folders and the file, each not a link) below the folder `top`, when it ends
// in a plain file of `owner`'s no larger than a key file.
std::optional<std::string> read_users_file(const fs::path& top, const fs::path& relative,
                                           uid_t owner) {
    UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(folder.get(), parts[i].c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::nullopt;
        folder = std::move(next);
    }
    UniqueFd file(::openat(folder.get(), parts.back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != owner || info.st_nlink != 1 ||
        info.st_size > static_cast<off_t>(key_file_limit_bytes))
        return std::nullopt;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

fs::path home_of(const PlatformRoots& roots, const SessionUser& user) {
    if (!roots.sandbox.empty()) return roots.user_profile(user.name);
    if (auto entry = find_account(user.uid); entry && entry->home.starts_with('/'))
        return entry->home;
    return {};
}

// Where the signed-in user's display key file is: the login manager's copy in the runtime
// folder, else the one in the home folder. The path and its content.
struct KeyFile {
    fs::path path;
    std::string content;
};
std::optional<KeyFile> find_key_file(const PlatformRoots& roots, const ConsoleSeat& seat) {
    if (!seat.user) return std::nullopt;
    const struct {
        fs::path top;
        fs::path relative;
    } places[] = {{seat.runtime_folder, "gdm/Xauthority"},
                  {home_of(roots, *seat.user), ".Xauthority"}};
    for (const auto& place : places) {
        if (place.top.empty()) continue;
        if (auto content = read_users_file(place.top, place.relative, seat.user->uid))
            return KeyFile{place.top / place.relative, std::move(*content)};
    }
    return std::nullopt;
}

// Writes `content` as `folder`/`name`, mode 0600, through a temporary name.
bool write_private_file(const fs::path& folder, const std::string& name,
                        const std::string& content) {
    const fs::path path = folder / name;
    const fs::path part = folder / (name + ".new");
    ::unlink(part.c_str());
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t put = ::write(fd.get(), content.data() + written, content.size() - written);
        if (put <= 0) {
            ::unlink(part.c_str());
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    fd.reset();
    if (::rename(part.c_str(), path.c_str()) != 0) {
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

bool is_socket_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

std::vector<std::string> own_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::vector<std::string> helper_environment(const PlatformRoots& roots, const ConsoleSeat& seat,
                                            const std::vector<std::string>& service_environment,
                                            const fs::path& private_folder) {
    auto environment =
        without(service_environment, {"DISPLAY", "XAUTHORITY", "PULSE_SERVER", "PULSE_COOKIE"});
    if (seat.display.empty()) return environment;
    environment.push_back("DISPLAY=" + seat.display);
    const std::string copy_name = "xauthority-" + seat.session;
    if (auto key = find_key_file(roots, seat);
        key && write_private_file(private_folder, copy_name, key->content)) {
        environment.push_back("XAUTHORITY=" + (private_folder / copy_name).string());
    } else {
        ::unlink((private_folder / copy_name).c_str());
    }
    if (!seat.runtime_folder.empty() && is_socket_file(seat.runtime_folder / "pulse" / "native"))
        environment.push_back("PULSE_SERVER=unix:" +
                              (seat.runtime_folder / "pulse" / "native").string());
    return environment;
}

std::vector<std::string> user_environment(const PlatformRoots& roots, const ConsoleSeat& seat,
                                          const std::vector<std::string>& service_environment) {
    std::vector<std::string> environment;
    for (const auto& entry : service_environment) {
        const std::string_view name = variable_name(entry);
        if (name.starts_with("LV_") || name.starts_with("LUMENVALE_") || name == "COMPUTERNAME" ||
            name == "LANG")
            environment.push_back(entry);
    }
    if (!seat.user) return environment;
    const auto account = find_account(seat.user->uid);
    const fs::path home = home_of(roots, *seat.user);
    environment.push_back("HOME=" + (home.empty() ? std::string("/") : home.string()));
    environment.push_back("USER=" + seat.user->name);
    environment.push_back("LOGNAME=" + seat.user->name);
    environment.push_back("SHELL=" +
                          (account && !account->shell.empty() ? account->shell : "/bin/sh"));
    environment.push_back("PATH=" + std::string(default_path));
    if (!seat.runtime_folder.empty()) {
        environment.push_back("XDG_RUNTIME_DIR=" + seat.runtime_folder.string());
        if (is_socket_file(seat.runtime_folder / "bus"))
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                  (seat.runtime_folder / "bus").string());
    }
    if (!seat.display.empty()) {
        environment.push_back("DISPLAY=" + seat.display);
        if (auto key = find_key_file(roots, seat))
            environment.push_back("XAUTHORITY=" + key->path.string());
    }
    return environment;
}

}  // namespace lumenvale::platform
