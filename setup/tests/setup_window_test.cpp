// The installer's and the uninstaller's windows and start, with a scripted view: the pages, what
// each button does, the worker's result reaching the window on the timer, the exit codes, and the
// refusals of the start (arguments, elevation, a second instance, the processor).
#include <gtest/gtest.h>

#include <functional>

#include "lumenvale-windows-dialog/tests/support/scripted_view.h"
#include "platform/tests/support/sandbox.h"
#include "setup/src/setup_log.h"
#include "setup/src/setup_window.h"
#include "uninstall/src/uninstaller.h"

namespace lumenvale::setup {
namespace {

using dialog::testing::ScriptedView;
using dialog::testing::Step;
namespace fs = std::filesystem;

// Runs worker functions when the test says so.
struct HeldWorkers {
    std::vector<std::function<void()>> jobs;
    std::function<void(std::function<void()>)> starter() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    void run_all() {
        auto now = std::move(jobs);
        jobs.clear();
        for (auto& job : now) job();
    }
};

void run_at_once(std::function<void()> job) {
    job();
}

TEST(SetupWindow, InstallShowsProgressThenTheResult) {
    HeldWorkers workers;
    int attempts = 0;
    SetupWindow window(
        [&]() -> InstallResult {
            ++attempts;
            if (attempts == 1) return std::unexpected(SetupError{"It failed.", "the output"});
            return std::vector<std::string>{
                "couldn't add the Windows Firewall rule; phones may not "
                "reach this PC"};
        },
        false, "DESK", workers.starter());
    auto confirm = window.confirm_page(confirm_texts(NotInstalled{}, "0.1.0 (532516aa)"));
    EXPECT_EQ(confirm.buttons, (std::vector<dialog::DialogButton>{{100, "Install"}}));
    EXPECT_TRUE(confirm.show_cancel);
    EXPECT_FALSE(confirm.error_icon);

    auto action = window.on_button(100, false);
    ASSERT_TRUE(std::holds_alternative<dialog::ShowPage>(action));
    const auto& progress = std::get<dialog::ShowPage>(action).page;
    EXPECT_EQ(progress.heading, "Installing Lumenvale Host\u2026");
    EXPECT_TRUE(progress.is_progress);
    EXPECT_FALSE(progress.determinate);
    EXPECT_FALSE(progress.cancellable);
    // The worker has not finished: nothing changes.
    EXPECT_EQ(window.poll_page(), std::nullopt);
    workers.run_all();
    auto failed = window.poll_page();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->heading, "Lumenvale Host wasn't installed");
    EXPECT_EQ(failed->body, "It failed.");
    EXPECT_EQ(failed->details, "the output");
    EXPECT_TRUE(failed->error_icon);
    EXPECT_EQ(failed->buttons, (std::vector<dialog::DialogButton>{{101, "Try Again"}}));
    EXPECT_EQ(window.exit_code(), 1u);

    window.on_button(101, false);
    workers.run_all();
    auto success = window.poll_page();
    ASSERT_TRUE(success);
    EXPECT_EQ(success->heading, "Lumenvale Host is installed");
    EXPECT_EQ(success->body, success_body("DESK", {"couldn't add the Windows Firewall rule; phones "
                                                   "may not reach this PC"}));
    EXPECT_TRUE(success->show_close);
    EXPECT_EQ(window.exit_code(), 0u);
    EXPECT_EQ(window.poll_page(), std::nullopt);
}

TEST(SetupWindow, AWorkerThatEndsWithoutAResultIsAFailure) {
    HeldWorkers workers;
    SetupWindow window([]() -> InstallResult { throw std::runtime_error("unexpected"); }, true,
                       "DESK", workers.starter());
    window.on_button(100, false);
    try {
        workers.run_all();
    } catch (const std::runtime_error&) {
    }
    auto page = window.poll_page();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->heading, "Lumenvale Host wasn't updated");
    EXPECT_EQ(page->body, "It stopped part-way through.");
    EXPECT_EQ(page->details, std::nullopt);
}

