// The Send-to-Phone client's own rules: its arguments, the texts of paths, the sweep of stale
// archives, and the window's model (pages, choices, progress and the final page).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "host/src/files/send_client.h"
#include "host/src/files/send_window.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-windows-dialog/tests/support/scripted_view.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;

TEST(SendArguments, Table) {
    struct Case {
        std::vector<std::string> args;
        bool quiet;
        std::optional<std::string> filter;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases{
        {{"a.txt", "b.txt"}, false, std::nullopt, {"a.txt", "b.txt"}},
        {{"a.txt", "--quiet", "b.txt"}, true, std::nullopt, {"a.txt", "b.txt"}},
        {{"--to", "ANN", "a"}, false, "ann", {"a"}},
        {{"a", "--to"}, false, std::nullopt, {"a"}},  // a trailing --to sets no filter
        {{"--to", "Ann", "--to", "Bo", "x"}, false, "ann", {"x"}},
        {{"--to", "--quiet", "x"}, false, "--quiet", {"x"}},
        {{"", "--QUIET"}, false, std::nullopt, {"", "--QUIET"}},  // matched exactly
        {{"--to", "ÉLODIE"}, false, "élodie", {}},
        {{}, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const SendArguments parsed = parse_send_arguments(c.args);
        EXPECT_EQ(parsed.quiet, c.quiet);
        EXPECT_EQ(parsed.filter, c.filter);
        EXPECT_EQ(parsed.paths, c.paths);
    }
}

TEST(SendPaths, TextOfAPath) {
    EXPECT_EQ(path_to_text("/home/ann/report.pdf"), "report.pdf");
    EXPECT_EQ(path_to_text("photos/"), "photos");
    EXPECT_EQ(path_to_text("/"), "/");
    EXPECT_EQ(path_to_text(".."), "..");
    EXPECT_EQ(path_to_text(""), "");
    EXPECT_EQ(path_to_text(std::string("bad\xff.txt")), "bad\xEF\xBF\xBD.txt");
}

TEST(SendArchives, StaleArchivesAreSweptAndNothingElse) {
    testing::Sandbox sandbox;
    const fs::path folder = sandbox.path();
    const auto now = std::chrono::system_clock::now();
    const auto make = [&](const std::string& name, std::chrono::seconds age) {
        testing::write_file(folder / name, "zip");
        const auto when = std::chrono::system_clock::to_time_t(now - age);
        const timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0);
    };
    make("Lumenvale-100-0.zip", std::chrono::seconds(3601));
    make("Lumenvale-100-1.zip", std::chrono::seconds(3599));
    make("Lumenvale-.zip", std::chrono::seconds(7200));
    make("Lumenvale-100-2.zip.part", std::chrono::seconds(7200));
    make("other.zip", std::chrono::seconds(7200));
    make("Lumenvale-100-3.zip", std::chrono::seconds(-7200));  // in the future
    fs::create_directories(folder / "Lumenvale-dir.zip");
    sweep_stale_archives(folder, now);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename());
    EXPECT_EQ(left,
              (std::set<std::string>{"Lumenvale-100-1.zip", "Lumenvale-100-2.zip.part", "other.zip",
                                     "Lumenvale-100-3.zip", "Lumenvale-dir.zip"}));
}

