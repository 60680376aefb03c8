// The Send-to-Phone client's own rules: its arguments, the texts of paths, the sweep of stale
// archives, and the window's model (pages, choices, progress and the final page).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "host/src/files/send_client.h"
#include "host/src/files/send_window.h"
#include "host/tests/support/sandbox.h"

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
    const SendPage choice = f.window.first_page();
    EXPECT_EQ(choice.heading, "Send \u201Creport.pdf\u201D to which phone?");
    EXPECT_EQ(choice.body, "It goes to Lumenvale on that phone, which asks where to keep it.");
    EXPECT_EQ(choice.buttons, (std::vector<SendPage::Button>{{100, "Send"}}));
    EXPECT_EQ(choice.radios,
              (std::vector<SendPage::Button>{{200, "Ann && Bo's iPad"}, {201, "Cy"}}));
    EXPECT_TRUE(choice.cancel_button);
    EXPECT_FALSE(choice.progress_bar);
    EXPECT_FALSE(f.worker);

    f.window.radio_clicked(201);
    EXPECT_EQ(f.window.chosen_phone(), 1u);
    f.window.radio_clicked(250);
    EXPECT_EQ(f.window.chosen_phone(), 1u);  // clamped
    f.window.radio_clicked(100);
    EXPECT_EQ(f.window.chosen_phone(), 0u);

    auto action = f.window.button_clicked(send_button_id);
    ASSERT_TRUE(std::holds_alternative<NavigateTo>(action));
    const SendPage& progress = std::get<NavigateTo>(action).page;
    EXPECT_EQ(progress.heading, "Sending to Ann & Bo's iPad\u2026");  // the name unchanged here
    EXPECT_EQ(progress.body, "report.pdf");
    EXPECT_TRUE(progress.progress_bar);
    EXPECT_TRUE(progress.cancel_button);
    EXPECT_FALSE(progress.close_button);
    EXPECT_TRUE(f.worker);
    // A second start only closes.
    EXPECT_TRUE(std::holds_alternative<CloseWindow>(f.window.button_clicked(send_button_id)));

    WindowFixture many({"a", "b", "c"}, {{1, "A"}, {2, "B"}});
    EXPECT_EQ(many.window.first_page().heading, "Send 3 files to which phone?");
    EXPECT_EQ(many.window.choice_page().body,
              "They go to Lumenvale on that phone, which asks where to keep them.");
    // Cancel (or closing the window) sets the cancel flag.
    EXPECT_TRUE(std::holds_alternative<CloseWindow>(many.window.button_clicked(2)));
    EXPECT_TRUE(many.window.shared_progress()->cancelled());
    EXPECT_EQ(many.window.result_code(), 1u);
}

TEST(SendWindowModel, ProgressTextChangesOnlyWhenItChanges) {
    WindowFixture f({"/x/a.bin", "/x/b.bin", "/x/c"}, {{1, "A"}});
    const SendPage first = f.window.first_page();  // one phone: straight to the progress page
    EXPECT_EQ(first.body, "a.bin (1 of 3)");
    auto& progress = *f.window.shared_progress();
    progress.set_item("a.bin", 0, 0, 0);  // as the worker does first
    EXPECT_EQ(f.window.progress(), std::make_pair(0u, std::optional<std::string>()));
    progress.set_item("a.bin", 0, 250, 1000);
    EXPECT_EQ(f.window.progress(), std::make_pair(250u, std::optional<std::string>()));
    progress.set_item("c (zipping)", 2, 0, 0);
    EXPECT_EQ(f.window.progress(),
              std::make_pair(0u, std::optional<std::string>("c (zipping) (3 of 3)")));
    progress.set_bytes(1, 3);
    EXPECT_EQ(f.window.progress(), std::make_pair(333u, std::optional<std::string>()));
    // Large sizes do not overflow.
    progress.set_bytes(8589934591ull, 8589934592ull);
    EXPECT_EQ(f.window.progress().first, 999u);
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
        EXPECT_FALSE(f.window.poll().has_value());  // still sending
        f.window.shared_progress()->set_results(c.results);
        auto page = f.window.poll();
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->heading, c.heading);
        EXPECT_EQ(page->body, c.body);
        EXPECT_EQ(page->expanded, c.expanded);
        EXPECT_EQ(page->error_icon, c.error);
        EXPECT_TRUE(page->close_button);
        EXPECT_FALSE(page->cancel_button);
        EXPECT_FALSE(page->progress_bar);
        EXPECT_EQ(f.window.result_code(), c.code);
    }
}

}  // namespace
}  // namespace lumenvale::host
