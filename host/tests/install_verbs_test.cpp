// The install and uninstall verbs against a sandbox, with a recording service manager and a
// manual clock: fresh install, re-install, self-install, update, the two ways back after a failed
// step, and the uninstall's clean-up, including profiles that try to lead it astray with links.
#include "host/src/service/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-base/src/json.h"
#include "platform/src/registry.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// A service manager that keeps one service's state and records every call.
class RecordingServices final : public platform::ServiceManager {
  public:
    std::expected<bool, platform::ServiceError> exists(const std::string& name) override {
        calls.push_back("exists " + name);
        return installed;
    }
    std::expected<void, platform::ServiceError> create_or_update(
        const platform::ServiceDefinition& service) override {
        calls.push_back(std::string(installed ? "update" : "create") +
                        (service.restart_delays.empty() ? " without recovery" : ""));
        if (auto failure = fails("create")) return std::unexpected(*failure);
        installed = true;
        definition = service;
        return {};
    }
    std::expected<void, platform::ServiceError> start(const std::string&) override {
        calls.push_back("start");
        if (auto failure = fails("start")) return std::unexpected(*failure);
        state = platform::ServiceState::running;
        return {};
    }
    std::expected<void, platform::ServiceError> stop(const std::string&) override {
        calls.push_back("stop");
        if (!never_stops) state = platform::ServiceState::stopped;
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

    std::optional<platform::ServiceError> fails(const std::string& call) {
        auto found = failures.find(call);
        if (found == failures.end()) return std::nullopt;
        return found->second;
    }

    bool installed = false;
    bool never_stops = false;
    platform::ServiceState state = platform::ServiceState::stopped;
    std::optional<platform::ServiceDefinition> definition;
    std::map<std::string, platform::ServiceError> failures;
    std::vector<std::string> calls;
};

class InstallVerbs : public ::testing::Test {
  protected:
    InstallVerbs() : clock(base::UtcTime(std::chrono::sys_days(std::chrono::March / 5 / 2026))) {
        folder = sandbox.roots.host_install_folder;
        target = folder / "lumenvale-host";
        downloaded = sandbox.path() / "Downloads" / "lumenvale-host";
        fs::create_directories(downloaded.parent_path());
        write_file(downloaded, "new program");
        context.roots = sandbox.roots;
        context.services = &services;
        context.program = downloaded;
        context.rename = [this](const fs::path& from, const fs::path& to) {
            renames.push_back(from.filename().string() + " -> " + to.filename().string());
            if (auto failing = failing_renames.find(from.filename().string() + " -> " +
                                                    to.filename().string());
                failing != failing_renames.end())
                return failing->second;
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        };
        context.sleep = [this](std::chrono::milliseconds pause) {
            slept += pause;
            clock.advance(pause);
        };
        context.clock = &clock;
        context.ask_status = [this]() -> std::expected<base::json::Value, std::string> {
            if (services.state != platform::ServiceState::running || !helper_answers)
                return std::unexpected(std::string("Lumenvale Host isn't running"));
            auto answer = base::json::parse(
                R"({"fingerprint":"0123456789abcdef","name":"DESK","port":47020})");
            return *answer;
        };
        context.run_firewall =
            [this](const platform::FirewallCommand& command,
                   bool show_errors) -> std::expected<std::uint32_t, platform::OsError> {
            std::string line = command.program.filename().string();
            for (const auto& argument : command.arguments) line += " " + argument;
            firewall.push_back(line + (show_errors ? " (errors shown)" : ""));
            if (!firewall_works) return std::unexpected(platform::OsError{ENOENT});
            return 0u;
        };
        context.service_environment = {"LV_ROOT=" + sandbox.path().string()};
        context.version_text = "0.1.0 (532516aa)";
        context.maker_web_site = "https://lumenvale.example";
        context.out = &out;
        context.err = &err;
    }

    // An installed copy and its running service.
    void install_previous() {
        fs::create_directories(folder);
        write_file(target, "old program");
        services.installed = true;
        services.state = platform::ServiceState::running;
    }

    std::string registry(std::string_view name) {
        auto value = platform::read_registry_value(sandbox.roots, uninstall_entry_key, name);
        if (!value) return "(none)";
        if (auto* text = std::get_if<std::string>(&*value)) return *text;
        return std::to_string(std::get<std::uint32_t>(*value));
    }