// The archive folders of a run: only folders of this account's are swept, and an earlier run's
// folder of its own goes once it is empty and an hour old.
TEST(SendArchives, OnlyFoldersOfThisAccountAreSwept) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another account needs the tests to run as root";
    constexpr uid_t other_uid = 65534;
    testing::Sandbox sandbox;
    const fs::path temporary = sandbox.path() / "tmp";
    const fs::path elsewhere = sandbox.path() / "elsewhere";
    fs::create_directories(temporary);
    fs::create_directories(elsewhere);
    const auto now = std::chrono::system_clock::now();
    const auto age = [&](const fs::path& path, std::chrono::seconds age) {
        const auto when = std::chrono::system_clock::to_time_t(now - age);
        const timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    };
    constexpr std::chrono::seconds stale{7200};
    constexpr std::chrono::seconds young{600};
    // A folder with one archive of `archive_age` (none: no archive), last changed `folder_age`
    // ago.
    const auto make = [&](const fs::path& folder, std::optional<std::chrono::seconds> archive_age,
                          std::chrono::seconds folder_age, uid_t owner) {
        fs::create_directories(folder);
        if (archive_age) {
            testing::write_file(folder / "Lumenvale-7-0.zip", "zip");
            age(folder / "Lumenvale-7-0.zip", *archive_age);
        }
        ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
        age(folder, folder_age);
    };
    make(elsewhere, stale, stale, 0);
    fs::create_directory_symlink(elsewhere, temporary / "lumenvale-send-link");

    struct Case {
        std::string name;
        std::optional<std::chrono::seconds> archive_age;
        std::chrono::seconds folder_age;
        uid_t owner;
        bool folder_left;
        bool archive_left;
    };
    const std::vector<Case> cases{
        {"lumenvale-send-old", stale, stale, 0, false, false},
        {"lumenvale-send-recent", stale, young, 0, true, false},
        {"lumenvale-send-busy", young, stale, 0, true, true},
        {"lumenvale-send-empty", std::nullopt, young, 0, true, false},
        {"lumenvale-send-abandoned", std::nullopt, stale, 0, false, false},
        {"lumenvale-send-foreign", stale, stale, other_uid, true, true},
        {"other-folder", stale, stale, 0, true, true},
    };
    for (const Case& c : cases)
        ASSERT_NO_FATAL_FAILURE(make(temporary / c.name, c.archive_age, c.folder_age, c.owner));

    SendEnvironment env;
    env.temporary_folder = temporary;
    sweep_archive_folders(env, now);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(temporary / c.name), c.folder_left);
        if (c.archive_age) {
            EXPECT_EQ(fs::exists(temporary / c.name / "Lumenvale-7-0.zip"), c.archive_left);
        }
    }
    // A link is not followed.
    EXPECT_TRUE(fs::is_symlink(temporary / "lumenvale-send-link"));
    EXPECT_TRUE(fs::exists(elsewhere / "Lumenvale-7-0.zip"));

    // A fixed archive folder is the only one swept, and only when it is this account's.
    env.archive_folder = temporary / "lumenvale-send-foreign";
    sweep_archive_folders(env, now);
    EXPECT_TRUE(fs::exists(env.archive_folder / "Lumenvale-7-0.zip"));
    EXPECT_TRUE(fs::exists(temporary / "lumenvale-send-busy"));
    env.archive_folder = elsewhere;
    sweep_archive_folders(env, now);
    EXPECT_FALSE(fs::exists(elsewhere / "Lumenvale-7-0.zip"));
    EXPECT_TRUE(fs::exists(elsewhere));
}

// What a progress answer shows: the position and the new body.
std::pair<std::uint32_t, std::optional<std::string>> shown(
    const std::optional<dialog::DialogProgress>& progress) {
    if (!progress) return {~0u, std::nullopt};
    return {progress->position, progress->content};
}

// A window whose worker is run by the test.
struct WindowFixture {
    std::function<void()> worker;
    SendWindow window;

    WindowFixture(std::vector<std::string> paths, std::vector<Listed> phones)
        : window(std::move(paths), std::move(phones), SendEnvironment{},
                 [this](std::function<void()> work) { worker = std::move(work); }) {}
};

