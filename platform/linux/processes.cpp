#include "platform/src/processes.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>

#include "platform/src/account_entry.h"

namespace lumenvale::platform {

namespace fs = std::filesystem;

namespace {

std::expected<UniqueFd, OsError> pidfd_of(pid_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return std::unexpected(last_os_error());
    return UniqueFd(static_cast<int>(fd));
}

// A small file of /proc, whole.
std::optional<std::string> read_proc_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program file of a process; none when it is gone or was deleted.
std::optional<fs::path> program_of(pid_t pid) {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || path.empty()) return std::nullopt;
    if (path.string().ends_with(" (deleted)")) return std::nullopt;
    return path;
}

// Fields 4 (parent) and 22 (start time) of /proc/<pid>/stat; the name in field 2 may hold any
// character, so the fields are counted from its closing parenthesis.
struct StatFields {
    pid_t parent = 0;
    std::uint64_t start_time = 0;
};
std::optional<StatFields> stat_fields(pid_t pid) {
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    std::string field;
    StatFields result;
    // After the name: state (3), parent (4), ..., start time (22).
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 4) result.parent = static_cast<pid_t>(std::stol(field));
        if (number == 22) result.start_time = std::stoull(field);
    }
    if (!fields) return std::nullopt;
    return result;
}

std::optional<std::uint64_t> hex_field(const std::string& status, std::string_view key) {
    const auto at = status.find(std::string(key) + ":\t");
    if (at == std::string::npos) return std::nullopt;
    const char* begin = status.data() + at + key.size() + 2;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(begin, status.data() + status.size(), value, 16);
    if (error != std::errc{}) return std::nullopt;
    return value;
}

int last_capability() {
    if (auto text = read_proc_file("/proc/sys/kernel/cap_last_cap")) {
        int value = 0;
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (error == std::errc{} && value > 0 && value < 64) return value;
    }
    return CAP_LAST_CAP;
}

// In the child, before exec: keeps only `kept` of the capabilities and sets no_new_privs.
// Only system calls: the parent may have had other threads.
bool restrict_capabilities(const std::vector<int>& kept, int last) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    std::uint64_t mask = 0;
    for (int cap : kept) mask |= std::uint64_t{1} << cap;
    for (int cap = 0; cap <= last; ++cap) {
        if ((mask >> cap) & 1) continue;
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return false;
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int i = 0; i < 2; ++i) {
        const auto half = static_cast<std::uint32_t>(mask >> (32 * i));
        data[i].effective = half;
        data[i].permitted = half;
        data[i].inheritable = 0;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

[[noreturn]] void child_fails(int report_fd) {
    const int code = errno;
    if (::write(report_fd, &code, sizeof code) < 0) {
        // the parent then sees the pipe end without a code
    }
    ::_exit(127);
}

}  // namespace

std::expected<ProcessHandle, OsError> ProcessHandle::open(pid_t pid) {
    auto fd = pidfd_of(pid);
    if (!fd) return std::unexpected(fd.error());
    return ProcessHandle(pid, std::move(*fd));
}

bool ProcessHandle::has_ended() {
    return wait_for(std::chrono::milliseconds(0));
}

bool ProcessHandle::wait_for(std::chrono::milliseconds limit) {
    if (!pidfd_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{pidfd_.get(), POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (polled > 0) {
            // Reaps it when it is this process's child; another's child needs no reaping here.
            siginfo_t info{};
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                            WEXITED | WNOHANG) < 0 &&
                   errno == EINTR) {
            }
            return true;
        }
        if (polled < 0 && errno != EINTR) return false;
        if (polled == 0 && left.count() <= 0) return false;
    }
}

void ProcessHandle::terminate() {
    if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

void ProcessHandle::request_stop() {
    if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
}

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        pid_t pid = 0;
        auto [stop, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (failed != std::errc{} || stop != name.data() + name.size()) continue;
        const auto program = program_of(pid);
        const auto fields = stat_fields(pid);
        if (!program || !fields) continue;
        found.push_back({pid, fields->parent, program->filename().string()});
    }
    return found;
}