    testing::RootSandbox sandbox;
    base::ManualClock clock;
    RecordingServices services;
    InstallContext context;
    fs::path folder, target, downloaded;
    std::map<std::string, int> failing_renames;
    std::vector<std::string> renames;
    std::vector<std::string> firewall;
    bool firewall_works = true;
    bool helper_answers = true;
    std::chrono::milliseconds slept{0};
    std::ostringstream out, err;
};

TEST_F(InstallVerbs, FreshInstallPutsTheProgramInPlaceAndStartsTheService) {
    ASSERT_TRUE(install_host(context)) << err.str();
    EXPECT_EQ(read_file(target), "new program");
    EXPECT_FALSE(fs::exists(folder / "lumenvale-host.new"));
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"exists LumenvaleHost", "create", "start"}));
    ASSERT_TRUE(services.definition);
    EXPECT_EQ(services.definition->program, target);
    EXPECT_EQ(services.definition->arguments, std::vector<std::string>{"--service"});
    EXPECT_EQ(services.definition->display_name, "Lumenvale Host");
    EXPECT_EQ(services.definition->restart_delays,
              (std::vector<std::chrono::milliseconds>{5000ms, 5000ms, 30000ms}));
    EXPECT_EQ(services.definition->failure_reset, std::chrono::hours(24));
    EXPECT_TRUE(services.definition->restart_on_error_exit);
    EXPECT_TRUE(services.definition->start_with_machine);
    // The host ends its helper and tray processes itself: the stop request goes to it alone.
    EXPECT_TRUE(services.definition->stop_main_process_only);
    EXPECT_EQ(services.definition->environment, context.service_environment);
    EXPECT_EQ(firewall,
              (std::vector<std::string>{
                  "nft delete table inet lumenvale_host",
                  "nft add table inet lumenvale_host { chain input { type filter hook input "
                  "priority 0 ; policy accept ; tcp dport { 47020, 47021 } accept ; } ; } (errors "
                  "shown)"}));
    struct stat data {};
    ASSERT_EQ(::stat(sandbox.roots.host_data_folder.c_str(), &data), 0);
    EXPECT_EQ(data.st_mode & 0777, 0700u);
    EXPECT_EQ(out.str(),
              "Installed Lumenvale Host 0.1.0 (532516aa) in " + folder.string() +
                  ": it starts with Windows, before anyone signs in.\n"
                  "DESK (0123456789abcdef) takes phones on port 47020. To pair a phone, add this "
                  "PC on it: a window here asks for the code it shows (or, as root: "
                  "lumenvale-host pair <code>)\n");
    EXPECT_EQ(err.str(), "");
    // No uninstaller beside the program: no Apps-list entry.
    EXPECT_EQ(registry("DisplayVersion"), "(none)");
}

TEST_F(InstallVerbs, TheAppsListEntryIsWrittenWhenTheUninstallerIsBesideTheProgram) {
    fs::create_directories(folder);
    write_file(folder / "uninstall", std::string(100000, 'u'));
    write_file(downloaded, std::string(6000000, 'h'));
    ASSERT_TRUE(install_host(context)) << err.str();
    const std::string quoted = "\"" + (folder / "uninstall").string() + "\"";
    const std::map<std::string, std::string> expected{
        {"DisplayName", "Lumenvale Host"},
        {"DisplayVersion", "0.1.0 (532516aa)"},
        {"Publisher", "Lumenvale"},
        {"DisplayIcon", target.string() + ",0"},
        {"InstallLocation", folder.string()},
        {"UninstallString", quoted},
        {"QuietUninstallString", quoted + " /quiet"},
        {"URLInfoAbout", "https://lumenvale.example"},
        {"InstallDate", "20260305"},
        {"NoModify", "1"},
        {"NoRepair", "1"},
        {"EstimatedSize", "5957"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(registry(name), value) << name;
    // A later install without the uninstaller takes the entry away.
    fs::remove(folder / "uninstall");
    ASSERT_TRUE(install_host(context));
    EXPECT_EQ(registry("DisplayName"), "(none)");
}

TEST_F(InstallVerbs, ReinstallReplacesTheRunningCopyAndRemovesTheOldOne) {
    install_previous();
    ASSERT_TRUE(install_host(context)) << err.str();
    EXPECT_EQ(read_file(target), "new program");
    EXPECT_FALSE(fs::exists(folder / "lumenvale-host.old"));
    EXPECT_FALSE(fs::exists(folder / "lumenvale-host.new"));
    EXPECT_EQ(renames, (std::vector<std::string>{"lumenvale-host -> lumenvale-host.old",
                                                 "lumenvale-host.new -> lumenvale-host"}));
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"exists LumenvaleHost", "stop", "update", "start"}));
}

