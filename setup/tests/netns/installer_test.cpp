// The installer and the uninstaller as the programs they are, run quietly in a private root and a
// network namespace of the test's own: the installer writes the programs built in this tree,
// the host's and the daemon's install verbs create and start their services (through a stand-in
// for systemctl that runs them as systemd would) and the real nft adds the host's firewall table;
// the unit files pass systemd-analyze; the uninstaller then takes away every file it put in place,
// both services and the firewall table, and keeps the host's data folder. Every process the test
// starts, the services' included, lives in a PID namespace of the test's and ends with it, also
// when the test is killed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "platform/src/program_runner.h"
#include "platform/src/registry.h"
#include "platform/tests/support/process_namespace.h"
#include "platform/tests/support/sandbox.h"
#include "setup/src/runner.h"

namespace lumenvale::setup {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;

constexpr std::string_view uninstall_entry_key =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\LumenvaleHost";

struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// Whether two files hold the same bytes. The programs compared are some hundred megabytes under
// the sanitizers, so they are read a block at a time into two fixed buffers: whole copies in
// strings cost the thread sanitizer more than a minute.
::testing::AssertionResult same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    if (!first || !second)
        return ::testing::AssertionFailure() << "can't open " << (first ? b : a);
    std::vector<char> block_a(1 << 20);
    std::vector<char> block_b(1 << 20);
    std::uint64_t offset = 0;
    for (;;) {
        first.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        second.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        const auto got_a = static_cast<std::size_t>(first.gcount());
        const auto got_b = static_cast<std::size_t>(second.gcount());
        const std::size_t common = std::min(got_a, got_b);
        // memcmp first: a byte loop of the test's own is instrumented byte by byte.
        if (std::memcmp(block_a.data(), block_b.data(), common) != 0) {
            const auto differ = std::mismatch(block_a.begin(), block_a.begin() + common,
                                              block_b.begin()).first;
            return ::testing::AssertionFailure()
                   << a << " and " << b << " differ at byte "
                   << offset + static_cast<std::uint64_t>(differ - block_a.begin());
        }
        if (got_a != got_b) {
            return ::testing::AssertionFailure()
                   << (got_a < got_b ? a : b) << " ends at byte " << offset + common
                   << ", before " << (got_a < got_b ? b : a);
        }
        if (got_a == 0) return ::testing::AssertionSuccess();
        offset += got_a;
    }
}

// Every file below `folder`, relative to it.
std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        found.insert(fs::relative(it->path(), folder).string());
    return found;
}

class InstallerProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(processes.failure(), "") << "needs root";
        ASSERT_EQ(run("/usr/sbin/ip", {"link", "set", "lo", "up"}).code, 0);
        root = sandbox.roots.sandbox;
        state = root / "systemctl-state";
        // The host's firewall command under a private root is the root's own nft: the real one.
        fs::create_directories(sandbox.roots.windows_folder / "System32");
        fs::create_symlink("/usr/sbin/nft", sandbox.roots.windows_folder / "System32" / "nft");
        ::setenv("LV_ROOT", root.c_str(), 1);
        ::setenv("LV_SYSTEMCTL_STATE", state.c_str(), 1);
        ::setenv("LV_PHONE_PORT", "47020", 1);
        ::setenv("COMPUTERNAME", "DESK", 1);
        const std::string path = std::string(LV_SOURCE_DIR) +
                                 "/tools/service_manager:/usr/sbin:" + "/usr/bin:/sbin:/bin";
        ::setenv("PATH", path.c_str(), 1);
    }

    // Runs `program` in the test's namespaces, as the services run.
    Ran run(const fs::path& program, const std::vector<std::string>& arguments) {
        Ran ran;
        processes.run([&] {
            auto done = platform::run_captured(program, arguments, "/");
            if (!done) {
                ran = {-1, "", done.error().text()};
                return;
            }
            ran = {static_cast<int>(done->exit_code.value_or(255)), done->standard_output,
                   done->standard_error};
        });
        return ran;
    }

    std::string setup_log() const {
        return read_file(sandbox.roots.host_data_folder / "setup.log");
    }

    platform::testing::Sandbox sandbox;
    // The services' processes, their ports, the daemon's adapter and the host's firewall table
    // live in namespaces of the test's own and end with it, also when the test is killed.
    platform::testing::ProcessNamespace processes{true};
    fs::path root;
    fs::path state;
};

