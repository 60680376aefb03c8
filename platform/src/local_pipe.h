// Local pipes: the host's named pipes, as Unix stream sockets in the runtime folder.
//
// A pipe named "lumenvale-host" is the socket <runtime folder>/lumenvale-host. The socket file's
// mode stands in for the pipe's security descriptor: `PipeAccess::administrators` lets only
// LocalSystem and the Administrators group connect (mode 0660, group Administrators),
// `PipeAccess::authenticated_users` lets every account connect (mode 0666).
//
// Servers: `PipeServer::create` claims the name. The runtime folder holding the sockets must be
// the serving account's own and writable by no other account (it is created so when missing);
// in any other folder another account could take the names first or swap the sockets, so
// nothing is served from it (`PipeCreateFailure::unsafe_folder`) and nothing in it is touched.
// While another live process listens on the name the creation fails with
// `PipeCreateFailure::name_taken`; a socket file left behind by a process that ended is
// replaced. The server hands its listening socket to a Boost.Asio acceptor (or
// accepts blockingly), and learns each client's pid, uid and gid with `peer_credentials`.
//
// Clients: `open_pipe` connects without waiting and sorts a failure into the cases a caller
// words for a person (not found, access denied, busy, other). Before sending anything a client
// checks who serves the pipe: `check_host_pipe_server` (LocalSystem, running the installed
// program) or `check_pipe_owner` (LocalSystem or an administrator). `peer_process` reads the
// other end's identity through a pidfd, so a process that ends during the check is never
// mistaken for another one that took its pid.
//
// Every call here is blocking except what the Asio acceptor does; each object belongs to one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

// The names of the host's pipes.
inline constexpr std::string_view host_pipe_name = "lumenvale-host";
inline constexpr std::string_view pairing_pipe_name = "lumenvale-host-pairing";
inline constexpr std::string_view console_pipe_name = "lumenvale-host-console";
inline constexpr std::string_view files_pipe_name = "lumenvale-host-files";
inline constexpr std::string_view send_pipe_name = "lumenvale-host-send";

// Who may connect to a pipe.
enum class PipeAccess {
    administrators,       // LocalSystem and the Administrators group
    authenticated_users,  // every account
};

// The identity of the process at the other end of a connected pipe.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;  // the account that connected (client) or created the pipe (server)
    gid_t gid = 0;
};

struct PeerProcess {
    PeerCredentials credentials;
    // The process's effective account now; unknown when its status could not be read.
    std::optional<uid_t> effective_uid;
    // The process's program file; unknown when it could not be read (another account's process
    // when the caller lacks the right to look, or a process that has ended).
    std::optional<std::filesystem::path> program;
};

// The pid, uid and gid the kernel recorded for the other end of a connected socket.
std::expected<PeerCredentials, OsError> peer_credentials(int socket_fd);
// The other end's credentials, account and program. Fails when the process has ended (ESRCH).
std::expected<PeerProcess, OsError> peer_process(int socket_fd);

// ---- client side ----

enum class PipeOpenFailure {
    not_found,      // nothing serves the name
    access_denied,  // the pipe's mode does not admit this account
    busy,           // the server has no room for another client now
    other,
};

struct PipeOpenError {
    PipeOpenFailure kind = PipeOpenFailure::other;
    OsError os;
};

// One connected client end of a pipe (blocking).
class PipeStream {
  public:
    explicit PipeStream(UniqueFd fd) : fd_(std::move(fd)) {}

    // Writes all of `bytes`.
    std::expected<void, OsError> write_all(std::string_view bytes);
    // Reads what is available, waiting for at least one byte; 0 means the server closed.
    std::expected<std::size_t, OsError> read_some(std::span<char> buffer);
    // The same, waiting no later than `deadline`: then the error is ETIMEDOUT.
    std::expected<std::size_t, OsError> read_some(std::span<char> buffer,
                                                  std::chrono::steady_clock::time_point deadline);
    // Ends writing; the server sees the end of the stream.
    void shutdown_write();

    int native_handle() const { return fd_.get(); }
    std::expected<PeerProcess, OsError> server_process() const { return peer_process(fd_.get()); }

  private:
    UniqueFd fd_;
};

// Connects to the pipe `name` without waiting for a busy server.
std::expected<PipeStream, PipeOpenError> open_pipe(const PlatformRoots& roots,
                                                   std::string_view name);

// The outcome of checking the process that serves a pipe.
enum class ServerCheck {
    ok,
    not_checkable,          // its identity or program could not be read
    not_local_system,       // it does not run as LocalSystem
    not_installed_program,  // it runs another program file
    not_administrator,      // the pipe's creator is neither LocalSystem nor an administrator
};

// The control pipe's check: the server runs as LocalSystem (both the account that created the
// socket and the process's effective account now) from `installed_program`.
ServerCheck check_host_pipe_server(const PipeStream& stream, const Accounts& accounts,
                                   const std::filesystem::path& installed_program);
// The pairing pipe's check: the pipe was created by LocalSystem or an administrator.
ServerCheck check_pipe_owner(const PipeStream& stream, const Accounts& accounts);

// True when two paths name the same file as paths: both made absolute against the current
// folder, "." and ".." resolved and separators collapsed, then compared byte for byte. A link in
// the folders of `expected` is resolved too, since the kernel reports a running program by its
// resolved path; the file name itself is never followed.
bool same_program_path(const std::filesystem::path& actual, const std::filesystem::path& expected);

// ---- server side ----

enum class PipeCreateFailure {
    name_taken,     // another live process serves the name, or something else sits at its path
    unsafe_folder,  // the runtime folder is not this account's alone
    other,
};

struct PipeCreateError {
    PipeCreateFailure kind = PipeCreateFailure::other;
    OsError os;
    // For `unsafe_folder`, what is wrong with the folder: "it is a link", "it isn't a folder",
    // "it belongs to another account" or "other accounts can write to it".
    std::string folder_problem = {};

    // The folder's problem, or the system's error text.
    std::string text() const {
        return kind == PipeCreateFailure::unsafe_folder ? folder_problem : os.text();
    }
};

// A listening pipe. Removes its socket file when dropped (unless another server replaced it).
class PipeServer {
  public:
    // Claims `name` in the runtime folder (created when missing, mode 0755).
    static std::expected<PipeServer, PipeCreateError> create(const PlatformRoots& roots,
                                                             std::string_view name,
                                                             PipeAccess access);

    PipeServer(PipeServer&&) noexcept;
    PipeServer& operator=(PipeServer&&) noexcept;
    ~PipeServer();

    const std::filesystem::path& path() const { return path_; }
    int native_handle() const { return fd_.get(); }

    // An Asio acceptor on a duplicate of the listening socket; the server keeps its own.
    std::expected<boost::asio::local::stream_protocol::acceptor, OsError> acceptor(
        const boost::asio::any_io_executor& executor) const;

    // Waits for one client.
    std::expected<UniqueFd, OsError> accept() const;

  private:
    PipeServer(UniqueFd fd, std::filesystem::path path, dev_t device, ino_t inode);
    void remove_socket_file();

    UniqueFd fd_;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace lumenvale::platform
