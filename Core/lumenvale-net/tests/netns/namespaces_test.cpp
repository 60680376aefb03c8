// The namespace helper cleans up after a test that was killed before its destructors ran: a new
// `Namespaces` removes the namespaces (and what runs inside them) of an owner that is gone, and
// leaves those of an owner that still runs, and every namespace whose name does not say its
// owner. The owners are real processes that make their namespaces with the helper and are killed
// with SIGKILL. Needs root.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lumenvale-net/tests/support/nat_bed.h"

namespace lumenvale::net::testing {
namespace {

namespace fs = std::filesystem;

bool namespace_exists(const std::string& name) {
    return fs::exists("/run/netns/" + name);
}

// True while the process exists and is not a zombie.
bool process_runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits for a killed process to end; the count bounds a hang only.
bool ends(pid_t pid) {
    for (int i = 0; i < 400 && process_runs(pid); ++i) ::usleep(25'000);
    return !process_runs(pid);
}

// A process that makes one namespace with the helper, starts `sleep` inside it, and waits for
// its end; the test kills it when it wants.
struct Owner {
    pid_t pid = -1;
    std::string ns, directory;
    pid_t inside = -1;  // the sleep running in the namespace

    explicit Owner(const std::string& role) {
        int pipe_fds[2];
        // Close-on-exec: the sleep must not hold the write end open, or the read never ends.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::close(pipe_fds[0]);
            try {
                Namespaces namespaces;
                const std::string name = namespaces.add(role);
                // Never stopped: the owner dies with SIGKILL and the sleep stays behind.
                new ChildProcess({"ip", "netns", "exec", name, "sleep", "1000"}, "/dev/null");
                // Told once the sleep runs inside the namespace; the count bounds a hang only.
                std::string inside;
                for (int i = 0; i < 400 && inside.empty(); ++i) {
                    inside = run_command("ip netns pids " + name).output;
                    if (inside.empty()) ::usleep(25'000);
                }
                const std::string line = name + " " + namespaces.directory() + " " + inside;
                if (::write(pipe_fds[1], line.data(), line.size()) < 0) ::_exit(1);
                ::close(pipe_fds[1]);
                for (;;) ::pause();
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(pipe_fds[1]);
        std::string said;
        char buffer[512];
        ssize_t got;
        while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) said.append(buffer, got);
        ::close(pipe_fds[0]);
        std::istringstream fields(said);
        fields >> ns >> directory >> inside;
        if (ns.empty() || inside <= 0) {
            kill();
            throw std::runtime_error("the owner made no namespace");
        }
    }

    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }
    // Also when the test failed half-way: nothing stays behind.
    ~Owner() {
        kill();
        remove_stale_namespaces();
    }
};

TEST(Namespaces, AtStartRemoveTheNamespacesOfOwnersThatAreGoneOnly) {
    Owner gone("gone");
    Owner alive("alive");
    const pid_t gone_pid = gone.pid;
    // A name that does not say its owner in full (as the helper once named them), with the
    // number of a process that is gone: never taken for ours.
    const std::string foreign = "lvn" + std::to_string(gone_pid) + "-pub";
    ASSERT_EQ(run_command("ip netns add " + foreign).status, 0);
    ASSERT_TRUE(namespace_exists(gone.ns));
    ASSERT_TRUE(process_runs(gone.inside));
    // Killed, its destructors never run: the namespace and the sleep inside stay behind.
    gone.kill();

    {
        Namespaces fresh;
        EXPECT_FALSE(namespace_exists(gone.ns));
        EXPECT_TRUE(ends(gone.inside));
        EXPECT_TRUE(namespace_exists(alive.ns));
        EXPECT_TRUE(process_runs(alive.inside));
        EXPECT_TRUE(namespace_exists(foreign));
    }
    run_command("ip netns del " + foreign);

    // The other owner's turn once it is killed too.
    alive.kill();
    Namespaces again;
    EXPECT_FALSE(namespace_exists(alive.ns));
    EXPECT_TRUE(ends(alive.inside));
}

TEST(Namespaces, TheOwnerIsReadFromTheWholeNameOnly) {
    struct Case {
        const char* name;
        std::optional<pid_t> owner;
    };
    for (const Case& c : {
             Case{"lvn4242-0-pub", 4242},
             Case{"lvn4242-17-nat-a", 4242},
             Case{"lvn424201-pub", std::nullopt},  // no count
             Case{"lvn4242-0-", std::nullopt},     // no role
             Case{"lvn-0-pub", std::nullopt},
             Case{"lvn0-0-pub", std::nullopt},
             Case{"lvn99999999999-0-pub", std::nullopt},
             Case{"lvn4242-0-pub;reboot", std::nullopt},
             Case{"lvd-a-4242", std::nullopt},
         }) {
        EXPECT_EQ(namespace_owner(c.name), c.owner) << c.name;
    }
}

}  // namespace
}  // namespace lumenvale::net::testing
