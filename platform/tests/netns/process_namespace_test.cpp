// The tests' process namespace against the service manager's stand-in: a service that puts a
// process of its own in a new session (out of reach of the stand-in's process-group kill, as a
// program that detaches is) is found by the stand-in inside the namespace, and none of it
// outlives a test that is killed with SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/src/program_runner.h"
#include "platform/tests/support/process_namespace.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::platform::testing {
namespace {

namespace fs = std::filesystem;

struct Seen {
    std::string command;  // the name in /proc/<pid>/stat
    long session = 0;
};

// The PID namespace a process is in, as /proc names it ("pid:[…]"); empty when it is gone.
std::string pid_namespace_of(pid_t pid) {
    std::error_code error;
    const fs::path link = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error);
    return error ? std::string() : link.string();
}

// Every live process of the namespace `name`, with its command name and session.
std::map<pid_t, Seen> processes_in(const std::string& name) {
    std::map<pid_t, Seen> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(entry);
        if (pid_namespace_of(pid) != name) continue;
        const std::string stat = read_file(it->path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // After the name: state, parent, process group, session.
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0, group = 0, session = 0;
        rest >> state >> parent >> group >> session;
        if (state == "Z") continue;
        found[pid] = {stat.substr(open + 1, close - open - 1), session};
    }
    return found;
}

// Reads from `fd` up to a line "." or the end.
std::string read_report(int fd) {
    std::string text;
    char chunk[512];
    while (text.find("\n.\n") == std::string::npos) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

TEST(ProcessNamespace, NothingTheServicesStartedOutlivesAKilledTest) {
    Sandbox sandbox;
    const fs::path state = sandbox.file("systemctl-state");
    const fs::path started = sandbox.file("started");
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    fs::create_directories(sandbox.file("systemd"));
    {
        std::ofstream unit(sandbox.file("systemd") / "detaching.service");
        unit << "[Service]\nExecStart=/bin/sh -c \"/usr/bin/setsid -f /bin/sleep infinity; "
                "echo started > "
             << started.string() << "; exec /bin/sleep infinity\"\n";
    }
    const std::string systemctl = std::string(LV_SOURCE_DIR) + "/tools/service_manager/systemctl";

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // The child stands for a test: it starts the service in its process namespace and reports
    // the namespace's first process and what the stand-in shows of the service.
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        ::close(report[0]);
        ::setenv("LV_ROOT", sandbox.roots.sandbox.c_str(), 1);
        ::setenv("LV_SYSTEMCTL_STATE", state.c_str(), 1);
        std::string text;
        {
            ProcessNamespace processes;
            text = processes.failure();
            if (text.empty()) {
                processes.run([&] {
                    const auto start = run_captured(systemctl, {"start", "detaching.service"}, "/");
                    if (!start || start->exit_code != 0u) {
                        text = "not started";
                        return;
                    }
                    // The service has put its detached process in place.
                    std::ifstream(started) >> text;
                    const auto shown = run_captured(
                        systemctl, {"show", "--property=ActiveState,MainPID", "detaching.service"},
                        "/");
                    text = std::to_string(processes.first_process()) + "\n" +
                           (shown ? shown->standard_output : std::string());
                });
            }
            text += "\n.\n";
            (void)::write(report[1], text.data(), text.size());
            for (;;) ::pause();
        }
    }
    ::close(report[1]);
    const std::string text = read_report(report[0]);
    ::close(report[0]);
    const pid_t first = std::atoi(text.c_str());
    ASSERT_GT(first, 0) << text;
    // The stand-in reads /proc inside the namespace and finds its service there.
    EXPECT_NE(text.find("ActiveState=active\n"), std::string::npos) << text;

    const std::string name = pid_namespace_of(first);
    ASSERT_NE(name, "");
    ASSERT_NE(name, pid_namespace_of(::getpid()));
    const auto running = processes_in(name);
    std::map<long, int> sleepers_by_session;
    for (const auto& [pid, seen] : running)
        if (seen.command == "sleep") ++sleepers_by_session[seen.session];
    // The service's own process and the detached one, each in a session of its own.
    EXPECT_EQ(sleepers_by_session.size(), 2u) << text;

    std::vector<pollfd> ends;
    for (const auto& [pid, seen] : running) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) ends.push_back({fd, POLLIN, 0});
    }
    ASSERT_GE(ends.size(), 4u);  // the first process, the supervisor and the two sleepers

    ASSERT_EQ(::kill(test, SIGKILL), 0);
    ASSERT_EQ(::waitpid(test, nullptr, 0), test);
    // Each process of the namespace ends.
    for (auto& end : ends) {
        while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
        }
        EXPECT_NE(end.revents & POLLIN, 0);
        ::close(end.fd);
    }
    EXPECT_TRUE(processes_in(name).empty());
}

}  // namespace
}  // namespace lumenvale::platform::testing