TEST(SetupWindow, ThroughAView) {
    const struct {
        std::string name;
        std::vector<Step> script;
        std::uint32_t exit_code;
        std::string last_heading;
    } cases[] = {
        {"cancel on the confirm page",
         {Step::press(dialog::cancel_button_id)},
         1223,
         "Update Lumenvale Host?"},
        {"escape on the confirm page", {Step::esc()}, 1223, "Update Lumenvale Host?"},
        {"install, then close",
         {Step::press(100), Step::esc(), Step::press(dialog::cancel_button_id), Step::timer(),
          Step::press(dialog::close_button_id)},
         0,
         "Lumenvale Host is updated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedView view(c.script);
        SetupWindow window([]() -> InstallResult { return std::vector<std::string>{}; }, true,
                           "DESK", run_at_once);
        ASSERT_TRUE(dialog::show_task_dialog(
            view, setup_program_name, footer_text(),
            window.confirm_page(confirm_texts(VersionUnknown{}, "0.1.0")), window, false));
        EXPECT_EQ(window.exit_code(), c.exit_code);
        EXPECT_EQ(view.shown.back().page.heading, c.last_heading);
        EXPECT_EQ(view.shown.front().page.title, "Lumenvale Host Setup");
        EXPECT_EQ(view.shown.front().page.footer, footer_text());
    }
}

TEST(UninstallWindow, PagesFollowTheResult) {
    const fs::path data = "/var/lib/lumenvale-host";
    std::vector<std::pair<bool, bool>> asked;
    std::vector<UninstallResult> results{
        RemovedDataKept{"Lumenvale Host was removed, but its paired phones and key couldn't be "
                        "deleted from /var/lib/lumenvale-host: Device or resource busy (os error "
                        "16)"},
        Removed{}};
    HeldWorkers workers;
    UninstallWindow window(
        [&](bool forget, bool forget_only) {
            asked.emplace_back(forget, forget_only);
            auto result = results.front();
            results.erase(results.begin());
            return result;
        },
        data, workers.starter());
    auto confirm = window.confirm_page();
    EXPECT_EQ(confirm.verification, "Also forget the paired phones and this PC's key");
    EXPECT_EQ(confirm.buttons, (std::vector<dialog::DialogButton>{{100, "Remove"}}));

    auto action = window.on_button(100, true);
    EXPECT_EQ(std::get<dialog::ShowPage>(action).page.heading, "Removing Lumenvale Host\u2026");
    workers.run_all();
    auto kept = window.poll_page();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->heading, "The paired phones weren't forgotten");
    EXPECT_TRUE(kept->error_icon);
    EXPECT_EQ(window.exit_code(), 1u);
    // Try Again forgets the data folder alone.
    action = window.on_button(101, false);
    EXPECT_EQ(std::get<dialog::ShowPage>(action).page.heading,
              "Forgetting the paired phones\u2026");
    workers.run_all();
    auto removed = window.poll_page();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->heading, "Lumenvale Host was removed");
    EXPECT_EQ(removed->body,
              "Its paired phones and key are gone too. Phones that were paired can delete this PC "
              "from their list.");
    EXPECT_EQ(window.exit_code(), 0u);
    EXPECT_EQ(asked, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));

    // Without the check box the data folder is named.
    UninstallWindow keeping([](bool, bool) -> UninstallResult { return Removed{}; }, data,
                            run_at_once);
    keeping.on_button(100, false);
    EXPECT_EQ(keeping.poll_page()->body,
              "Its paired phones and key are still in /var/lib/lumenvale-host; delete that folder "
              "to remove them.");
    // A failed removal: Try Again repeats all of it.
    std::vector<std::pair<bool, bool>> again;
    UninstallWindow failing(
        [&](bool forget, bool forget_only) -> UninstallResult {
            again.emplace_back(forget, forget_only);
            return RemovalFailed{{"Lumenvaled: can't stop the service.", std::nullopt}};
        },
        data, run_at_once);
    failing.on_button(100, true);
    auto page = failing.poll_page();
    EXPECT_EQ(page->heading, "Lumenvale Host wasn't removed");
    EXPECT_EQ(page->body, "Lumenvaled: can't stop the service.");
    failing.on_button(101, false);
    EXPECT_EQ(again, (std::vector<std::pair<bool, bool>>{{true, false}, {true, false}}));
}

// The start of both programs, with the machine replaced.
class Start : public ::testing::Test {
  protected:
    Start() {
        environment.roots = sandbox.roots;
        environment.clock = &clock;
        environment.view = &view;
        environment.elevated = [this] { return elevated; };
        environment.own_program = [] { return fs::path("/opt/Lumenvale Host/uninstall"); };
        environment.relaunch = [this](const fs::path& program,
                                      const std::vector<std::string>& args) {
            relaunched = program.string();
            for (const auto& arg : args) relaunched += " " + arg;
            return relaunch_result;
        };
        environment.claim_lock = [this]() -> platform::SetupLock {
            if (lock_taken) return platform::SetupLockTaken{};
            return platform::SetupLockHeld{};
        };
        std::filesystem::create_directories(sandbox.roots.host_data_folder);
    }
    std::variant<Started, std::uint32_t> start(std::vector<std::string> args,
                                               bool uninstaller = false) {
        const ProgramIdentity program =
            uninstaller
                ? ProgramIdentity{uninstall_program_name, "Lumenvale Host Setup is running"}
                : ProgramIdentity{setup_program_name, "Lumenvale Host Setup is already running"};
        return start_setup_run(environment, program, args);
    }
    std::string setup_log() {
        return platform::testing::read_file(sandbox.roots.host_data_folder / "setup.log");
    }

