#include "platform/src/daemon_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/src/admin_only.h"

namespace lumenvale::platform {

namespace {

using net::FileError;

FileError from_errno(int code) {
    return FileError::system(std::error_code(code, std::generic_category()));
}

FileError from_admin(const AdminError& error) {
    if (error.kind == AdminError::Kind::system) return from_errno(error.os.code);
    return FileError::fixed(FileError::Kind::access_denied, error.message);
}

std::expected<std::string, FileError> read_limited(int fd, std::size_t limit) {
    std::string out;
    char chunk[65536];
    while (out.size() <= limit) {
        const std::size_t want = std::min(sizeof chunk, limit + 1 - out.size());
        const ssize_t got = ::read(fd, chunk, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        if (got == 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
}

std::expected<void, FileError> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t wrote = ::write(fd, content.data(), content.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

class Lock final : public net::FileLock {
  public:
    explicit Lock(UniqueFd fd) : fd_(std::move(fd)) {}

  private:
    UniqueFd fd_;  // closing it lets the lock go
};

class Files final : public net::DaemonFiles {
  public:
    explicit Files(const Accounts& accounts) : accounts_(accounts) {}

    std::expected<net::FileInfo, FileError> look(const std::filesystem::path& path) override {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::unexpected(from_errno(errno));
        net::FileInfo out;
        out.size = static_cast<std::uint64_t>(info.st_size);
        out.modified = base::UtcTime{std::chrono::duration_cast<base::UtcTime::duration>(
            std::chrono::seconds{info.st_mtim.tv_sec} +
            std::chrono::nanoseconds{info.st_mtim.tv_nsec})};
        out.read_only = (info.st_mode & 0222) == 0;
        return out;
    }

    std::expected<std::string, FileError> read(const std::filesystem::path& path,
                                               std::size_t limit) override {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return std::unexpected(from_errno(errno));
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return std::unexpected(from_errno(errno));
        if (S_ISDIR(info.st_mode)) return std::unexpected(from_errno(EISDIR));
        if (!S_ISREG(info.st_mode)) return std::unexpected(from_errno(EINVAL));
        return read_limited(fd.get(), limit);
    }

    std::expected<std::string, FileError> read_protected(const std::filesystem::path& path,
                                                         std::size_t limit) override {
        auto fd = check_key_file(path, accounts_);
        if (!fd) return std::unexpected(from_admin(fd.error()));
        return read_limited(fd->get(), limit);
    }

    std::expected<void, FileError> create_protected(const std::filesystem::path& path,
                                                    std::string_view content) override {
        auto fd = create_protected_file(path, accounts_);
        if (!fd) return std::unexpected(from_admin(fd.error()));
        auto written = write_all(fd->get(), content);
        if (written && ::fsync(fd->get()) != 0) written = std::unexpected(from_errno(errno));
        if (!written) {
            fd->reset();
            ::unlink(path.c_str());
            return written;
        }
        return {};
    }

    std::expected<void, FileError> write_temporary(
        const std::filesystem::path& path, std::string_view content,
        const std::optional<std::filesystem::path>& like) override {
        ::unlink(path.c_str());  // removes a link itself, never what it points to
        // Without a model the file is the service's own (0600). A model that does not exist
        // yet is a shared file that this one creates: readable by everyone (0644).
        mode_t mode = 0600;
        bool set_mode = false;
        std::optional<struct stat> model;
        if (like) {
            struct stat info {};
            if (::stat(like->c_str(), &info) == 0) {
                model = info;
                mode = info.st_mode & 07777;
                set_mode = true;
            } else if (errno == ENOENT) {
                mode = 0644;
                set_mode = true;
            }
        }
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return std::unexpected(from_errno(errno));
        auto fail = [&](int code) -> std::expected<void, FileError> {
            fd.reset();
            ::unlink(path.c_str());
            return std::unexpected(from_errno(code));
        };
        if (auto written = write_all(fd.get(), content); !written) {
            fd.reset();
            ::unlink(path.c_str());
            return written;
        }
        if (model && ::fchown(fd.get(), model->st_uid, model->st_gid) != 0 && errno != EPERM) {
            return fail(errno);
        }
        // Set outright, so that the process's umask plays no part.
        if (set_mode && ::fchmod(fd.get(), mode) != 0) return fail(errno);
        if (::fsync(fd.get()) != 0) return fail(errno);
        return {};
    }

    std::expected<void, FileError> replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(from_errno(errno));
        return {};
    }

    std::expected<void, FileError> move_new(const std::filesystem::path& from,
                                            const std::filesystem::path& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            return std::unexpected(from_errno(errno));
        return {};
    }

    void remove(const std::filesystem::path& path) override { ::unlink(path.c_str()); }

    std::expected<std::unique_ptr<net::FileLock>, FileError> try_lock(
        const std::filesystem::path& path) override {
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!fd) return std::unexpected(from_errno(errno));
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return std::unexpected(from_errno(errno));
        if (!S_ISREG(info.st_mode)) {
            return std::unexpected(FileError::fixed(FileError::Kind::access_denied,
                                                    "the lock file isn't a plain file"));
        }
        // flock locks the open file description, so two opens in one process exclude each
        // other as two processes do.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                return std::unexpected(FileError::fixed(FileError::Kind::busy, "locked"));
            }
            return std::unexpected(from_errno(errno));
        }
        return std::make_unique<Lock>(std::move(fd));
    }

  private:
    Accounts accounts_;
};

}  // namespace

net::DaemonFiles& system_daemon_files(const Accounts& accounts) {
    static std::mutex mutex;
    static std::map<std::pair<uid_t, gid_t>, std::unique_ptr<Files>> made;
    std::lock_guard lock(mutex);
    auto& slot = made[{accounts.local_system_uid, accounts.administrators_gid}];
    if (!slot) slot = std::make_unique<Files>(accounts);
    return *slot;
}

}  // namespace lumenvale::platform
