#include "host/src/store/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace lumenvale::host {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

}  // namespace

std::expected<void, std::error_code> FileOps::write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::error_code> FileOps::flush_to_disk(int fd) {
    if (::fsync(fd) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> FileOps::rename_replacing(const std::filesystem::path& from,
                                                               const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

FileOps& system_file_ops() {
    static FileOps ops;
    return ops;
}

std::string os_error_text(int errno_value) {
    return std::system_category().message(errno_value) + " (os error " +
           std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& error) {
    return os_error_text(error.value());
}

std::string DataFileError::text() const {
    switch (kind) {
        case Kind::refused:
            return std::string(platform::refusal_text(*refusal));
        case Kind::too_large:
            return "it is larger than " + std::to_string(limit_bytes) + " bytes";
        case Kind::missing:
        case Kind::system:
            break;
    }
    return os_error_text(code);
}

std::expected<std::string, std::error_code> read_at_most(int fd, std::size_t limit_bytes) {
    std::string content;
    char buffer[8192];
    while (content.size() <= limit_bytes) {
        const std::size_t wanted = std::min(sizeof buffer, limit_bytes + 1 - content.size());
        const ssize_t got = ::read(fd, buffer, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

std::expected<std::string, DataFileError> read_data_file(const std::filesystem::path& path,
                                                         const platform::Accounts& owners,
                                                         std::size_t limit_bytes) {
    auto opened = platform::open_protected_file(path, owners, platform::FileAccess::read);
    if (!opened) {
        const platform::AdminError& error = opened.error();
        if (error.refusal) {
            return std::unexpected(
                DataFileError{DataFileError::Kind::refused, {}, error.refusal, limit_bytes});
        }
        const std::error_code code(error.os.code, std::system_category());
        const bool missing = error.os.code == ENOENT || error.os.code == ENOTDIR;
        return std::unexpected(DataFileError{
            missing ? DataFileError::Kind::missing : DataFileError::Kind::system, code});
    }
    auto content = read_at_most(opened->get(), limit_bytes);
    if (!content)
        return std::unexpected(DataFileError{DataFileError::Kind::system, content.error()});
    if (content->size() > limit_bytes) {
        return std::unexpected(
            DataFileError{DataFileError::Kind::too_large, {}, std::nullopt, limit_bytes});
    }
    return std::move(*content);
}

std::string ignored_file_line(const std::filesystem::path& path, const DataFileError& error) {
    return path.string() + " is ignored: " + error.text();
}

std::expected<platform::UniqueFd, std::error_code> create_fresh_file(
    const std::filesystem::path& path) {
    // Removing a name never follows it: a link goes, not what it leads to; a second name of
    // another file goes, and the file keeps its other name untouched.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(last_error());
    return fd;
}

}  // namespace lumenvale::host