TEST_F(InstallVerbs, InstallingFromTheInstalledProgramCopiesNothing) {
    install_previous();
    context.program = target;
    ASSERT_TRUE(install_host(context)) << err.str();
    EXPECT_EQ(read_file(target), "old program");
    EXPECT_EQ(renames, std::vector<std::string>{});
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"exists LumenvaleHost", "stop", "update", "start"}));
}

TEST_F(InstallVerbs, AFailedSwapPutsThePreviousProgramBackAndStartsIt) {
    const struct {
        std::string failing;
        std::string message;
        int rename_attempts;
    } cases[] = {
        {"lumenvale-host.new -> lumenvale-host",
         "can't put the new Lumenvale Host in place: Device or resource busy (os error 16); the "
         "previous Lumenvale Host is running again",
         1 + 6 + 1},
        {"lumenvale-host -> lumenvale-host.old",
         "can't replace " + (sandbox.roots.host_install_folder / "lumenvale-host").string() +
             ": Device or resource busy (os error 16); the previous Lumenvale Host is running "
             "again",
         6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        install_previous();
        renames.clear();
        services.calls.clear();
        failing_renames = {{c.failing, EBUSY}};
        const auto done = install_host(context);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
        EXPECT_EQ(read_file(target), "old program");
        EXPECT_FALSE(fs::exists(folder / "lumenvale-host.new"));
        EXPECT_FALSE(fs::exists(folder / "lumenvale-host.old"));
        EXPECT_EQ(static_cast<int>(renames.size()), c.rename_attempts);
        EXPECT_EQ(services.calls.back(), "start");
        EXPECT_EQ(services.state, platform::ServiceState::running);
    }
}

TEST_F(InstallVerbs, AHelperThatDoesNotAnswerRollsTheInstallBack) {
    const std::string host_log = (sandbox.roots.host_data_folder / "host.log").string();
    // An update: the previous program comes back and runs again.
    install_previous();
    helper_answers = false;
    auto done = install_host(context);
    ASSERT_FALSE(done);
    EXPECT_EQ(
        done.error(),
        "the service started but the Host didn't answer (Lumenvale Host isn't running); see " +
            host_log + "; the previous Lumenvale Host is running again");
    EXPECT_EQ(read_file(target), "old program");
    EXPECT_GE(slept, 30000ms);
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"exists LumenvaleHost", "stop", "update", "start",
                                        "exists LumenvaleHost", "update without recovery", "stop",
                                        "update", "start"}));

    // A first install: the message alone, and the new service stays registered.
    fs::remove_all(folder);
    services = RecordingServices();
    done = install_host(context);
    ASSERT_FALSE(done);
    EXPECT_EQ(
        done.error(),
        "the service started but the Host didn't answer (Lumenvale Host isn't running); see " +
            host_log);
    EXPECT_TRUE(services.installed);
}

TEST_F(InstallVerbs, FailuresBeforeAndAroundTheService) {
    const platform::ServiceError refused{platform::ServiceError::Kind::access_denied, "x"};
    const platform::ServiceError broken{platform::ServiceError::Kind::other,
                                        "systemctl start failed (exit status 1)"};
    // Not an administrator.
    context.elevated = false;
    auto done = install_host(context);
    EXPECT_EQ(done.error(), "can't open the service manager: access denied: run it as root");
    EXPECT_FALSE(fs::exists(target));
    context.elevated = true;
    // The service cannot be created: a fresh install fails with the message alone.
    services.failures = {{"create", refused}};
    done = install_host(context);
    EXPECT_EQ(done.error(), "can't create the service: access denied: run it as root");
    // An update whose start fails: the previous program runs again.
    services = RecordingServices();
    install_previous();
    services.failures = {{"start", broken}};
    done = install_host(context);
    EXPECT_EQ(done.error(),
              "can't start the service: systemctl start failed (exit status 1); the previous "
              "Lumenvale Host didn't start again");
    EXPECT_EQ(read_file(target), "old program");
    // A service that never stops.
    services = RecordingServices();
    install_previous();
    services.never_stops = true;
    done = install_host(context);
    EXPECT_EQ(done.error(), "the running service didn't stop within 30 seconds");
    EXPECT_FALSE(fs::exists(folder / "lumenvale-host.new"));
    EXPECT_EQ(read_file(target), "old program");
}

TEST_F(InstallVerbs, AMissingFirewallCommandIsAWarningOnly) {
    firewall_works = false;
    ASSERT_TRUE(install_host(context));
    EXPECT_EQ(err.str(),
              "lumenvale-host: couldn't add the Windows Firewall rule; phones may not reach this "
              "PC\n");
}

