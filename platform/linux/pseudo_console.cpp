#include "platform/src/pseudo_console.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/src/account_entry.h"

extern char** environ;

namespace lumenvale::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_login_shell = "/bin/sh";
constexpr std::string_view terminal_type = "TERM=xterm-256color";
// Rounds of killing while processes of a job keep appearing.
constexpr int job_kill_rounds = 16;

bool is_folder(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::error_code error;
    return fs::is_directory(path, error);
}

// The session and the state letter of a process, from /proc/<pid>/stat; none when it is gone.
struct ProcessStat {
    char state = '?';
    pid_t session = 0;
};

std::optional<ProcessStat> read_process_stat(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) return std::nullopt;
    // The command name sits in parentheses and may hold anything; the fields follow the last
    // closing parenthesis: state, parent, process group, session.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcessStat stat;
    long parent = 0, group = 0, session = 0;
    if (!(fields >> stat.state >> parent >> group >> session)) return std::nullopt;
    stat.session = static_cast<pid_t>(session);
    return stat;
}

std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* entry = ::readdir(proc)) {
        std::string_view name(entry->d_name);
        pid_t pid = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc{} && end == name.data() + name.size() && pid > 0)
            pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool send_signal(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Waits until `fd` is ready for `events` or the eventfd `closed` is signalled; true when the
// console was closed.
bool wait_ready(int fd, short events, int closed) {
    pollfd fds[2] = {{fd, events, 0}, {closed, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, -1);
        if (ready >= 0) break;
        if (errno != EINTR) break;
    }
    return (fds[1].revents & POLLIN) != 0;
}

}  // namespace

class PseudoTerminal {
  public:
    PseudoTerminal(UniqueFd host, UniqueFd closed)
        : host_(std::move(host)), closed_(std::move(closed)) {}

    int host() const { return host_.get(); }
    int closed_event() const { return closed_.get(); }
    bool is_closed() const { return closed_flag_.load(); }
    void mark_closed() { closed_flag_.store(true); }
    void close() {
        if (closed_flag_.exchange(true)) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(closed_.get(), &one, sizeof one);
    }

  private:
    UniqueFd host_;
    UniqueFd closed_;
    std::atomic<bool> closed_flag_{false};
};

