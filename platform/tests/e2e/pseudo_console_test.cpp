// Pseudo-consoles with real shells in real pseudo-terminals: what the shell sees of its
// terminal, resizing, exit codes, ending a job with its background processes, and closing the
// console while another process still holds the terminal.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/src/pseudo_console.h"

namespace lumenvale::platform {
namespace {

using namespace std::chrono_literals;

struct RunningShell {
    PseudoConsoleParts console;
    StartedShell shell;
};

RunningShell start(const std::vector<std::string>& arguments, ConsoleSize size = {80, 24}) {
    auto console = create_pseudo_console(size);
    if (!console) throw std::runtime_error("no pseudo-console: " + console.error().text());
    auto started = start_shell_process(*console, ShellCommand{arguments.front(), arguments}, "/");
    if (!started) throw std::runtime_error("no shell: " + started.error().os.text());
    console->terminal.reset();
    return RunningShell{std::move(*console), std::move(*started)};
}

// Reads until `needle` appears (true) or the output ends or `limit` passes (false).
bool read_until(ConsoleOutputEnd& output, std::string& seen, std::string_view needle,
                std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, 4096> buffer;
    while (seen.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        auto got = output.read(buffer);
        if (!got || *got == 0) return false;
        seen.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    return true;
}

// Reads everything until the end of the output.
std::string read_to_end(ConsoleOutputEnd& output) {
    std::string all;
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        auto got = output.read(buffer);
        if (!got || *got == 0) return all;
        all.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

bool session_empties(pid_t session, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!session_processes(session).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(PseudoConsole, ShellSeesATerminalOfTheGivenSize) {
    auto running =
        start({"/bin/sh", "-c", "stty size; tty; printf 'M%d\\n' 42; exit 3"}, {132, 43});
    const std::string output = read_to_end(running.console.output);
    EXPECT_NE(output.find("43 132"), std::string::npos) << output;
    EXPECT_NE(output.find("/dev/pts/"), std::string::npos) << output;
    EXPECT_NE(output.find("M42\r\n"), std::string::npos) << output;
    EXPECT_EQ(running.shell.process.wait(), 3);
    running.shell.job.terminate();
    running.shell.process.reap();
}

TEST(PseudoConsole, ResizeReachesTheShell) {
    auto running = start({"/bin/sh"});
    std::string seen;
    const std::uint8_t first[] = "stty size; echo A''A\n";
    ASSERT_TRUE(running.console.input.write_all(std::span(first, sizeof first - 1)));
    ASSERT_TRUE(read_until(running.console.output, seen, "24 80"));
    ASSERT_TRUE(read_until(running.console.output, seen, "AA"));
    running.console.console.resize({100, 30});
    ASSERT_EQ(running.console.console.size()->columns, 100);
    const std::uint8_t second[] = "stty size; exit 0\n";
    ASSERT_TRUE(running.console.input.write_all(std::span(second, sizeof second - 1)));
    EXPECT_TRUE(read_until(running.console.output, seen, "30 100")) << seen;
    EXPECT_EQ(running.shell.process.wait(), 0);
    running.shell.job.terminate();
    running.shell.process.reap();
}

TEST(PseudoConsole, EndingTheJobEndsEveryProcessOfTheShell) {
    // An interactive shell puts background jobs in process groups of their own.
    auto running = start({"/bin/bash", "--norc", "--noprofile", "-i"});
    const std::uint8_t commands[] = "sleep 1000 & sleep 1001 & echo start''ed\n";
    ASSERT_TRUE(running.console.input.write_all(std::span(commands, sizeof commands - 1)));
    std::string seen;
    ASSERT_TRUE(read_until(running.console.output, seen, "started")) << seen;
    const pid_t session = running.shell.job.session();
    EXPECT_EQ(session, running.shell.process.pid());
    for (int i = 0; i < 500 && session_processes(session).size() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(session_processes(session).size(), 3u);

    running.shell.job.terminate();
    EXPECT_EQ(running.shell.process.wait(), 128 + SIGKILL);
    EXPECT_TRUE(session_empties(session));
    running.shell.process.reap();
}

TEST(PseudoConsole, ClosingEndsTheOutputWhileABackgroundProcessHoldsTheTerminal) {
    auto running = start({"/bin/sh", "-c", "sleep 1000 & echo bye"});
    EXPECT_EQ(running.shell.process.wait(), 0);
    // The sleep keeps the terminal open, so its end never comes by itself.
    std::string seen;
    ASSERT_TRUE(read_until(running.console.output, seen, "bye"));
    std::thread closer([&] {
        std::this_thread::sleep_for(200ms);
        running.console.console.close();
    });
    const auto before = std::chrono::steady_clock::now();
    seen += read_to_end(running.console.output);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    closer.join();
    // Writing fails once the console is closed.
    const std::uint8_t late[] = "x";
    EXPECT_FALSE(running.console.input.write_all(std::span(late, 1)));
    running.shell.job.terminate();
    EXPECT_TRUE(session_empties(running.shell.job.session()));
    running.shell.process.reap();
}

TEST(PseudoConsole, OutputWrittenJustBeforeTheCloseIsRead) {
    // The moment that loses output if it is misjudged: a read finds nothing waiting, then the
    // shell writes its last bytes and ends and the console is closed, all before the reader
    // decides whether its empty read was the end.
    auto console = create_pseudo_console({80, 24});
    ASSERT_TRUE(console) << console.error().text();
    UniqueFd terminal = std::move(console->terminal);  // a process that still holds it
    const std::string_view last = "the last line";
    bool slipped_in = false;
    console->output.on_empty_read_for_tests([&] {
        if (std::exchange(slipped_in, true)) return;
        ASSERT_EQ(::write(terminal.get(), last.data(), last.size()),
                  static_cast<ssize_t>(last.size()));
        console->console.close();
    });
    const std::string seen = read_to_end(console->output);
    EXPECT_TRUE(slipped_in);
    EXPECT_EQ(seen, last);
}

TEST(PseudoConsole, AReadRunsItsHookOnlyWhenItIsAboutToWaitForOutput) {
    auto console = create_pseudo_console({80, 24});
    ASSERT_TRUE(console) << console.error().text();
    UniqueFd terminal = std::move(console->terminal);
    const auto write_terminal = [&](std::string_view text) {
        ASSERT_EQ(::write(terminal.get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    };
    std::atomic<int> hooks{0};
    // The hook writes the next output itself, so the read it runs in has something to wake for.
    const std::function<void()> hook = [&] {
        if (hooks.fetch_add(1) == 0) write_terminal("two");
    };
    // Should the hook not run, this still ends the wait, and the checks below fail.
    std::atomic<bool> done{false};
    std::thread rescue([&] {
        for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(50ms);
        if (!done.load()) write_terminal("late");
    });
    std::array<std::uint8_t, 64> buffer;
    const auto text = [&](std::size_t count) {
        return std::string(reinterpret_cast<const char*>(buffer.data()), count);
    };

    // Output already waiting: read without the hook. Nothing waiting: the hook runs once,
    // before the read waits, and the read takes what came.
    write_terminal("one");
    const auto first = console->output.read(buffer, hook);
    const std::string first_text = first ? text(*first) : "";
    const int hooks_after_first = hooks.load();
    const auto second = console->output.read(buffer, hook);
    done = true;
    rescue.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first_text, "one");
    EXPECT_EQ(hooks_after_first, 0);
    EXPECT_EQ(text(*second), "two");
    EXPECT_EQ(hooks.load(), 1);
}

TEST(PseudoConsole, ProgramThatCannotRunIsAStartFailure) {
    auto console = create_pseudo_console({80, 24});
    ASSERT_TRUE(console);
    auto started =
        start_shell_process(*console, ShellCommand{"/nonexistent/shell", {"shell"}}, "/");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().stage, ShellStartError::Stage::process);
    EXPECT_EQ(started.error().os.code, ENOENT);
}

TEST(LoginShell, FromThePasswordDatabaseOrTheOverride) {
    ::unsetenv("LV_CONSOLE_SHELL");
    auto root = find_login_shell(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->arguments.size(), 1u);
    // Appended: g++ 12 at -O3 reports a false overlap in `"-" + std::string`.
    EXPECT_EQ(root->arguments[0], std::string("-").append(root->program.filename().string()));
    EXPECT_TRUE(root->program.is_absolute());
    auto nobody = find_login_shell(65534);
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->program.filename(), "nologin");
    EXPECT_EQ(nobody->arguments, std::vector<std::string>{"-nologin"});
    EXPECT_FALSE(find_login_shell(4000000000u));

    ::setenv("LV_CONSOLE_SHELL", "  /bin/bash --norc   --noprofile ", 1);
    auto overridden = find_login_shell(65534);
    ASSERT_TRUE(overridden);
    EXPECT_EQ(overridden->program, "/bin/bash");
    EXPECT_EQ(overridden->arguments,
              (std::vector<std::string>{"/bin/bash", "--norc", "--noprofile"}));
    ::setenv("LV_CONSOLE_SHELL", "   ", 1);
    EXPECT_EQ(find_login_shell(65534)->program.filename(), "nologin");
    ::unsetenv("LV_CONSOLE_SHELL");
}

TEST(LoginShell, StartFolder) {
    const char* home = std::getenv("HOME");
    const std::string saved = home ? home : "";
    ::setenv("HOME", "/tmp", 1);
    EXPECT_EQ(shell_start_folder(65534), "/tmp");
    ::setenv("HOME", "/etc/passwd", 1);         // a file, not a folder
    EXPECT_EQ(shell_start_folder(65534), "/");  // and nobody's home does not exist
    ::unsetenv("HOME");
    EXPECT_EQ(shell_start_folder(0), "/root");
    if (home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumenvale::platform
