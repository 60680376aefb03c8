#include "platform/src/local_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/src/file_security.h"

namespace lumenvale::platform {

namespace fs = std::filesystem;

namespace {

// The kernel's option for a pidfd of the peer (Linux 6.5); older headers lack the name.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

// Socket file modes standing in for the pipes' security descriptors.
constexpr mode_t administrators_socket_mode = 0660;
constexpr mode_t authenticated_users_socket_mode = 0666;
constexpr mode_t runtime_folder_mode = 0755;

// A socket address for a path; a path too long for sockaddr_un goes through a descriptor of
// its folder, which `folder` keeps open while the address is used.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    UniqueFd folder;
};

std::expected<SocketAddress, OsError> socket_address(const fs::path& path) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof(result.address.sun_path)) {
        result.folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!result.folder) return std::unexpected(last_os_error());
        text =
            "/proc/self/fd/" + std::to_string(result.folder.get()) + "/" + path.filename().string();
        if (text.size() >= sizeof(result.address.sun_path))
            return std::unexpected(OsError{ENAMETOOLONG});
    }
    text.copy(result.address.sun_path, text.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return result;
}

const sockaddr* as_sockaddr(const SocketAddress& a) {
    return reinterpret_cast<const sockaddr*>(&a.address);
}

// Connects a new non-blocking socket to `path`; the socket, or the errno of the failure.
std::expected<UniqueFd, OsError> connect_nonblocking(const fs::path& path) {
    auto address = socket_address(path);
    if (!address) return std::unexpected(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(last_os_error());
    if (::connect(fd.get(), as_sockaddr(*address), address->length) != 0)
        return std::unexpected(last_os_error());
    return fd;
}

PipeOpenFailure classify_open_error(int code) {
    switch (code) {
        case ENOENT:
        case ECONNREFUSED:  // a socket file whose server has ended
            return PipeOpenFailure::not_found;
        case EACCES:
        case EPERM:
            return PipeOpenFailure::access_denied;
        case EAGAIN:  // the server's queue of waiting clients is full
            return PipeOpenFailure::busy;
        default:
            return PipeOpenFailure::other;
    }
}

std::expected<UniqueFd, OsError> open_pidfd(int socket_fd, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0)
        return UniqueFd(pidfd);
    if (errno != ENOPROTOOPT && errno != EINVAL) return std::unexpected(last_os_error());
    // Older kernels: open it by pid; the liveness check after reading still holds.
    int opened = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (opened < 0) return std::unexpected(last_os_error());
    return UniqueFd(opened);
}

std::optional<uid_t> effective_uid_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        unsigned long real = 0, effective = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2)
            return static_cast<uid_t>(effective);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> program_of(pid_t pid) {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || program.empty()) return std::nullopt;
    return program;
}

std::optional<fs::path> absolute_form(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) return std::nullopt;
    return absolute.lexically_normal();
}

// Makes the runtime folder when it is missing and checks that it is this account's alone: a
// folder (not a link), owned by the account this process runs as, that no other account may
// write to.
std::expected<void, PipeCreateError> prepare_runtime_folder(const fs::path& folder) {
    auto failed = [](OsError error) {
        return std::unexpected(PipeCreateError{PipeCreateFailure::other, error});
    };
    auto unsafe = [](std::string_view problem) {
        return std::unexpected(PipeCreateError{PipeCreateFailure::unsafe_folder, OsError{EPERM},
                                               std::string(problem)});
    };
    std::error_code ignored;  // a parent that cannot be made fails the folder's own creation
    fs::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), runtime_folder_mode) != 0 && errno != EEXIST)
        return failed(last_os_error());
    auto object = open_object_no_follow(folder);
    if (!object) return failed(object.error());
    auto info = object_info(object->get());
    if (!info) return failed(info.error());
    if (info->kind == ObjectKind::link) return unsafe("it is a link");
    if (info->kind != ObjectKind::folder) return unsafe("it isn't a folder");
    if (info->owner != ::geteuid()) return unsafe("it belongs to another account");
    // Not even the administrators' group: the owner alone makes and removes pipe names here.
    if (writable_beyond(*info, static_cast<gid_t>(-1)))
        return unsafe("other accounts can write to it");
    return {};
}

}  // namespace