    platform::testing::Sandbox sandbox;
    base::ManualClock clock{base::UtcTime(std::chrono::seconds(1765790000))};
    ScriptedView view{{Step::press(dialog::close_button_id)}};
    EntryEnvironment environment;
    bool elevated = true;
    bool lock_taken = false;
    platform::ElevatedResult relaunch_result = platform::ElevatedExited{0};
    std::string relaunched;
};

TEST_F(Start, AnArgumentThatIsNoQuietFlag) {
    // With a window.
    auto result = start({"/x"});
    EXPECT_EQ(std::get<std::uint32_t>(result), 2u);
    ASSERT_EQ(view.shown.size(), 2u);
    EXPECT_EQ(view.shown.front().page.heading, "Lumenvale Host Setup");
    EXPECT_EQ(view.shown.front().page.body,
              "\u201C/x\u201D isn't something this program understands. Use /quiet to go ahead "
              "without asking.");
    EXPECT_TRUE(view.shown.front().page.error_icon);
    EXPECT_TRUE(view.shown.front().page.close_button);
    EXPECT_EQ(setup_log(), "");
    // Quiet: into the setup log, no window, before the elevation is looked at.
    elevated = false;
    view.shown.clear();
    result = start({"/quiet", "/x"});
    EXPECT_EQ(std::get<std::uint32_t>(result), 2u);
    EXPECT_TRUE(view.shown.empty());
    EXPECT_EQ(relaunched, "");
    EXPECT_EQ(setup_log(),
              "1765790000 (seconds since 1970, UTC)\nLumenvale Host Setup " +
                  std::string(setup_version_text()) +
                  ": Lumenvale Host Setup. \u201C/x\u201D isn't something this program "
                  "understands. Use /quiet to go ahead without asking.\n");
    // The uninstaller's own name.
    result = start({"-z"}, true);
    EXPECT_EQ(view.shown.front().page.heading, "Uninstall Lumenvale Host");
}

TEST_F(Start, WithoutAdministratorRightsTheProgramRunsAgainElevated) {
    elevated = false;
    const struct {
        platform::ElevatedResult result;
        std::uint32_t code;
    } cases[] = {
        {platform::ElevatedExited{0}, 0},
        {platform::ElevatedExited{4}, 4},
        {platform::ElevatedRefused{}, 1223},
        {platform::ElevatedFailed{"the administrator's OK could not be had"}, 1},
    };
    for (const auto& c : cases) {
        relaunch_result = c.result;
        auto result = start({"-Q", "/SILENT"});
        EXPECT_EQ(std::get<std::uint32_t>(result), c.code);
        EXPECT_EQ(relaunched, "/opt/Lumenvale Host/uninstall -Q /SILENT");
    }
}

TEST_F(Start, ASecondInstanceIsRefused) {
    lock_taken = true;
    auto result = start({});
    EXPECT_EQ(std::get<std::uint32_t>(result), 4u);
    EXPECT_EQ(view.shown.front().page.heading, "Lumenvale Host Setup is already running");
    EXPECT_EQ(view.shown.front().page.body,
              "Another setup or uninstall of Lumenvale Host is under way. Wait for it to finish, "
              "then try again.");
    result = start({"/q"}, true);
    EXPECT_EQ(std::get<std::uint32_t>(result), 4u);
    EXPECT_NE(setup_log().find("\nUninstall Lumenvale Host " + std::string(setup_version_text()) +
                               ": Lumenvale Host Setup is running. Another setup"),
              std::string::npos)
        << setup_log();
    lock_taken = false;
    EXPECT_TRUE(std::holds_alternative<Started>(start({"--quiet"})));
    EXPECT_TRUE(std::get<Started>(start({"--quiet"})).quiet);
    EXPECT_FALSE(std::get<Started>(start({})).quiet);
}

TEST_F(Start, AnUnsupportedProcessorEndsTheInstaller) {
    SetupRun run;
    run.environment = environment;
    run.processor = [] { return platform::Processor::unsupported; };
    run.payload = [](platform::Processor) -> std::optional<PayloadTable> { return std::nullopt; };
    EXPECT_EQ(run_setup(run, {"/quiet"}), 3u);
    EXPECT_EQ(setup_log(),
              "1765790000 (seconds since 1970, UTC)\nLumenvale Host Setup " +
                  std::string(setup_version_text()) +
                  ": Lumenvale Host can't be installed on this PC. Lumenvale Host needs a 64-bit "
                  "PC with an ARM64 or x64 processor.\n");
}

TEST(Processors, FromTheMachineName) {
    EXPECT_EQ(platform::processor_from_machine("x86_64"), platform::Processor::x64);
    EXPECT_EQ(platform::processor_from_machine("aarch64"), platform::Processor::arm64);
    EXPECT_EQ(platform::processor_from_machine("arm64"), platform::Processor::arm64);
    for (const char* other : {"i686", "armv7l", "riscv64", ""})
        EXPECT_EQ(platform::processor_from_machine(other), platform::Processor::unsupported);
}

}  // namespace
}  // namespace lumenvale::setup