std::size_t ConsoleOutputEnd::read_waiting(std::span<std::uint8_t> rest) {
    // A terminal answers each read with at most its line discipline's buffer (4 KiB) even when
    // more is waiting: what is waiting already is read too, up to the caller's buffer, as one
    // read of a pipe would give it. The end or a failure is left for the next read to find.
    std::size_t total = 0;
    while (total < rest.size()) {
        const ssize_t got = ::read(terminal_->host(), rest.data() + total, rest.size() - total);
        if (got > 0) {
            total += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    return total;
}

std::expected<std::size_t, OsError> ConsoleOutputEnd::read(std::span<std::uint8_t> buffer) {
    return read(buffer, {});
}

std::expected<std::size_t, OsError> ConsoleOutputEnd::read(
    std::span<std::uint8_t> buffer, const std::function<void()>& before_waiting) {
    PseudoTerminal& terminal = *terminal_;
    for (;;) {
        // Whether the console was closed before this read. The kernel moves everything written
        // so far into the terminal's buffer before it answers that nothing is waiting, so an
        // empty read after a close is the end. A close seen only after the read is not: the
        // shell may have written its last output and ended in between.
        const bool closed_before = terminal.is_closed();
        const ssize_t got = ::read(terminal.host(), buffer.data(), buffer.size());
        if (got > 0)
            return static_cast<std::size_t>(got) +
                   read_waiting(buffer.subspan(static_cast<std::size_t>(got)));
        if (got == 0) return 0;
        if (errno == EIO) return 0;  // every process has closed the terminal
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(last_os_error());
        if (empty_read_hook_) empty_read_hook_();
        if (closed_before) return 0;
        if (before_waiting) before_waiting();
        if (wait_ready(terminal.host(), POLLIN, terminal.closed_event())) terminal.mark_closed();
    }
}

std::expected<void, OsError> ConsoleInputEnd::write_all(std::span<const std::uint8_t> bytes) {
    PseudoTerminal& terminal = *terminal_;
    while (!bytes.empty()) {
        if (terminal.is_closed()) return std::unexpected(OsError{EPIPE});
        const ssize_t written = ::write(terminal.host(), bytes.data(), bytes.size());
        if (written > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) return std::unexpected(last_os_error());
        if (wait_ready(terminal.host(), POLLOUT, terminal.closed_event())) terminal.mark_closed();
    }
    return {};
}

void PseudoConsole::resize(ConsoleSize size) {
    winsize window{};
    window.ws_col = size.columns;
    window.ws_row = size.rows;
    ::ioctl(terminal_->host(), TIOCSWINSZ, &window);
}

void PseudoConsole::close() {
    terminal_->close();
}

int PseudoConsoleParts::host_fd() const {
    return console.host_fd();
}

int PseudoConsole::host_fd() const {
    return terminal_->host();
}

std::optional<ConsoleSize> PseudoConsole::size() const {
    winsize window{};
    if (::ioctl(terminal_->host(), TIOCGWINSZ, &window) != 0) return std::nullopt;
    return ConsoleSize{window.ws_col, window.ws_row};
}

std::expected<PseudoConsoleParts, OsError> create_pseudo_console(ConsoleSize size) {
    UniqueFd host(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!host) return std::unexpected(last_os_error());
    if (::grantpt(host.get()) != 0 || ::unlockpt(host.get()) != 0)
        return std::unexpected(last_os_error());
    // The terminal side opened through the host side, so no other file can take its place.
    UniqueFd terminal(::ioctl(host.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal) return std::unexpected(last_os_error());
    const int flags = ::fcntl(host.get(), F_GETFL);
    if (flags < 0 || ::fcntl(host.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(last_os_error());
    winsize window{};
    window.ws_col = size.columns;
    window.ws_row = size.rows;
    if (::ioctl(host.get(), TIOCSWINSZ, &window) != 0) return std::unexpected(last_os_error());
    UniqueFd closed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!closed) return std::unexpected(last_os_error());

    auto shared = std::make_shared<PseudoTerminal>(std::move(host), std::move(closed));
    return PseudoConsoleParts{PseudoConsole(shared), ConsoleOutputEnd(shared),
                              ConsoleInputEnd(shared), std::move(terminal)};
}

std::optional<ShellCommand> find_login_shell(uid_t uid) {
    if (const char* override_text = std::getenv(std::string(console_shell_variable).c_str())) {
        std::istringstream words{std::string(override_text)};
        ShellCommand command;
        for (std::string word; words >> word;) command.arguments.push_back(word);
        if (!command.arguments.empty()) {
            command.program = command.arguments.front();
            return command;
        }
    }
    auto entry = find_account(uid);
    if (!entry) return std::nullopt;
    ShellCommand command;
    command.program =
        !entry->shell.empty() ? fs::path(entry->shell) : fs::path(default_login_shell);
    // Appended: g++ 12 at -O3 reports a false overlap in `"-" + std::string`.
    command.arguments.push_back(std::string("-").append(command.program.filename().string()));
    return command;
}

fs::path shell_start_folder(uid_t uid) {
    const char* home = std::getenv("HOME");
    if (is_folder(home)) return home;
    if (auto entry = find_account(uid); entry && is_folder(entry->home.c_str())) return entry->home;
    return "/";
}

void ShellJob::terminate() {
    if (leader_) send_signal(leader_.get(), SIGKILL);
    // The shell's own process group first, in one call; then the other groups of its session.
    ::kill(-session_, SIGKILL);
    for (int round = 0; round < job_kill_rounds; ++round) {
        bool found = false;
        for (pid_t pid : all_processes()) {
            auto before = read_process_stat(pid);
            if (!before || before->session != session_ || before->state == 'Z') continue;
            UniqueFd pidfd(open_pidfd(pid));
            if (!pidfd) continue;  // ended meanwhile
            // The pidfd names one process for good; check that it is still one of the job's.
            auto now = read_process_stat(pid);
            if (!now || now->session != session_ || now->state == 'Z') continue;
            if (send_signal(pidfd.get(), SIGKILL)) found = true;
        }
        if (!found) return;
    }
}

std::optional<std::int32_t> ShellProcess::wait() {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno != EINTR) return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
    return std::nullopt;
}

void ShellProcess::reap() {
    if (pid_ <= 0) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::vector<pid_t> session_processes(pid_t session) {
    std::vector<pid_t> found;
    for (pid_t pid : all_processes()) {
        auto stat = read_process_stat(pid);
        if (stat && stat->session == session && stat->state != 'Z') found.push_back(pid);
    }
    return found;
}

std::expected<StartedShell, ShellStartError> start_shell_process(const PseudoConsoleParts& console,
                                                                 const ShellCommand& command,
                                                                 const fs::path& folder) {
    auto fail = [](ShellStartError::Stage stage, OsError error) {
        return std::unexpected(ShellStartError{stage, error});
    };
    if (command.arguments.empty()) return fail(ShellStartError::Stage::process, OsError{EINVAL});
    char terminal_path[128];
    if (::ptsname_r(console.host_fd(), terminal_path, sizeof terminal_path) != 0)
        return fail(ShellStartError::Stage::process, last_os_error());

    std::vector<std::string> arguments = command.arguments;
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    bool has_terminal_type = false;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
        if (std::string_view(*entry).starts_with("TERM=")) has_terminal_type = true;
    }
    if (!has_terminal_type) environment.emplace_back(terminal_type);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string start_folder = is_folder(folder.c_str()) ? folder.string() : "/";

    // The shell leads a session of its own; opening the terminal by its path as the first
    // terminal of that session makes it the controlling terminal. Nothing else of this process
    // goes with it: every other descriptor is closed, signals start as the system sets them.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal_path, O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    ::posix_spawn_file_actions_addchdir_np(&actions, start_folder.c_str());
    pid_t child = -1;
    const int error = ::posix_spawn(&child, command.program.c_str(), &actions, &attributes,
                                    argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) return fail(ShellStartError::Stage::process, OsError{error});

    UniqueFd leader(open_pidfd(child));
    if (!leader) {
        const OsError failure = last_os_error();
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return fail(ShellStartError::Stage::job, failure);
    }
    return StartedShell{ShellProcess(child), ShellJob(child, std::move(leader))};
}

}  // namespace lumenvale::platform
