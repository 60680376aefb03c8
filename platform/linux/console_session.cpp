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

// The value of `key` in a record of KEY=VALUE lines; none when it is missing.
std::optional<std::string_view> record_value(std::string_view record, std::string_view key) {
    while (!record.empty()) {
        const auto end = record.find('\n');
        std::string_view line = record.substr(0, end);
        record = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

std::optional<uid_t> parse_uid(std::string_view text) {
    uid_t uid = 0;
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (error != std::errc{} || stop != text.data() + text.size() || text.empty())
        return std::nullopt;
    return uid;
}

// A session's or user's record name: letters, digits, "-" and "_" only, so that it names a file
// of the records' folder and nothing else.
bool is_record_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain) return false;
    }
    return true;
}

std::filesystem::path login_records(const PlatformRoots& roots) {
    const std::filesystem::path relative = "run/systemd";
    return roots.sandbox.empty() ? std::filesystem::path("/") / relative : roots.sandbox / relative;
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

ConsoleSeat query_console_seat(const PlatformRoots& roots) {
    ConsoleSeat seat;
    const auto record = read_trusted_file(console_seat_file(roots), roots.accounts);
    if (!record) return seat;
    const auto active = record_value(*record, "ACTIVE");
    if (!active || !is_record_name(*active)) return seat;
    seat.session = std::string(*active);
    std::optional<uid_t> uid;
    if (const auto text = record_value(*record, "ACTIVE_UID")) uid = parse_uid(*text);

    const auto session =
        read_trusted_file(login_records(roots) / "sessions" / seat.session, roots.accounts);
    bool signed_in = uid.has_value();
    if (session) {
        if (const auto text = record_value(*session, "UID")) uid = parse_uid(*text);
        const auto session_class = record_value(*session, "CLASS");
        signed_in = uid.has_value() && (!session_class || *session_class == "user");
        if (const auto display = record_value(*session, "DISPLAY")) seat.display = *display;
    }
    if (!signed_in) return seat;
    seat.user = SessionUser{*uid, account_name(*uid)};
    const auto user_record =
        read_trusted_file(login_records(roots) / "users" / std::to_string(*uid), roots.accounts);
    if (user_record) {
        if (const auto runtime = record_value(*user_record, "RUNTIME");
            runtime && runtime->starts_with('/'))
            seat.runtime_folder = *runtime;
    }
    return seat;
}

}  // namespace lumenvale::platform