TEST(SendWindowModel, ChoosingAPhone) {
    WindowFixture f({"/tmp/report.pdf"}, {{4, "Ann & Bo's iPad"}, {9, "Cy"}});
    const dialog::TaskDialogPage choice = f.window.first_page();
    EXPECT_EQ(choice.heading, "Send \u201Creport.pdf\u201D to which phone?");
    EXPECT_EQ(choice.body, "It goes to Lumenvale on that phone, which asks where to keep it.");
    EXPECT_EQ(choice.buttons, (std::vector<dialog::DialogButton>{{100, "Send"}}));
    EXPECT_EQ(choice.radio_buttons,
              (std::vector<dialog::DialogButton>{{200, "Ann && Bo's iPad"}, {201, "Cy"}}));
    EXPECT_TRUE(choice.show_cancel);
    EXPECT_FALSE(choice.is_progress);
    EXPECT_FALSE(f.worker);

    f.window.on_radio(201);
    EXPECT_EQ(f.window.chosen_phone(), 1u);
    f.window.on_radio(250);
    EXPECT_EQ(f.window.chosen_phone(), 1u);  // clamped
    f.window.on_radio(100);
    EXPECT_EQ(f.window.chosen_phone(), 0u);

    auto action = f.window.on_button(send_button_id, false);
    ASSERT_TRUE(std::holds_alternative<dialog::ShowPage>(action));
    const dialog::TaskDialogPage& progress = std::get<dialog::ShowPage>(action).page;
    EXPECT_EQ(progress.heading, "Sending to Ann & Bo's iPad\u2026");  // the name unchanged here
    EXPECT_EQ(progress.body, "report.pdf");
    EXPECT_TRUE(progress.is_progress);
    EXPECT_TRUE(progress.determinate);
    EXPECT_TRUE(progress.cancellable);
    EXPECT_TRUE(progress.show_cancel);
    EXPECT_FALSE(progress.show_close);
    EXPECT_TRUE(f.worker);
    // A second start only closes.
    EXPECT_TRUE(std::holds_alternative<dialog::Close>(f.window.on_button(send_button_id, false)));

    WindowFixture many({"a", "b", "c"}, {{1, "A"}, {2, "B"}});
    EXPECT_EQ(many.window.first_page().heading, "Send 3 files to which phone?");
    EXPECT_EQ(many.window.choice_page().body,
              "They go to Lumenvale on that phone, which asks where to keep them.");
    // Cancel (or closing the window) sets the cancel flag.
    EXPECT_TRUE(std::holds_alternative<dialog::Close>(many.window.on_button(2, false)));
    EXPECT_TRUE(many.window.shared_progress()->cancelled());
    EXPECT_EQ(many.window.result_code(), 1u);
}

TEST(SendWindowModel, ProgressTextChangesOnlyWhenItChanges) {
    WindowFixture f({"/x/a.bin", "/x/b.bin", "/x/c"}, {{1, "A"}});
    const dialog::TaskDialogPage first =
        f.window.first_page();  // one phone: straight to the progress page
    EXPECT_EQ(first.body, "a.bin (1 of 3)");
    auto& progress = *f.window.shared_progress();
    progress.set_item("a.bin", 0, 0, 0);  // as the worker does first
    EXPECT_EQ(shown(f.window.progress()), std::make_pair(0u, std::optional<std::string>()));
    progress.set_item("a.bin", 0, 250, 1000);
    EXPECT_EQ(shown(f.window.progress()), std::make_pair(250u, std::optional<std::string>()));
    progress.set_item("c (zipping)", 2, 0, 0);
    EXPECT_EQ(shown(f.window.progress()),
              std::make_pair(0u, std::optional<std::string>("c (zipping) (3 of 3)")));
    progress.set_bytes(1, 3);
    EXPECT_EQ(shown(f.window.progress()), std::make_pair(333u, std::optional<std::string>()));
    // Large sizes do not overflow.
    progress.set_bytes(8589934591ull, 8589934592ull);
    EXPECT_EQ(f.window.progress()->position, 999u);
    EXPECT_TRUE(report_zip_progress(progress, 5, 10));
    progress.cancel();
    EXPECT_FALSE(report_zip_progress(progress, 6, 10));
}

