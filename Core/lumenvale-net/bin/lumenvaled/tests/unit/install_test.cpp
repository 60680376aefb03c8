// The install verb against a sandbox with a recording service manager: the swap of the program
// and the way back after it failed half-way, and the variables the service is started with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lumenvale-net/bin/lumenvaled/program.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::daemon {
namespace {

namespace fs = std::filesystem;

using platform::testing::read_file;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class RecordingServices final : public platform::ServiceManager {
  public:
    std::expected<bool, platform::ServiceError> exists(const std::string&) override {
        return installed;
    }
    std::expected<void, platform::ServiceError> create_or_update(
        const platform::ServiceDefinition& service) override {
        calls.push_back("create");
        definition = service;
        installed = true;
        return {};
    }
    std::expected<void, platform::ServiceError> start(const std::string&) override {
        calls.push_back("start");
        state = platform::ServiceState::running;
        return {};
    }
    std::expected<void, platform::ServiceError> stop(const std::string&) override {
        calls.push_back("stop");
        state = platform::ServiceState::stopped;
        return {};
    }
    std::expected<platform::ServiceStatus, platform::ServiceError> query(
        const std::string&) override {
        return platform::ServiceStatus{state, std::nullopt};
    }
    std::expected<void, platform::ServiceError> remove(const std::string&) override {
        calls.push_back("remove");
        installed = false;
        return {};
    }

    bool installed = false;
    platform::ServiceState state = platform::ServiceState::stopped;
    std::vector<std::string> calls;
    std::optional<platform::ServiceDefinition> definition;
};

class InstallVerb : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/lvd-install-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        context.roots = platform::PlatformRoots::under(root);
        context.roots.accounts = {::getuid(), ::getgid()};
        context.services = &services;
        context.program = root / "unpacked" / "lumenvaled";
        fs::create_directories(context.program.parent_path());
        write_file(context.program, "new program");
        context.out = &out;
        context.status_wait = std::chrono::milliseconds(0);
        context.rename = rename_replacing;
        target = context.roots.installed_daemon_program();
    }
    void TearDown() override { fs::remove_all(root); }

    void install_previous() {
        fs::create_directories(target.parent_path());
        write_file(target, "old program");
        services.installed = true;
        services.state = platform::ServiceState::running;
    }

    fs::path root;
    fs::path target;
    RecordingServices services;
    std::ostringstream out;
    InstallContext context;
};

TEST_F(InstallVerb, UpdateSwapsTheProgramAndLeavesNoOldOrNewCopy) {
    install_previous();
    ASSERT_TRUE(install_service(context));
    EXPECT_EQ(read_file(target), "new program");
    EXPECT_FALSE(fs::exists(fs::path(target).replace_extension(".new")));
    EXPECT_FALSE(fs::exists(fs::path(target).replace_extension(".old")));
    EXPECT_EQ(services.calls, (std::vector<std::string>{"stop", "create", "start"}));
}

// The new copy reaches the program's name, but the rename reports a failure (as a rename that
// copies and then cannot delete its source does): the way back must put the old program over the
// new one, or the new program runs while the message says the previous one does.
TEST_F(InstallVerb, FailedSwapPutsTheOldProgramBackOverTheNewOne) {
    install_previous();
    const fs::path fresh = fs::path(target).replace_extension(".new");
    context.rename = [&](const fs::path& from, const fs::path& to) {
        if (from == fresh && to == target) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            errno = EIO;
            return -1;
        }
        return rename_replacing(from, to);
    };
    auto done = install_service(context);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "can't put the new service in place in " +
                                context.roots.daemon_install_folder.string() + " (" +
                                std::string(std::strerror(EIO)) + " (os error " +
                                std::to_string(EIO) + ")); the previous one is running again");
    EXPECT_EQ(read_file(target), "old program");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(services.calls, (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(services.state, platform::ServiceState::running);
}

TEST_F(InstallVerb, TheServiceStartsWithTheMachineAndComesBackAfterEveryFailure) {
    ASSERT_TRUE(install_service(context));
    ASSERT_TRUE(services.definition);
    const platform::ServiceDefinition& service = *services.definition;
    EXPECT_EQ(service.name, "Lumenvale");
    EXPECT_EQ(service.display_name, "Lumenvale network service");
    EXPECT_EQ(service.program, target);
    EXPECT_TRUE(service.start_with_machine);
    EXPECT_EQ(service.restart_delays,
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5),
                                                      std::chrono::seconds(5),
                                                      std::chrono::seconds(30)}));
    EXPECT_EQ(service.failure_reset, std::chrono::hours(24));
    EXPECT_TRUE(service.restart_on_error_exit);
    // Unlike the host's, the daemon's stop request goes to every process of the service.
    EXPECT_FALSE(service.stop_main_process_only);
}

TEST_F(InstallVerb, TheServiceRunsWithTheSandboxsVariables) {
    context.service_environment = {"LV_ROOT=" + root.string(), "LV_ADMIN_GID=7"};
    ASSERT_TRUE(install_service(context));
    ASSERT_TRUE(services.definition);
    EXPECT_EQ(services.definition->environment, context.service_environment);
    EXPECT_EQ(services.definition->arguments, std::vector<std::string>{"--service"});
    const std::string unit = platform::unit_file_text(*services.definition);
    EXPECT_NE(unit.find("Environment=\"LV_ROOT=" + root.string() + "\"\n"), std::string::npos)
        << unit;
    // systemd reads the unit without a complaint.
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    write_file(root / "lumenvale.service", unit);
    const std::string command =
        "/usr/bin/systemd-analyze verify '" + (root / "lumenvale.service").string() + "' 2>&1";
    FILE* verify = ::popen(command.c_str(), "r");
    ASSERT_NE(verify, nullptr);
    std::string said;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, verify)) said += chunk;
    EXPECT_EQ(::pclose(verify), 0) << said;
    EXPECT_EQ(said, "");
}

TEST(ServiceSettings, KeepsOnlyTheProgramsOwnVariables) {
    EXPECT_EQ(settings_for_service({"LV_ROOT=/s", "PATH=/bin", "LUMENVALE_X=1", "HOME=/root",
                                    "XLV_ROOT=no", "LV_ADMIN_GID=5"}),
              (std::vector<std::string>{"LV_ROOT=/s", "LUMENVALE_X=1", "LV_ADMIN_GID=5"}));
}

}  // namespace
}  // namespace lumenvale::daemon