TEST_F(InstallerProgram, InstallsBothServicesAndTheUninstallerTakesEverythingAwayButTheData) {
    const fs::path folder = sandbox.roots.host_install_folder;
    const fs::path units = sandbox.roots.service_units_folder;
    const std::string version(setup_version_text());

    const Ran installed = run(LV_SETUP_PROGRAM, {"/quiet"});
    ASSERT_EQ(installed.code, 0) << installed.err << "\n" << setup_log();
    EXPECT_EQ(installed.out, "");
    EXPECT_TRUE(std::regex_match(
        setup_log(),
        std::regex("[0-9]+ \\(seconds since 1970, UTC\\)\nLumenvale Host "
                   "Setup " +
                   std::regex_replace(version, std::regex("[()]"), "\\$&") + ": installed\\.\n\n")))
        << setup_log();

    // The programs of this build, in place; nothing staged is left.
    EXPECT_TRUE(same_bytes(folder / "lumenvale-host", LV_HOST_PROGRAM));
    EXPECT_TRUE(same_bytes(folder / "uninstall", LV_UNINSTALL_PROGRAM));
    EXPECT_TRUE(same_bytes(folder / "Network" / "lumenvaled", LV_DAEMON_PROGRAM));
    EXPECT_TRUE(same_bytes(sandbox.roots.installed_daemon_program(), LV_DAEMON_PROGRAM));
    EXPECT_EQ(read_file(folder / "network.managed"), "Lumenvale Host Setup");
    EXPECT_EQ(files_below(folder),
              (std::set<std::string>{"lumenvale-host", "uninstall", "lumenvale-send",
                                     "network.managed", "Network", "Network/lumenvaled"}));
    // The daemon's service runs in the sandbox too: its key is there.
    EXPECT_TRUE(fs::exists(sandbox.roots.daemon_folder / "key"));
    const auto listed =
        platform::read_registry_value(sandbox.roots, uninstall_entry_key, "DisplayVersion");
    ASSERT_TRUE(listed);
    EXPECT_EQ(std::get<std::string>(*listed), version);

    // Both units, as systemd reads them.
    for (const char* unit : {"lumenvalehost.service", "lumenvale.service"}) {
        ASSERT_TRUE(fs::exists(units / unit)) << unit;
        const Ran verified = run("/usr/bin/systemd-analyze", {"verify", (units / unit).string()});
        EXPECT_EQ(verified.code, 0) << unit << ": " << verified.err;
        EXPECT_EQ(verified.out + verified.err, "") << unit;
    }
    // The host's service runs and its helper answers; the firewall lets phones in.
    const Ran status = run(folder / "lumenvale-host", {"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("DESK (")) << status.out;
    const Ran table = run("/usr/sbin/nft", {"list", "table", "inet", "lumenvale_host"});
    EXPECT_EQ(table.code, 0) << table.err;
    EXPECT_NE(table.out.find("tcp dport { 47020, 47021 } accept"), std::string::npos) << table.out;
    const std::string identity = read_file(sandbox.roots.host_data_folder / "identity");
    EXPECT_FALSE(identity.empty());

    // The uninstaller, run as the Apps list runs it: from the install folder, quietly.
    const Ran removed = run(folder / "uninstall", {"/quiet"});
    ASSERT_EQ(removed.code, 0) << removed.err << "\n" << setup_log();
    EXPECT_TRUE(
        std::regex_search(setup_log(), std::regex("\nUninstall Lumenvale Host .*: removed\\.\n$")))
        << setup_log();
    EXPECT_FALSE(fs::exists(folder)) << ::testing::PrintToString(files_below(folder));
    EXPECT_FALSE(fs::exists(sandbox.roots.daemon_install_folder));
    EXPECT_FALSE(fs::exists(units / "lumenvalehost.service"));
    EXPECT_FALSE(fs::exists(units / "lumenvale.service"));
    EXPECT_FALSE(
        platform::read_registry_value(sandbox.roots, uninstall_entry_key, "DisplayVersion"));
    EXPECT_NE(run("/usr/sbin/nft", {"list", "table", "inet", "lumenvale_host"}).code, 0);
    // The daemon's uninstall ran before the host's.
    const std::string calls = read_file(state / "calls.log");
    const auto daemon_stop = calls.find("stop\t--no-block\tlumenvale.service");
    const auto host_stop = calls.find("stop\t--no-block\tlumenvalehost.service");
    ASSERT_NE(daemon_stop, std::string::npos) << calls;
    ASSERT_NE(host_stop, std::string::npos) << calls;
    EXPECT_LT(daemon_stop, host_stop) << calls;
    // The PC's key and its paired phones stay.
    EXPECT_EQ(read_file(sandbox.roots.host_data_folder / "identity"), identity);
}

}  // namespace
}  // namespace lumenvale::setup