TEST(SendWindowModel, FinalPages) {
    struct Case {
        std::vector<SendResult> results;
        std::string heading, body, expanded;
        bool error;
        std::uint32_t code;
    };
    const std::vector<Case> cases{
        {{{"a.txt", true, "a.txt"}},
         "\u201Ca.txt\u201D is on Ann",
         "Open Lumenvale on Ann to choose where it goes.",
         "",
         false,
         0},
        {{{"a", true, "a"}, {"b.zip", true, "b.zip"}},
         "2 files are on Ann",
         "Open Lumenvale on Ann to choose where they go.",
         "",
         false,
         0},
        {{{"a", true, "a"},
          {"b", false, "Ann couldn't take it: Storage is full."},
          {"c", true, "c"}},
         "\u201Cb\u201D wasn't sent",
         "Ann couldn't take it: Storage is full. (2 others were sent.)",
         "",
         true,
         1},
        {{{"a", false, "It couldn't be read: gone"}, {"b", true, "b"}},
         "\u201Ca\u201D wasn't sent",
         "It couldn't be read: gone (1 other was sent.)",
         "",
         true,
         1},
        {{{"a", false, "Lumenvale Host stopped answering."},
          {"b", false, "Not sent: Lumenvale Host stopped answering."}},
         "2 files weren't sent",
         "Lumenvale Host stopped answering.",
         "a: Lumenvale Host stopped answering.\nb: Not sent: Lumenvale Host stopped answering.",
         true,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heading);
        std::vector<std::string> paths(c.results.size(), "p");
        WindowFixture f(paths, {{1, "Ann"}});
        (void)f.window.first_page();
        EXPECT_FALSE(f.window.poll_page().has_value());  // still sending
        f.window.shared_progress()->set_results(c.results);
        auto page = f.window.poll_page();
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->heading, c.heading);
        EXPECT_EQ(page->body, c.body);
        EXPECT_EQ(page->details.value_or(""), c.expanded);
        EXPECT_EQ(page->details.has_value(), !c.expanded.empty());
        EXPECT_EQ(page->error_icon, c.error);
        EXPECT_TRUE(page->show_close);
        EXPECT_FALSE(page->show_cancel);
        EXPECT_FALSE(page->is_progress);
        EXPECT_EQ(f.window.result_code(), c.code);
    }
}

// The window through the task dialog's rules, as a person uses it: the second phone is chosen,
// Send shows the progress page, the timer moves the bar and brings the final page, Close ends.
TEST(SendWindowModel, ThroughTheTaskDialog) {
    using dialog::testing::Step;
    WindowFixture f({"/x/a.bin", "/x/b.bin"}, {{1, "Ann"}, {2, "Bo"}});
    auto& progress = *f.window.shared_progress();
    dialog::testing::ScriptedView view({Step::choose(201), Step::press(send_button_id),
                                        Step::timer(), Step::timer(), Step::timer(),
                                        Step::press(dialog::close_button_id)});
    // The worker runs while the timer ticks: the test plays it between ticks.
    std::vector<std::function<void()>> worker_steps{
        [&] { progress.set_item("b.bin", 1, 512, 1024); },
        [&] {
            progress.set_results({{"a.bin", true, "a.bin"}, {"b.bin", true, "b.bin"}});
        }};
    class Playing final : public dialog::DialogHandler {
      public:
        Playing(SendWindow& window, std::vector<std::function<void()>>& steps)
            : window_(window), steps_(steps) {}
        dialog::ButtonAction on_button(std::int32_t id, bool checked) override {
            return window_.on_button(id, checked);
        }
        std::optional<dialog::TaskDialogPage> poll_page() override { return window_.poll_page(); }
        std::optional<dialog::DialogProgress> progress() override {
            if (next_ < steps_.size()) steps_[next_++]();
            return window_.progress();
        }
        void on_radio(std::int32_t id) override { window_.on_radio(id); }

      private:
        SendWindow& window_;
        std::vector<std::function<void()>>& steps_;
        std::size_t next_ = 0;
    } handler(f.window, worker_steps);
    ASSERT_TRUE(dialog::show_task_dialog(view, send_window_title, send_window_footer,
                                         f.window.first_page(), handler, false));
    ASSERT_EQ(view.shown.size(), 7u);
    EXPECT_EQ(view.shown[0].page.title, "Send to Phone");
    EXPECT_EQ(view.shown[0].page.footer, "Lumenvale Host");
    EXPECT_EQ(view.shown[0].page.buttons, (std::vector<dialog::DialogButton>{{100, "&Send"}}));
    EXPECT_EQ(view.shown[2].page.heading, "Sending to Bo\u2026");
    EXPECT_EQ(view.shown[2].body, "a.bin (1 of 2)");
    EXPECT_EQ(view.shown[3].position, 500u);
    EXPECT_EQ(view.shown[3].body, "b.bin (2 of 2)");
    EXPECT_EQ(view.shown[4].next, dialog::Next::navigate);
    EXPECT_EQ(view.shown[4].page.heading, "2 files are on Bo");
    EXPECT_EQ(view.shown[6].next, dialog::Next::close);
    EXPECT_EQ(f.window.result_code(), 0u);
    // Close, like any button but Send, raises the cancel flag; the worker had finished.
    EXPECT_TRUE(progress.cancelled());
}

}  // namespace
}  // namespace lumenvale::host
