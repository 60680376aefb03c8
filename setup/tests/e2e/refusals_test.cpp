// The installer's and the uninstaller's refusals as real programs, quietly: an argument that is
// no quiet flag, and a second instance while another holds the setup lock. Each ends with its
// exit code and leaves its one entry in setup.log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <variant>

#include "platform/src/program_runner.h"
#include "platform/src/setup_machine.h"
#include "platform/tests/support/sandbox.h"
#include "setup/src/runner.h"

namespace lumenvale::setup {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;

// setup.log's message: the entry after its line of seconds.
std::string logged_message(const platform::testing::Sandbox& sandbox) {
    const std::string entry = read_file(sandbox.roots.host_data_folder / "setup.log");
    const auto first_line = entry.find(" (seconds since 1970, UTC)\n");
    if (first_line == std::string::npos) return "(no entry: " + entry + ")";
    return entry.substr(entry.find('\n') + 1);
}

TEST(Refusals, QuietRunsEndWithTheirCodeAndOneLogEntry) {
    platform::testing::Sandbox sandbox;
    ::setenv("LV_ROOT", sandbox.roots.sandbox.c_str(), 1);
    // The log is written only into a data folder that is there already.
    fs::create_directories(sandbox.roots.host_data_folder);
    const std::string version(setup_version_text());
    const std::string busy =
        "Another setup or uninstall of Lumenvale Host is under way. Wait for it to finish, then "
        "try again.\n";
    const std::string not_understood =
        "\u201C/x\u201D isn't something this program understands. Use /quiet to go ahead without "
        "asking.\n";

    // A second instance: this test holds the lock the way a running installer does.
    auto lock = platform::claim_setup_lock(sandbox.roots);
    ASSERT_TRUE(std::holds_alternative<platform::SetupLockHeld>(lock));
    const struct {
        const char* program;
        std::vector<std::string> arguments;
        std::uint32_t code;
        std::string message;
    } cases[] = {
        {LV_SETUP_PROGRAM,
         {"/quiet", "/x"},
         2,
         "Lumenvale Host Setup " + version + ": Lumenvale Host Setup. " + not_understood},
        {LV_UNINSTALL_PROGRAM,
         {"-Q", "/x"},
         2,
         "Uninstall Lumenvale Host " + version + ": Uninstall Lumenvale Host. " + not_understood},
        {LV_SETUP_PROGRAM,
         {"--Silent"},
         4,
         "Lumenvale Host Setup " + version + ": Lumenvale Host Setup is already running. " + busy},
        {LV_UNINSTALL_PROGRAM,
         {"/quiet"},
         4,
         "Uninstall Lumenvale Host " + version + ": Lumenvale Host Setup is running. " + busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments.front());
        const auto ran = platform::run_captured(c.program, c.arguments, "/");
        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(ran->exit_code, c.code) << ran->standard_error;
        EXPECT_EQ(logged_message(sandbox), c.message);
        EXPECT_FALSE(fs::exists(sandbox.roots.host_install_folder));
    }
}

}  // namespace
}  // namespace lumenvale::setup
