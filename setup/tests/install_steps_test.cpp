// The installer's steps and the uninstaller's removal against a sandbox, with small shell
// programs in place of the host and the daemon: each records its verb and does what the case
// asks, so the order of the verbs, the files left behind and the texts made of their output are
// those of real program runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/tests/support/sandbox.h"
#include "setup/src/install_steps.h"
#include "uninstall/src/uninstaller.h"

namespace lumenvale::setup {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One word for the shell, whatever it holds (blanks, apostrophes).
std::string shell_word(const fs::path& text) {
    std::string out = "'";
    for (char c : text.string()) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

bool executable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0111) == 0111;
}

// Sets or clears the immutable flag; false where the file system has none.
bool set_immutable(const fs::path& path, bool on) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

class InstallSteps : public ::testing::Test {
  protected:
    InstallSteps() {
        folder = sandbox.roots.host_install_folder;
        runs = sandbox.file("runs.log");
        context.roots = sandbox.roots;
        context.clock = &clock;
        context.sleep = [](std::chrono::milliseconds) {};
        context.run = run_program;
        uninstall.roots = sandbox.roots;
        uninstall.folder = folder;
        uninstall.run = run_program;
        // The stand-ins name the sandbox's paths, which are known only now.
        host = host_script();
        daemon = daemon_script();
    }

    // A stand-in for the host: records "host <verb>"; `install` puts itself in place as the
    // host's install verb does and writes `warnings`, unless `failure` is set.
    std::string host_script(const std::string& failure = {}, const std::string& warnings = {}) {
        std::string text = "#!/bin/sh\necho \"host $1\" >> " + shell_word(runs.string()) + "\n";
        text += "case \"$1\" in\ninstall)\n";
        if (!failure.empty()) {
            text += "  echo Installing\n  echo " + shell_word(failure) + " >&2\n  exit 1;;\n";
        } else {
            text += "  cp \"$0\" " + shell_word(folder / "lumenvale-host") + "\n";
            if (!warnings.empty()) text += "  echo " + shell_word(warnings) + " >&2\n";
            text += "  exit 0;;\n";
        }
        text += "uninstall)\n  rm -f " + shell_word(folder / "lumenvale-host") + " " +
                shell_word(folder / "uninstall") + " " + shell_word(folder / "lumenvale-send") +
                "\n  exit " + host_uninstall_exit + ";;\nesac\n";
        return text;
    }
    std::string daemon_script(const std::string& failure = {}) {
        const fs::path installed = sandbox.roots.installed_daemon_program();
        std::string text = "#!/bin/sh\necho \"daemon $1\" >> " + shell_word(runs.string()) + "\n";
        if (!failure.empty()) return text + "echo " + shell_word(failure) + " >&2\nexit 1\n";
        return text + "case \"$1\" in\ninstall) mkdir -p " + shell_word(installed.parent_path()) +
               " && cp \"$0\" " + shell_word(installed) + ";;\nuninstall) rm -f " +
               shell_word(installed) + " && rmdir " + shell_word(installed.parent_path()) +
               ";;\nesac\nexit 0\n";
    }
    PayloadTable table() {
        return {base::as_bytes(host), base::as_bytes(uninstaller), base::as_bytes(send),
                base::as_bytes(daemon)};
    }
    std::string runs_log() { return read_file(runs); }

    platform::testing::Sandbox sandbox;
    base::ManualClock clock;
    StepsContext context;
    UninstallContext uninstall;
    fs::path folder;
    fs::path runs;
    std::string host_uninstall_exit = "0";
    std::string host;
    std::string uninstaller = "#!/bin/sh\nexit 0\n";
    std::string send = "#!/bin/sh\necho send\n";
    std::string daemon;
};

TEST_F(InstallSteps, AFirstInstallPutsEverythingInPlace) {
    host = host_script({},
                       "lumenvale-host: couldn't add the Windows Firewall rule; phones may "
                       "not reach this PC");
    // A staged file left by an interrupted run is replaced.
    write_file(folder / "uninstall.part", "stale");
    auto notes = install_steps(context, table());
    ASSERT_TRUE(notes) << notes.error().message;
    EXPECT_EQ(*notes, std::vector<std::string>{
                          "couldn't add the Windows Firewall rule; phones may not reach this PC"});
    EXPECT_EQ(read_file(folder / "uninstall"), uninstaller);
    EXPECT_EQ(read_file(folder / "lumenvale-send"), send);
    EXPECT_EQ(read_file(folder / "lumenvale-host"), host);
    for (const char* name : {"uninstall", "lumenvale-send", "lumenvale-host"})
        EXPECT_TRUE(executable(folder / name)) << name;
    for (const char* name :
         {"lumenvale-host.setup", "lumenvale-host.part", "uninstall.part", "lumenvale-send.part"})
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_EQ(read_file(folder / "Network" / "lumenvaled"), daemon);
    EXPECT_EQ(read_file(folder / "network.managed"), "Lumenvale Host Setup");
    EXPECT_EQ(read_file(sandbox.roots.installed_daemon_program()), daemon);
    EXPECT_EQ(runs_log(), "host install\ndaemon install\n");
}