TEST_F(InstallVerbs, UninstallRemovesTheServiceTheFilesAndTheSendToEntriesButNotTheData) {
    fs::create_directories(folder);
    for (const std::string& file : install_folder_files()) write_file(folder / file, file);
    // A file that cannot be deleted in place (a folder at its name) is moved to the Temp folder.
    fs::remove(folder / "lumenvale-host.new");
    fs::create_directories(folder / "lumenvale-host.new" / "inside");
    fs::create_directories(sandbox.roots.windows_temp_folder);
    ASSERT_TRUE(platform::set_registry_value(sandbox.roots, uninstall_entry_key, "DisplayName",
                                             std::string("Lumenvale Host")));
    fs::create_directories(sandbox.roots.host_data_folder);
    write_file(sandbox.roots.host_data_folder / "trusted.json", "{}");
    services.installed = true;
    services.state = platform::ServiceState::running;

    const fs::path entry = ".local/share/applications/iPhone or iPad (Lumenvale).desktop";
    const fs::path profiles = sandbox.roots.profiles_folder;
    fs::create_directories((profiles / "ann" / entry).parent_path());
    write_file(profiles / "ann" / entry, "[Desktop Entry]\n");
    // Mallory's profile leads elsewhere through links: a linked folder on the way, and a link in
    // place of the entry. What they point at must stay.
    const fs::path elsewhere = sandbox.path() / "elsewhere";
    fs::create_directories(elsewhere / "share" / "applications");
    write_file(elsewhere / "share" / "applications" / entry.filename(), "someone else's file");
    fs::create_directories(profiles / "mallory");
    fs::create_directory_symlink(elsewhere, profiles / "mallory" / ".local");
    fs::create_directories((profiles / "trent" / entry).parent_path());
    write_file(sandbox.path() / "victim", "keep me");
    fs::create_symlink(sandbox.path() / "victim", profiles / "trent" / entry);

    ASSERT_TRUE(uninstall_host(context)) << err.str();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"exists LumenvaleHost", "stop", "remove"}));
    EXPECT_EQ(firewall, std::vector<std::string>{"nft delete table inet lumenvale_host"});
    EXPECT_EQ(registry("DisplayName"), "(none)");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(profiles / "ann" / entry));
    EXPECT_EQ(read_file(elsewhere / "share" / "applications" / entry.filename()),
              "someone else's file");
    EXPECT_EQ(read_file(sandbox.path() / "victim"), "keep me");
    EXPECT_TRUE(fs::is_symlink(profiles / "trent" / entry));
    EXPECT_EQ(read_file(sandbox.roots.host_data_folder / "trusted.json"), "{}");
    bool set_aside = false;
    for (const auto& moved : fs::directory_iterator(sandbox.roots.windows_temp_folder)) {
        const std::string name = moved.path().filename();
        set_aside =
            set_aside || (name.starts_with("lumenvale-host-" + std::to_string(::getpid()) + "-") &&
                          name.ends_with("-lumenvale-host.new.delete"));
    }
    EXPECT_TRUE(set_aside);
    EXPECT_EQ(out.str(), "Removed Lumenvale Host. This PC's key and paired devices stay in " +
                             sandbox.roots.host_data_folder.string() +
                             " (delete the folder to start afresh).\n");
}

TEST_F(InstallVerbs, UninstallWithoutAServiceStillCleansUpAndNamesAFolderThatStays) {
    fs::create_directories(folder);
    write_file(target, "program");
    write_file(folder / "notes.txt", "mine");
    ASSERT_TRUE(uninstall_host(context));
    EXPECT_EQ(out.str(),
              "No Lumenvale Host service was installed.\n" + folder.string() +
                  " couldn't be removed (it may hold other files, or be in use); delete it if you "
                  "don't need it.\n"
                  "Removed Lumenvale Host. This PC's key and paired devices stay in " +
                  sandbox.roots.host_data_folder.string() +
                  " (delete the folder to start afresh).\n");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(services.calls, std::vector<std::string>{"exists LumenvaleHost"});
}

TEST(InstallFolderFiles, AreTheProgramsAndTheirStagedNames) {
    EXPECT_EQ(install_folder_files(),
              (std::vector<std::string>{"lumenvale-host", "uninstall", "lumenvale-send",
                                        "lumenvale-host.new", "lumenvale-host.old",
                                        "lumenvale-host.setup", "lumenvale-host.part",
                                        "uninstall.part", "lumenvale-send.part"}));
}

}  // namespace
}  // namespace lumenvale::host
