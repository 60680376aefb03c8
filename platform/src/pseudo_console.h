// Pseudo-consoles, the shells that run in them, and the jobs that hold everything a shell starts.
//
// A pseudo-console is a real pseudo-terminal. Its terminal side becomes the shell's standard
// input, output and error and its controlling terminal; its host side is split into three
// parts with one owner each, like the three handles of a console: the output end (the reader
// thread reads what the shell writes), the input end (the writer thread types into the shell)
// and the console itself (resize and close, shared by the agent and the shell's waiter).
// Closing the console ends reads and writes on the other two ends once what the shell already
// wrote has been read, even while another process still holds the terminal open.
//
// A shell starts in a session of its own, as its leader; its job is that session: ending the
// job kills every process still in it, the background jobs of an interactive shell included
// (they have process groups of their own inside the session). A process that starts a session
// of its own leaves the job. Processes are named by pidfds, so a pid that is reused while the
// job ends is never signalled by mistake.
//
// The shell is the account's login shell from the password database, started as a login shell
// ("-bash"). LV_CONSOLE_SHELL, when set, names the command line to run instead (words split at
// blanks); tests and demos use it for accounts whose login shell refuses to run.
//
// Thread use: the console's operations may be called from any thread at once (resize against
// close); each end belongs to one thread; a job is ended under its owner's lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/os_error.h"

namespace lumenvale::platform {

inline constexpr std::string_view console_shell_variable = "LV_CONSOLE_SHELL";

struct ConsoleSize {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
};

// State shared by the three ends of one pseudo-terminal.
class PseudoTerminal;

// What the shell writes: read by one thread.
class ConsoleOutputEnd {
  public:
    explicit ConsoleOutputEnd(std::shared_ptr<PseudoTerminal> terminal)
        : terminal_(std::move(terminal)) {}
    // Waits for output and reads up to `buffer.size()` bytes: all that is waiting, up to that
    // size. 0 is the end: every process has closed the terminal, or the console was closed and
    // everything written before was read.
    std::expected<std::size_t, OsError> read(std::span<std::uint8_t> buffer);
    // The same; `before_waiting` runs each time the read is about to wait for the shell to
    // write more (nothing is waiting and the console is open). A caller that holds back what it
    // read hands it on there, so nothing it holds waits for the shell's next output.
    std::expected<std::size_t, OsError> read(std::span<std::uint8_t> buffer,
                                             const std::function<void()>& before_waiting);

    // Tests only: runs each time a read has found nothing waiting, before the read decides
    // whether that is the end (where output and a close may slip in).
    void on_empty_read_for_tests(std::function<void()> hook) { empty_read_hook_ = std::move(hook); }

  private:
    std::shared_ptr<PseudoTerminal> terminal_;
    // The bytes already waiting after a read that found some, up to `rest.size()`.
    std::size_t read_waiting(std::span<std::uint8_t> rest);

    std::function<void()> empty_read_hook_;
};

// What the shell reads: written by one thread.
class ConsoleInputEnd {
  public:
    explicit ConsoleInputEnd(std::shared_ptr<PseudoTerminal> terminal)
        : terminal_(std::move(terminal)) {}
    // Writes all of `bytes`, waiting while the terminal's input is full. Fails once the
    // terminal is gone or the console was closed.
    std::expected<void, OsError> write_all(std::span<const std::uint8_t> bytes);

  private:
    std::shared_ptr<PseudoTerminal> terminal_;
};

// The console itself.
class PseudoConsole {
  public:
    explicit PseudoConsole(std::shared_ptr<PseudoTerminal> terminal)
        : terminal_(std::move(terminal)) {}
    // Sets the window size (the foreground process group is told with SIGWINCH).
    void resize(ConsoleSize size);
    // Ends the two ends' reads and writes (see above). Later calls do nothing.
    void close();
    // The terminal's current window size; none once it cannot be read.
    std::optional<ConsoleSize> size() const;
    int host_fd() const;

  private:
    std::shared_ptr<PseudoTerminal> terminal_;
};

struct PseudoConsoleParts {
    PseudoConsole console;
    ConsoleOutputEnd output;
    ConsoleInputEnd input;
    // The terminal side, held open until the shell has it; dropped then, so that the host side
    // sees the terminal's end when the shell's processes are gone.
    UniqueFd terminal;

    int host_fd() const;
};

// Makes a pseudo-terminal of the given size. The failure is the system's error code.
std::expected<PseudoConsoleParts, OsError> create_pseudo_console(ConsoleSize size);

// The program to start and its arguments (the first one is the name the program sees).
struct ShellCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};

// LV_CONSOLE_SHELL split at blanks when it is set and not blank; otherwise the login shell of
// the account `uid` from the password database ("/bin/sh" when the entry names none), with the
// name "-" + its file name so that it runs as a login shell. None when the account has no entry.
std::optional<ShellCommand> find_login_shell(uid_t uid);

// HOME when it is set and names a folder, else the account's home folder from the password
// database when that is a folder, else "/".
std::filesystem::path shell_start_folder(uid_t uid);

// The job of one shell: its session.
class ShellJob {
  public:
    ShellJob(pid_t session, UniqueFd leader) : session_(session), leader_(std::move(leader)) {}
    // Kills every process in the session, until none is left (at most a few rounds, for
    // processes started while it ran). Processes of other accounts are left alone.
    void terminate();
    pid_t session() const { return session_; }

  private:
    pid_t session_;
    UniqueFd leader_;  // a pidfd of the session's leader
};

// The shell's process, waited for by one thread.
class ShellProcess {
  public:
    explicit ShellProcess(pid_t pid) : pid_(pid) {}

    pid_t pid() const { return pid_; }
    // Waits for the process to end, without reaping it: its exit code (128 + the signal's
    // number when a signal ended it), or none when the wait failed.
    std::optional<std::int32_t> wait();
    // Reaps the ended process. Until then its pid, which is also its job's session id, cannot
    // be taken by another process, so the job is ended before this.
    void reap();

  private:
    pid_t pid_;
};

struct StartedShell {
    ShellProcess process;
    ShellJob job;
};

// Why a shell did not start: the process could not be made, or its job could not be held.
struct ShellStartError {
    enum class Stage { process, job };
    Stage stage = Stage::process;
    OsError os;
};

// Starts `command` in a new session whose controlling terminal is the pseudo-terminal, in
// `folder`, with this process's environment (TERM set to "xterm-256color" when it is unset).
// The terminal side of `console` is left open; the caller drops it.
std::expected<StartedShell, ShellStartError> start_shell_process(
    const PseudoConsoleParts& console, const ShellCommand& command,
    const std::filesystem::path& folder);

// Every process of the session `session` (for tests and for ending jobs).
std::vector<pid_t> session_processes(pid_t session);

}  // namespace lumenvale::platform