TEST_F(InstallSteps, AFailedFirstInstallIsTakenBackWhole) {
    host = host_script("lumenvale-host: can't create the service: Access is denied. (os error 5)");
    auto result = install_steps(context, table());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Can't create the service: Access is denied. (os error 5)");
    EXPECT_EQ(
        result.error().detail,
        "Installing\nlumenvale-host: can't create the service: Access is denied. (os error 5)");
    EXPECT_EQ(runs_log(), "host install\nhost uninstall\n");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(InstallSteps, AFailedUpdateKeepsTheNewUninstallerAndSendProgram) {
    write_file(folder / "lumenvale-host", "the installed host");
    write_file(folder / "lumenvale-send", "old send");
    host = host_script("lumenvale-host: the running service didn't stop within 30 seconds");
    auto result = install_steps(context, table());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The running service didn't stop within 30 seconds.");
    EXPECT_EQ(runs_log(), "host install\n");
    EXPECT_EQ(read_file(folder / "lumenvale-host"), "the installed host");
    EXPECT_EQ(read_file(folder / "lumenvale-send"), send);
    EXPECT_EQ(read_file(folder / "uninstall"), uninstaller);
    EXPECT_FALSE(fs::exists(folder / "lumenvale-host.setup"));
}

TEST_F(InstallSteps, AHostThatCannotStartIsSaidSo) {
    // The staged copy is not a program this machine can start.
    host = "not a program";
    auto result = install_steps(context, table());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Can't start Lumenvale Host: Exec format error (os error 8)");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(InstallSteps, TheNetworkComponent) {
    // A daemon another installer placed is left alone.
    const fs::path installed = sandbox.roots.installed_daemon_program();
    write_file(installed, "someone's daemon");
    auto notes = install_steps(context, table());
    ASSERT_TRUE(notes);
    EXPECT_EQ(*notes, std::vector<std::string>{});
    EXPECT_EQ(read_file(installed), "someone's daemon");
    EXPECT_FALSE(fs::exists(folder / "Network"));
    EXPECT_EQ(runs_log(), "host install\n");

    // One this installer placed (the marker is there) is installed again, and its failure is a
    // note only.
    write_file(folder / "network.managed", "Lumenvale Host Setup");
    daemon = daemon_script("lumenvaled: can't open the adapter");
    notes = install_steps(context, table());
    ASSERT_TRUE(notes);
    EXPECT_EQ(*notes, std::vector<std::string>{
                          "Private network setup needs attention: Lumenvaled: can't open the "
                          "adapter.. Run Lumenvale Setup again to retry."});
    EXPECT_EQ(read_file(folder / "Network" / "lumenvaled"), daemon);
}

TEST_F(InstallSteps, UninstallRunsTheDaemonsVerbFirstAndStopsWhenItFails) {
    ASSERT_TRUE(install_steps(context, table()));
    std::ofstream(runs, std::ios::trunc).close();
    // The daemon's uninstall fails: the host stays installed.
    write_file(folder / "Network" / "lumenvaled",
               daemon_script("lumenvaled: can't stop the service"));
    ::chmod((folder / "Network" / "lumenvaled").c_str(), 0755);
    auto result = uninstall_steps(uninstall, false, false);
    ASSERT_TRUE(std::holds_alternative<RemovalFailed>(result));
    EXPECT_EQ(std::get<RemovalFailed>(result).error,
              (SetupError{"Lumenvaled: can't stop the service.", std::nullopt}));
    EXPECT_EQ(runs_log(), "daemon uninstall\n");
    EXPECT_TRUE(fs::exists(folder / "lumenvale-host"));

    // Once it works, the daemon goes first, then the host; the data folder stays.
    write_file(folder / "Network" / "lumenvaled", daemon_script());
    fs::create_directories(sandbox.roots.host_data_folder);
    write_file(sandbox.roots.host_data_folder / "identity", "key");
    std::ofstream(runs, std::ios::trunc).close();
    result = uninstall_steps(uninstall, false, false);
    EXPECT_TRUE(std::holds_alternative<Removed>(result));
    EXPECT_EQ(runs_log(), "daemon uninstall\nhost uninstall\n");
    EXPECT_FALSE(fs::exists(folder / "Network"));
    EXPECT_FALSE(fs::exists(folder / "network.managed"));
    EXPECT_FALSE(fs::exists(sandbox.roots.daemon_install_folder));
    EXPECT_TRUE(fs::exists(sandbox.roots.host_data_folder / "identity"));
}

TEST_F(InstallSteps, UninstallWithoutTheMarkerLeavesTheDaemonAlone) {
    ASSERT_TRUE(install_steps(context, table()));
    fs::remove(folder / "network.managed");
    std::ofstream(runs, std::ios::trunc).close();
    auto result = uninstall_steps(uninstall, false, false);
    EXPECT_TRUE(std::holds_alternative<Removed>(result));
    EXPECT_EQ(runs_log(), "host uninstall\n");
    EXPECT_TRUE(fs::exists(sandbox.roots.installed_daemon_program()));
}

TEST_F(InstallSteps, UninstallFailures) {
    // The host's program is missing.
    fs::create_directories(folder);
    auto result = uninstall_steps(uninstall, false, false);
    ASSERT_TRUE(std::holds_alternative<RemovalFailed>(result));
    EXPECT_EQ(std::get<RemovalFailed>(result).error.message,
              "Lumenvale Host's program is missing from " + folder.string() +
                  ". Run Lumenvale Host Setup to put it back, then remove it.");
    // A link where the program should be counts as missing.
    fs::create_symlink("/bin/true", folder / "lumenvale-host");
    result = uninstall_steps(uninstall, false, false);
    EXPECT_TRUE(std::holds_alternative<RemovalFailed>(result));
    fs::remove(folder / "lumenvale-host");
    // The host's uninstall fails: its last line and both outputs.
    write_file(folder / "lumenvale-host",
               "#!/bin/sh\necho removing\necho 'lumenvale-host: access denied: run it from an "
               "Administrator prompt' >&2\nexit 1\n");
    ::chmod((folder / "lumenvale-host").c_str(), 0755);
    result = uninstall_steps(uninstall, true, false);
    ASSERT_TRUE(std::holds_alternative<RemovalFailed>(result));
    EXPECT_EQ(std::get<RemovalFailed>(result).error,
              (SetupError{"Access denied: run it from an Administrator prompt.",
                          "removing\nlumenvale-host: access denied: run it from an Administrator "
                          "prompt"}));
}

TEST_F(InstallSteps, ForgettingDeletesTheDataFolderAndCanBeTriedAgainAlone) {
    ASSERT_TRUE(install_steps(context, table()));
    const fs::path data = sandbox.roots.host_data_folder;
    write_file(data / "identity", "key");
    write_file(data / "trusted.json", "{}");
    // A link inside is deleted, not followed.
    write_file(sandbox.file("outside"), "stays");
    fs::create_symlink(sandbox.file("outside"), data / "link");
    fs::create_directories(data / "sub");
    write_file(data / "sub" / "held", "held");
    if (!set_immutable(data / "sub" / "held", true)) GTEST_SKIP() << "no immutable files here";
    auto result = uninstall_steps(uninstall, true, false);
    set_immutable(data / "sub" / "held", false);
    ASSERT_TRUE(std::holds_alternative<RemovedDataKept>(result));
    EXPECT_EQ(std::get<RemovedDataKept>(result).message,
              "Lumenvale Host was removed, but its paired phones and key couldn't be deleted "
              "from " +
                  data.string() + ": Operation not permitted (os error 1)");
    EXPECT_FALSE(fs::exists(folder / "lumenvale-host"));
    EXPECT_EQ(read_file(sandbox.file("outside")), "stays");
    // Again, the folder alone: the host is not asked again.
    std::ofstream(runs, std::ios::trunc).close();
    result = uninstall_steps(uninstall, true, true);
    EXPECT_TRUE(std::holds_alternative<Removed>(result));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_EQ(runs_log(), "");
    // A data folder that is not there counts as forgotten.
    EXPECT_TRUE(std::holds_alternative<Removed>(uninstall_steps(uninstall, true, true)));
}

}  // namespace
}  // namespace lumenvale::setup
