#include "platform/src/console_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/src/account_entry.h"
#include "platform/src/local_pipe.h"
#include "platform/src/os_error.h"

namespace lumenvale::platform {

namespace {

constexpr std::string_view active_uid_key = "ACTIVE_UID=";
constexpr std::size_t seat_file_limit_bytes = 65536;

std::optional<std::string> read_trusted_file(const std::filesystem::path& path,
                                             const Accounts& accounts) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !accounts.is_local_system(info.st_uid) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        info.st_size > static_cast<off_t>(seat_file_limit_bytes))
        return std::nullopt;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

std::string account_name(uid_t uid) {
    if (auto entry = find_account(uid)) return entry->name;
    return std::to_string(uid);
}

}  // namespace

std::uint32_t current_session_id() {
    return console_session_id;
}

std::uint32_t client_session_id(int socket_fd) {
    return peer_credentials(socket_fd) ? console_session_id : unknown_session_id;
}

std::filesystem::path console_seat_file(const PlatformRoots& roots) {
    const std::filesystem::path relative = "run/systemd/seats/seat0";
    return roots.sandbox.empty() ? std::filesystem::path("/") / relative : roots.sandbox / relative;
}

std::optional<SessionUser> query_session_user(const PlatformRoots& roots, std::uint32_t session) {
    if (session != console_session_id) return std::nullopt;
    auto text = read_trusted_file(console_seat_file(roots), roots.accounts);
    if (!text) return std::nullopt;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with(active_uid_key)) continue;
        line.remove_prefix(active_uid_key.size());
        uid_t uid = 0;
        auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), uid);
        if (error != std::errc{} || stop != line.data() + line.size() || line.empty())
            return std::nullopt;
        return SessionUser{uid, account_name(uid)};
    }
    return std::nullopt;
}

}  // namespace lumenvale::platform
