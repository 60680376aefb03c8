#include "host/src/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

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

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const auto error = last_error();
            ::close(fd);
            return std::unexpected(error);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

}  // namespace lumenvale::host
