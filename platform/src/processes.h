// Processes, as the host service sees them: the children it starts and watches (the helper, the
// tray) and the other processes it looks at when it ends copies of itself that an earlier run
// left behind.
//
// A `ProcessHandle` names one process through a pidfd, so it never mistakes another process
// that took the same pid for it: it tells whether the process has ended, waits for its end
// (reaping it when it is the caller's child) and ends it. `start_child` starts a program with
// exactly the descriptors, environment and account it is given: its standard input and output,
// inherited descriptors at 3, 4, ..., nothing else; as another account (with that account's
// groups), or as this one with its capabilities cut down to a kept few and no way to gain any
// back (no_new_privs).
//
// `list_processes` and `query_process_image` read /proc; a process may end while it is read, so
// every answer about another process is a snapshot.
//
// Blocking calls; a `ProcessHandle` belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/os_error.h"

namespace lumenvale::platform {

struct ChildStart;

class ProcessHandle {
  public:
    ProcessHandle() = default;
    // A handle of the running process `pid`; fails when there is none.
    static std::expected<ProcessHandle, OsError> open(pid_t pid);

    pid_t pid() const { return pid_; }
    explicit operator bool() const { return static_cast<bool>(pidfd_); }

    // True once the process has ended (a child of the caller is reaped then).
    bool has_ended();
    // Waits up to `limit` for the end; true when it has ended.
    bool wait_for(std::chrono::milliseconds limit);
    // Ends the process at once (SIGKILL); nothing happens when it has already ended.
    void terminate();
    // Asks the process to stop (SIGTERM).
    void request_stop();

  private:
    ProcessHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    friend std::expected<ProcessHandle, OsError> start_child(const ChildStart& start);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

// One running process: its pid, its parent's pid and its program file's name ("lumenvale-host").
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string program_name;
};
// Every process whose program file can be read (all of them for the superuser).
std::vector<ProcessEntry> list_processes();

// A process's program file and the time it started (in clock ticks since the machine booted);
// none when the process has ended or cannot be looked at. A program file that was deleted or
// replaced since it started has no path any more: none.
struct ProcessImage {
    std::filesystem::path program;
    std::uint64_t start_time = 0;
};
std::optional<ProcessImage> query_process_image(pid_t pid);

// The capabilities a restricted child keeps (Linux capability numbers).
inline constexpr int capability_chown = 0;

struct ChildStart {
    std::filesystem::path program;
    std::vector<std::string> arguments;    // after the program's name
    std::vector<std::string> environment;  // the whole environment, "NAME=value"
    int standard_input = -1;               // -1: the null device
    int standard_output = -1;              // also its standard error; -1: the null device
    std::vector<int> inherited;            // open in the child at 3, 4, ... in this order
    // Run as this account, with its primary and supplementary groups.
    std::optional<uid_t> account;
    // Stay this account, keep only these capabilities and set no_new_privs.
    std::optional<std::vector<int>> kept_capabilities;
};
std::expected<ProcessHandle, OsError> start_child(const ChildStart& start);

// The state of a process's capabilities and no_new_privs flag, as /proc shows it (for checks).
struct ProcessPrivileges {
    std::uint64_t effective = 0;
    std::uint64_t permitted = 0;
    std::uint64_t bounding = 0;
    bool no_new_privs = false;
};
std::optional<ProcessPrivileges> query_process_privileges(pid_t pid);

}  // namespace lumenvale::platform
