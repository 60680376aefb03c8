// Keeps every process a test starts from outliving the test, also when the test is killed with
// SIGKILL: the processes live in a PID namespace of their own, whose first process is bound to
// the test by PR_SET_PDEATHSIG. When that first process dies the kernel kills every other
// process of the namespace, whatever sessions and process groups they made for themselves (as a
// service manager's double fork does). Needs root.
//
// The namespaces belong to one thread of the test's, on which `run` runs the code that starts
// processes; that thread also has a mount namespace of its own in which /proc shows the PID
// namespace, so that the processes find each other there. The test's other threads keep the
// machine's /proc and PID numbers. Code given to `run` must not start threads (a thread cannot
// be created once its creator's children go to another PID namespace).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lumenvale::platform::testing {

class ProcessNamespace {
  public:
    // With `own_network` the processes also get a network namespace of their own, in which
    // nothing is set up (not even the loopback link).
    explicit ProcessNamespace(bool own_network = false) {
        const int flags = CLONE_NEWNS | CLONE_NEWPID | (own_network ? CLONE_NEWNET : 0);
        worker_ = std::thread([this, flags] { serve(flags); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return started_; });
    }
    ~ProcessNamespace() {
        kill_all();
        if (alive_ >= 0) ::close(alive_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    ProcessNamespace(const ProcessNamespace&) = delete;
    ProcessNamespace& operator=(const ProcessNamespace&) = delete;

    // Empty when the namespace is up; else what failed.
    const std::string& failure() const { return failure_; }

    // The namespace's first process, as the test's threads number it (0 once it is gone).
    pid_t first_process() const { return first_; }

    // Runs `body` on the namespace's thread and returns when it has: every process it starts
    // lives in the namespace.
    void run(const std::function<void()>& body) {
        std::unique_lock lock(mutex_);
        task_ = &body;
        changed_.notify_all();
        changed_.wait(lock, [this] { return task_ == nullptr; });
    }

    // Kills every process of the namespace and returns once they have all ended (the kernel
    // ends the first process only after the others).
    void kill_all() {
        if (first_ <= 0) return;
        ::kill(first_, SIGKILL);
        while (::waitpid(first_, nullptr, 0) < 0 && errno == EINTR) {
        }
        first_ = 0;
    }

  private:
    void serve(int flags) {
        setup(flags);
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || task_ != nullptr; });
            if (stopping_) return;
            (*task_)();
            task_ = nullptr;
            changed_.notify_all();
        }
    }

    void fail(const std::string& what) { failure_ = what + ": " + std::to_string(errno); }

    // On the namespace's thread: its own namespaces, the first process, and /proc.
    void setup(int flags) {
        if (::unshare(flags) != 0) return fail("unshare");
        // Nothing mounted here reaches the machine's mount table.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("private mounts");
        int ready[2];
        int alive[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return fail("pipe");
        if (::pipe2(alive, O_CLOEXEC) != 0) return fail("pipe");
        const pid_t first = ::fork();
        if (first < 0) return fail("fork");
        if (first == 0) first_process_body(ready[1], alive[0]);
        ::close(ready[1]);
        ::close(alive[0]);
        alive_ = alive[1];
        char answer = 0;
        const ssize_t got = ::read(ready[0], &answer, 1);
        ::close(ready[0]);
        first_ = first;
        if (got != 1 || answer != 'y') {
            errno = got == 1 ? answer : 0;
            fail("mounting /proc in the namespace");
        }
    }

    // The namespace's first process: it mounts /proc for the namespace, then reaps the
    // processes left to it until the test (the thread that forked it) goes.
    [[noreturn]] static void first_process_body(int ready, int alive) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Of the test's descriptors only the two pipes stay open here.
        const int low = ready < alive ? ready : alive;
        const int high = ready < alive ? alive : ready;
        ::close_range(0, static_cast<unsigned>(low) - 1, 0);
        ::close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
        ::close_range(static_cast<unsigned>(high) + 1, ~0u, 0);
        // The test may have gone before PR_SET_PDEATHSIG was set: its end of `alive` is closed.
        pollfd check{alive, POLLIN, 0};
        if (::poll(&check, 1, 0) != 0) ::_exit(1);
        char answer = 'y';
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            answer = static_cast<char>(errno);
        (void)::write(ready, &answer, 1);
        ::close(ready);
        sigset_t child_ended;
        sigemptyset(&child_ended);
        sigaddset(&child_ended, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
        const int ended = ::signalfd(-1, &child_ended, SFD_CLOEXEC);
        if (ended < 0) ::_exit(1);
        for (;;) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            pollfd wait[2] = {{ended, POLLIN, 0}, {alive, POLLIN, 0}};
            if (::poll(wait, 2, -1) < 0) continue;
            if (wait[1].revents != 0) ::_exit(0);
            signalfd_siginfo info;
            (void)::read(ended, &info, sizeof info);
        }
    }

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool stopping_ = false;
    const std::function<void()>* task_ = nullptr;
    std::string failure_;
    pid_t first_ = 0;
    int alive_ = -1;
};

}  // namespace lumenvale::platform::testing