std::expected<PeerCredentials, OsError> peer_credentials(int socket_fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::unexpected(last_os_error());
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::expected<PeerProcess, OsError> peer_process(int socket_fd) {
    auto credentials = peer_credentials(socket_fd);
    if (!credentials) return std::unexpected(credentials.error());
    if (credentials->pid <= 0) return std::unexpected(OsError{ESRCH});
    auto pidfd = open_pidfd(socket_fd, credentials->pid);
    if (!pidfd) return std::unexpected(pidfd.error());
    PeerProcess process{*credentials, effective_uid_of(credentials->pid),
                        program_of(credentials->pid)};
    // What was read under /proc belongs to the process the pidfd names only while it lives.
    if (::syscall(SYS_pidfd_send_signal, pidfd->get(), 0, nullptr, 0) != 0)
        return std::unexpected(last_os_error());
    return process;
}

std::expected<void, OsError> PipeStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<std::size_t, OsError> PipeStream::read_some(std::span<char> buffer) {
    for (;;) {
        ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

std::expected<std::size_t, OsError> PipeStream::read_some(
    std::span<char> buffer, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(OsError{ETIMEDOUT});
        pollfd ready{fd_.get(), POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (polled < 0 && errno != EINTR) return std::unexpected(last_os_error());
        if (polled <= 0) continue;
        ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR && errno != EAGAIN) return std::unexpected(last_os_error());
    }
}

void PipeStream::shutdown_write() {
    ::shutdown(fd_.get(), SHUT_WR);
}

std::expected<PipeStream, PipeOpenError> open_pipe(const PlatformRoots& roots,
                                                   std::string_view name) {
    auto fd = connect_nonblocking(roots.pipe_path(name));
    if (!fd)
        return std::unexpected(PipeOpenError{classify_open_error(fd.error().code), fd.error()});
    int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        OsError error = last_os_error();
        return std::unexpected(PipeOpenError{PipeOpenFailure::other, error});
    }
    return PipeStream(std::move(*fd));
}

ServerCheck check_host_pipe_server(const PipeStream& stream, const Accounts& accounts,
                                   const fs::path& installed_program) {
    auto process = stream.server_process();
    if (!process || !process->effective_uid || !process->program) return ServerCheck::not_checkable;
    if (!accounts.is_local_system(process->credentials.uid) ||
        !accounts.is_local_system(*process->effective_uid))
        return ServerCheck::not_local_system;
    if (!same_program_path(*process->program, installed_program))
        return ServerCheck::not_installed_program;
    return ServerCheck::ok;
}

ServerCheck check_pipe_owner(const PipeStream& stream, const Accounts& accounts) {
    auto credentials = peer_credentials(stream.native_handle());
    if (!credentials) return ServerCheck::not_checkable;
    return accounts.is_administrator(credentials->uid) ? ServerCheck::ok
                                                       : ServerCheck::not_administrator;
}

bool same_program_path(const fs::path& actual, const fs::path& expected) {
    auto a = absolute_form(actual);
    auto e = absolute_form(expected);
    if (!a || !e) return false;
    if (*a == *e) return true;
    std::error_code error;
    fs::path folder = fs::weakly_canonical(e->parent_path(), error);
    if (error) return false;
    return *a == folder / e->filename();
}

PipeServer::PipeServer(UniqueFd fd, fs::path path, dev_t device, ino_t inode)
    : fd_(std::move(fd)), path_(std::move(path)), device_(device), inode_(inode) {}

PipeServer::PipeServer(PipeServer&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_) {
    other.path_.clear();
}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
    if (this != &other) {
        remove_socket_file();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        other.path_.clear();
    }
    return *this;
}

PipeServer::~PipeServer() {
    remove_socket_file();
}

void PipeServer::remove_socket_file() {
    if (path_.empty()) return;
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
        ::unlink(path_.c_str());
    path_.clear();
    fd_.reset();
}

std::expected<PipeServer, PipeCreateError> PipeServer::create(const PlatformRoots& roots,
                                                              std::string_view name,
                                                              PipeAccess access) {
    auto other = [](OsError error) {
        return std::unexpected(PipeCreateError{PipeCreateFailure::other, error});
    };
    auto taken = [] {
        return std::unexpected(PipeCreateError{PipeCreateFailure::name_taken, OsError{EADDRINUSE}});
    };

    if (auto folder = prepare_runtime_folder(roots.runtime_folder); !folder)
        return std::unexpected(folder.error());

    const fs::path path = roots.pipe_path(name);
    auto address = socket_address(path);
    if (!address) return other(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return other(last_os_error());

    // A socket file whose server has ended is replaced once; a live one keeps its name.
    for (int attempt = 0;; ++attempt) {
        if (::bind(fd.get(), as_sockaddr(*address), address->length) == 0) break;
        if (errno != EADDRINUSE) return other(last_os_error());
        if (attempt > 0) return taken();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            return other(last_os_error());
        }
        if (!S_ISSOCK(info.st_mode)) return taken();
        auto probe = connect_nonblocking(path);
        if (probe || probe.error().code == EAGAIN) return taken();
        if (probe.error().code != ECONNREFUSED) return other(probe.error());
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return other(last_os_error());
    }

    // Not yet listening: nobody can connect before the mode is right.
    const bool administrators = access == PipeAccess::administrators;
    if (administrators &&
        ::lchown(path.c_str(), static_cast<uid_t>(-1), roots.accounts.administrators_gid) != 0) {
        OsError failure = last_os_error();
        ::unlink(path.c_str());
        return other(failure);
    }
    if (::chmod(path.c_str(), administrators ? administrators_socket_mode
                                             : authenticated_users_socket_mode) != 0) {
        OsError failure = last_os_error();
        ::unlink(path.c_str());
        return other(failure);
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        OsError failure = last_os_error();
        ::unlink(path.c_str());
        return other(failure);
    }
    return PipeServer(std::move(fd), path, info.st_dev, info.st_ino);
}

std::expected<boost::asio::local::stream_protocol::acceptor, OsError> PipeServer::acceptor(
    const boost::asio::any_io_executor& executor) const {
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(last_os_error());
    try {
        boost::asio::local::stream_protocol::acceptor result(
            executor, boost::asio::local::stream_protocol(), copy.get());
        copy.release();
        return result;
    } catch (const boost::system::system_error& failure) {
        return std::unexpected(OsError{failure.code().value()});
    }
}

std::expected<UniqueFd, OsError> PipeServer::accept() const {
    for (;;) {
        int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) return UniqueFd(client);
        if (errno != EINTR && errno != ECONNABORTED) return std::unexpected(last_os_error());
    }
}

}  // namespace lumenvale::platform