std::optional<ProcessImage> query_process_image(pid_t pid) {
    auto handle = pidfd_of(pid);
    if (!handle) return std::nullopt;
    auto program = program_of(pid);
    auto fields = stat_fields(pid);
    if (!program || !fields) return std::nullopt;
    // What was read belongs to the process the pidfd names only while it lives.
    if (::syscall(SYS_pidfd_send_signal, handle->get(), 0, nullptr, 0) != 0) return std::nullopt;
    return ProcessImage{std::move(*program), fields->start_time};
}

std::expected<ProcessHandle, OsError> start_child(const ChildStart& start) {
    // Everything the child needs is made before the fork: after it only system calls run.
    std::vector<std::string> argv_text{start.program.string()};
    argv_text.insert(argv_text.end(), start.arguments.begin(), start.arguments.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = start.environment;
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<gid_t> groups;
    gid_t group = 0;
    if (start.account) {
        const auto account = find_account(*start.account);
        if (!account) return std::unexpected(OsError{ESRCH});
        group = account->group;
        int count = 64;
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(account->name.c_str(), group, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(account->name.c_str(), group, groups.data(), &count) < 0)
                return std::unexpected(OsError{EINVAL});
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    const int last_cap = last_capability();

    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_in || !null_out) return std::unexpected(last_os_error());
    const int input = start.standard_input >= 0 ? start.standard_input : null_in.get();
    const int output = start.standard_output >= 0 ? start.standard_output : null_out.get();

    std::vector<int> lifted(start.inherited.size());
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(last_os_error());
    if (pid == 0) {
        const int fail_fd = report_write.get();
        // Every source first moves above the numbers it will be put at.
        const int floor = static_cast<int>(3 + start.inherited.size() + 8);
        auto lift = [&](int fd) {
            const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, std::max(floor, fail_fd + 1));
            if (lifted < 0) child_fails(fail_fd);
            return lifted;
        };
        const int in = lift(input);
        const int out = lift(output);
        for (std::size_t i = 0; i < start.inherited.size(); ++i)
            lifted[i] = lift(start.inherited[i]);
        const int report_fd = lift(fail_fd);
        if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(out, STDERR_FILENO) < 0)
            child_fails(report_fd);
        for (std::size_t i = 0; i < lifted.size(); ++i) {
            if (::dup2(lifted[i], static_cast<int>(3 + i)) < 0) child_fails(report_fd);
        }
        const auto first_closed = static_cast<unsigned>(3 + lifted.size());
        // The report pipe is close-on-exec and above the kept numbers; it stays open until exec.
        if (first_closed < static_cast<unsigned>(report_fd)) {
            ::syscall(SYS_close_range, first_closed, static_cast<unsigned>(report_fd - 1), 0);
        }
        ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), UINT_MAX, 0);
        if (start.account) {
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(group) != 0 ||
                ::setuid(*start.account) != 0)
                child_fails(report_fd);
        } else if (start.kept_capabilities) {
            if (!restrict_capabilities(*start.kept_capabilities, last_cap)) child_fails(report_fd);
        }
        ::sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        child_fails(report_fd);
    }
    report_write.reset();
    auto pidfd = pidfd_of(pid);
    // The child reports an errno before exec, or the pipe closes at exec.
    int code = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof code)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(OsError{code});
    }
    if (!pidfd) {
        // Without a pidfd the child cannot be watched safely: end it.
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(pidfd.error());
    }
    return ProcessHandle(pid, std::move(*pidfd));
}

std::optional<ProcessPrivileges> query_process_privileges(pid_t pid) {
    auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    ProcessPrivileges result;
    const auto effective = hex_field(*status, "CapEff");
    const auto permitted = hex_field(*status, "CapPrm");
    const auto bounding = hex_field(*status, "CapBnd");
    if (!effective || !permitted || !bounding) return std::nullopt;
    result.effective = *effective;
    result.permitted = *permitted;
    result.bounding = *bounding;
    const auto at = status->find("NoNewPrivs:\t");
    result.no_new_privs = at != std::string::npos && status->compare(at + 12, 1, "1") == 0;
    return result;
}

}  // namespace lumenvale::platform
