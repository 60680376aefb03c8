// The Send-to-Phone client against the helper's real send pipe (phones played by the send
// engine's double) and against scripted pipes: quiet mode with files and folders, the choice of
// phone, every failure text of the flow, rereads and positions, cancelling while zipping, and
// the lumenvale-send program itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "host/src/files/send_client.h"
#include "host/tests/support/files_support.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/zip_check.h"
#include "platform/tests/support/scoped_env.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

SendEnvironment environment_in(const testing::RootSandbox& sandbox) {
    SendEnvironment env = send_environment(sandbox.roots);
    env.archive_folder = sandbox.path() / "tmp" / "lumenvale-send-0";
    fs::create_directories(sandbox.path() / "tmp");
    return env;
}

struct SendRun {
    std::uint32_t code;
    std::string out;
};
SendRun run_send(const SendEnvironment& env, std::vector<std::string> args) {
    std::ostringstream out;
    const std::uint32_t code = send_files(args, env, out);
    return {code, out.str()};
}

TEST(SendClient, QuietModeSendsAFileAndAFolder) {
    testing::SendServer server;
    auto sender = new_device_sender("Ann's iPhone");
    testing::PhoneDouble phone(sender, 5, true);
    server.phones->add(5, sender->name, sender);
    const fs::path files = server.sandbox.path() / "files";
    fs::create_directories(files / "Holiday" / "day 1");
    write_file(files / "notes.txt", std::string(200000, 'n') + "end");
    write_file(files / "Holiday" / "a.jpg", std::string(70000, 'a'));
    write_file(files / "Holiday" / "day 1" / "b.jpg", "b");
    const auto env = environment_in(server.sandbox);

    const SendRun run =
        run_send(env, {"--quiet", (files / "notes.txt").string(), (files / "Holiday").string()});
    EXPECT_EQ(run.code, 0u);
    EXPECT_EQ(run.out, "saved as saved notes.txt\nsaved as saved Holiday.zip\n");
    auto received = phone.files();
    EXPECT_EQ(received["notes.txt"], read_file(files / "notes.txt"));
    const fs::path archive = server.sandbox.path() / "received.zip";
    write_file(archive, received["Holiday.zip"]);
    auto unzipped = testing::run_program(
        testing::find_program("unzip"),
        {"-q", archive.string(), "-d", (server.sandbox.path() / "out").string()});
    ASSERT_EQ(unzipped.code, 0) << unzipped.err;
    EXPECT_EQ(testing::tree_of(server.sandbox.path() / "out" / "Holiday"),
              testing::tree_of(files / "Holiday"));
    // The temporary archive is gone, its folder private.
    EXPECT_TRUE(fs::is_empty(env.archive_folder));
    EXPECT_EQ(fs::status(env.archive_folder).permissions(), fs::perms::owner_all);
}

TEST(SendClient, ChoosingThePhone) {
    testing::SendServer server;
    auto ann = new_device_sender("Anna's iPhone");
    auto bo = new_device_sender("Bo's iPad");
    testing::PhoneDouble ann_phone(ann, 1, false);
    testing::PhoneDouble bo_phone(bo, 2, false);
    server.phones->add(1, ann->name, ann);
    server.phones->add(2, bo->name, bo);
    const fs::path file = server.sandbox.path() / "x.txt";
    write_file(file, "x");
    const auto env = environment_in(server.sandbox);
    // Several phones in quiet mode: the last one of the helper's list.
    EXPECT_EQ(run_send(env, {"--quiet", file.string()}).code, 0u);
    EXPECT_EQ(bo_phone.files().size(), 1u);
    EXPECT_TRUE(ann_phone.files().empty());
    // A filter matches the start of the name, whatever the case.
    EXPECT_EQ(run_send(env, {file.string(), "--to", "ANN", "--quiet"}).code, 0u);
    EXPECT_EQ(ann_phone.files().size(), 1u);
    const SendRun nobody = run_send(env, {"--quiet", "--to", "cy", file.string()});
    EXPECT_EQ(nobody.code, 1u);
    EXPECT_EQ(nobody.out,
              "failed: Open Lumenvale on your iPhone or iPad and connect to this PC, "
              "then send the files again.\n");
}

TEST(SendClient, FailuresBeforeAnyFile) {
    testing::RootSandbox sandbox;
    const auto env = environment_in(sandbox);
    // Stale archives are swept even when there is nothing to send.
    fs::create_directories(env.archive_folder);
    write_file(env.archive_folder / "Lumenvale-1-0.zip", "old");
    fs::last_write_time(env.archive_folder / "Lumenvale-1-0.zip",
                        fs::file_time_type::clock::now() - 2h);
    const SendRun nothing = run_send(env, {"--quiet"});
    EXPECT_EQ(nothing.code, 1u);
    EXPECT_EQ(nothing.out,
              "failed: Choose files to send, then Send to \u203A iPhone or iPad (Lumenvale).\n");
    EXPECT_FALSE(fs::exists(env.archive_folder / "Lumenvale-1-0.zip"));

    const SendRun no_host = run_send(env, {"--quiet", "a"});
    EXPECT_EQ(no_host.code, 1u);
    EXPECT_EQ(no_host.out,
              "failed: Lumenvale Host isn't running on this PC. Start the Lumenvale "
              "Host service, then try again.\n");

    {
        testing::ScriptedSendPipe refusing(
            sandbox.roots, [](int, std::uint8_t, const base::Bytes&) {
                return PipeAnswer{true,
                                  "Other files are being sent from this PC. Try again when "
                                  "they're done."};
            });
        EXPECT_EQ(
            run_send(env, {"--quiet", "a"}).out,
            "failed: Other files are being sent from this PC. Try again when they're done.\n");
    }
    {
        testing::ScriptedSendPipe garbled(sandbox.roots, [](int, std::uint8_t, const base::Bytes&) {
            return PipeAnswer{false, "[{\"session\":1}]"};
        });
        EXPECT_EQ(run_send(env, {"--quiet", "a"}).out,
                  "failed: Lumenvale Host only takes files from the person signed in at this PC's "
                  "screen.\n");
    }
    {
        testing::ScriptedSendPipe empty(sandbox.roots, [](int, std::uint8_t, const base::Bytes&) {
            return PipeAnswer{false, "[]"};
        });
        EXPECT_EQ(run_send(env, {"--quiet", "a"}).out,
                  "failed: Open Lumenvale on your iPhone or iPad and connect to this PC, then send "
                  "the files again.\n");
    }
}

TEST(SendClient, AFailedPathDoesNotStopTheOthers) {
    testing::SendServer server;
    auto sender = new_device_sender("Ann");
    testing::PhoneDouble phone(sender, 1, true);
    phone.refuse_names("refuse", "Storage is full.");
    server.phones->add(1, "Ann", sender);
    const fs::path folder = server.sandbox.path() / "f";
    fs::create_directories(folder);
    write_file(folder / "one", "1");
    write_file(folder / "refuse-two", "2");
    write_file(folder / "three", "3");
    const SendRun run =
        run_send(environment_in(server.sandbox),
                 {"--quiet", (folder / "one").string(), (folder / "refuse-two").string(),
                  (folder / "missing").string(), (folder / "three").string()});
    EXPECT_EQ(run.code, 1u);
    EXPECT_EQ(run.out,
              "saved as saved one\n"
              "failed: Ann couldn't take it: Storage is full.\n"
              "failed: It couldn't be read: No such file or directory (os error 2)\n"
              "saved as saved three\n");
}

// A script of the helper's side: the listing, then a file of `size` bytes.
std::optional<PipeAnswer> answer_listing(std::uint8_t kind) {
    if (kind == send_kind::list) return PipeAnswer{false, R"([{"session":1,"name":"P"}])"};
    return std::nullopt;
}

TEST(SendClient, TheHelperStoppingEndsTheRestWithoutRequests) {
    testing::RootSandbox sandbox;
    testing::ScriptedSendPipe pipe(sandbox.roots,
                                   [](int connection, std::uint8_t kind, const base::Bytes&) {
                                       if (connection == 1) return answer_listing(kind);
                                       if (kind == send_kind::offer)
                                           return std::optional<PipeAnswer>(PipeAnswer{false, ""});
                                       return std::optional<PipeAnswer>();  // gone mid-file
                                   });
    const fs::path file = sandbox.path() / "f";
    write_file(file, "data");
    const SendRun run = run_send(environment_in(sandbox), {"--quiet", file.string(), "b", "c"});
    EXPECT_EQ(run.code, 1u);
    EXPECT_EQ(run.out,
              "failed: Lumenvale Host stopped answering.\n"
              "failed: Not sent: Lumenvale Host stopped answering.\n"
              "failed: Not sent: Lumenvale Host stopped answering.\n");
    EXPECT_EQ(pipe.kinds(),
              (std::vector<std::uint8_t>{send_kind::list, send_kind::offer, send_kind::data}));
}

TEST(SendClient, PositionsAndRereadsComeFromTheHelper) {
    struct Case {
        std::string data_answer;
        std::string result;
    };
    const std::vector<Case> cases{
        {"+4", "saved as x"},
        {"-0", "failed: Lumenvale Host returned an invalid file position."},
        {"", "failed: Lumenvale Host returned an invalid file position."},
        {"4 ", "failed: Lumenvale Host returned an invalid file position."},
        {"5", "failed: Lumenvale Host returned an invalid file position."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_answer);
        testing::RootSandbox sandbox;
        int finishes = 0;
        testing::ScriptedSendPipe pipe(
            sandbox.roots, [&](int connection, std::uint8_t kind, const base::Bytes&) {
                if (connection == 1) return answer_listing(kind);
                if (kind == send_kind::data)
                    return std::optional<PipeAnswer>({false, c.data_answer});
                if (kind == send_kind::finish) {
                    // The first finish asks for the whole file again.
                    if (finishes++ == 0)
                        return std::optional<PipeAnswer>({false, R"({"Reread":0})"});
                    return std::optional<PipeAnswer>({false, R"({"Saved":"x"})"});
                }
                return std::optional<PipeAnswer>(PipeAnswer{false, ""});
            });
        const fs::path file = sandbox.path() / "f";
        write_file(file, "abcd");
        const SendRun run = run_send(environment_in(sandbox), {"--quiet", file.string()});
        EXPECT_EQ(run.out, c.result + "\n");
        if (c.result == "saved as x") {
            EXPECT_EQ(pipe.kinds(), (std::vector<std::uint8_t>{
                                        send_kind::list, send_kind::offer, send_kind::data,
                                        send_kind::finish, send_kind::data, send_kind::finish}));
        }
    }
}

// The client reads the next piece while the helper takes one; whatever position the helper
// names next (the next piece, back to an earlier one, further on), the bytes sent are the file's
// bytes at that position.
TEST(SendClient, EachPieceSentHoldsTheBytesAtThePositionTheHelperNamed) {
    constexpr std::uint64_t piece = 65536;
    const std::uint64_t size = 3 * piece + 100;
    struct Case {
        std::string what;
        std::vector<std::uint64_t> answers;  // the helper's answer to each data request
    };
    const std::vector<Case> cases{
        {"in order", {piece, 2 * piece, 3 * piece, size}},
        {"back to the start", {piece, 0, piece, 2 * piece, 3 * piece, size}},
        {"back one piece", {piece, 2 * piece, piece, 2 * piece, 3 * piece, size}},
        {"further on", {2 * piece, 3 * piece, size}},
        {"part of a piece", {piece, piece + 10, 2 * piece + 10, 3 * piece + 10, size}},
    };
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 131) / 7 % 251);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::RootSandbox sandbox;
        std::vector<std::string> payloads;
        testing::ScriptedSendPipe pipe(
            sandbox.roots, [&](int connection, std::uint8_t kind, const base::Bytes& payload) {
                if (connection == 1) return answer_listing(kind);
                if (kind == send_kind::data) {
                    payloads.emplace_back(payload.begin(), payload.end());
                    const std::size_t n = payloads.size() - 1;
                    if (n >= c.answers.size()) return std::optional<PipeAnswer>({true, "extra"});
                    return std::optional<PipeAnswer>({false, std::to_string(c.answers[n])});
                }
                if (kind == send_kind::finish)
                    return std::optional<PipeAnswer>({false, R"({"Saved":"x"})"});
                return std::optional<PipeAnswer>(PipeAnswer{false, ""});
            });
        const fs::path file = sandbox.path() / "f";
        write_file(file, content);
        const SendRun run = run_send(environment_in(sandbox), {"--quiet", file.string()});
        EXPECT_EQ(run.out, "saved as x\n");
        ASSERT_EQ(payloads.size(), c.answers.size());
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_TRUE(payloads[i] == content.substr(at, piece))
                << "request " << i << " at " << at;
            at = c.answers[i];
        }
    }
}

TEST(SendClient, AnEmptyFileGoesStraightToTheFinishAndCancellingStopsZipping) {
    testing::RootSandbox sandbox;
    testing::ScriptedSendPipe pipe(
        sandbox.roots, [](int connection, std::uint8_t kind, const base::Bytes&) {
            if (connection == 1) return answer_listing(kind);
            if (kind == send_kind::finish)
                return std::optional<PipeAnswer>({false, R"({"Saved":""})"});
            return std::optional<PipeAnswer>(PipeAnswer{false, ""});
        });
    const fs::path empty = sandbox.path() / "empty";
    write_file(empty, "");
    const auto env = environment_in(sandbox);
    EXPECT_EQ(run_send(env, {"--quiet", empty.string()}).out, "saved as \n");
    EXPECT_EQ(pipe.kinds(),
              (std::vector<std::uint8_t>{send_kind::list, send_kind::offer, send_kind::finish}));

    fs::create_directories(sandbox.path() / "folder");
    write_file(sandbox.path() / "folder" / "f", "f");
    SendProgress progress;
    progress.cancel();
    const auto results = transfer_files(
        env, 1, std::vector<std::string>{(sandbox.path() / "folder").string(), empty.string()},
        progress);
    EXPECT_EQ(results, (std::vector<SendResult>{{"folder", false, "Cancelled."},
                                                {"empty", false, "Cancelled."}}));
    EXPECT_TRUE(fs::is_empty(env.archive_folder));
}

TEST(SendClient, ThePrograms) {
    testing::SendServer server;
    auto sender = new_device_sender("P");
    testing::PhoneDouble phone(sender, 1, false);
    server.phones->add(1, "P", sender);
    const fs::path file = server.sandbox.path() / "with space.txt";
    write_file(file, "program");
    const std::vector<std::string> environment{
        server.sandbox.environment(), "TMPDIR=" + (server.sandbox.path() / "tmp").string()};
    fs::create_directories(server.sandbox.path() / "tmp");
    const fs::path send_program = testing::built_host_program().parent_path() / "lumenvale-send";
    auto sent = testing::run_program(send_program, {"--quiet", file.string()}, environment);
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.out, "saved as saved with space.txt\n");
    EXPECT_EQ(phone.files()["with space.txt"], "program");
    // The host's send verb runs the same flow.
    auto verb = testing::run_program(testing::built_host_program(),
                                     {"send", "--quiet", file.string()}, environment);
    EXPECT_EQ(verb.code, 0) << verb.err;
    EXPECT_EQ(verb.out, "saved as saved with space.txt\n");
    // Without --quiet and without a display no window can be shown: the person is told on
    // standard error, and nothing is sent.
    ::unsetenv("DISPLAY");
    auto windowed = testing::run_program(send_program, {file.string()}, environment);
    EXPECT_EQ(windowed.code, 1);
    EXPECT_EQ(
        windowed.err,
        "Send to Phone: Send \u201Cwith space.txt\u201D to which phone?\n\nThis program can't "
        "show its window on this PC.\n");
    EXPECT_EQ(phone.files().size(), 1u);
}

// The "lumenvale-send-*" folders of this account's in /tmp.
std::set<std::string> own_send_folders_in_tmp() {
    std::set<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/tmp", error)) {
        const std::string name = entry.path().filename();
        struct stat info {};
        if (name.starts_with("lumenvale-send-") && ::lstat(entry.path().c_str(), &info) == 0 &&
            info.st_uid == ::geteuid())
            found.insert(name);
    }
    return found;
}

// Another account makes, first, the folder of a fixed name in the shared temporary folder where
// archives of folders could go. Folders are zipped and sent all the same, into the account's own
// runtime folder when it has a private one, else into a fresh folder of the run's own.
TEST(SendClient, AFolderIsSentWhateverAnotherAccountMadeInTheTemporaryFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a folder as another account needs the tests to run as root";
    const fs::path planted = fs::path("/tmp") / ("lumenvale-send-" + std::to_string(::geteuid()));
    std::error_code ignored;
    fs::remove_all(planted, ignored);  // left by an earlier run of the client
    ASSERT_EQ(testing::run_as(testing::other_uid,
                              [&] { return ::mkdir(planted.c_str(), 0755) == 0 ? 0 : 1; }),
              0);
    struct RemovePlanted {
        fs::path folder;
        ~RemovePlanted() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove_planted{planted};

    testing::SendServer server;
    auto sender = new_device_sender("Ann's iPhone");
    testing::PhoneDouble phone(sender, 5, true);
    server.phones->add(5, sender->name, sender);
    const fs::path holiday = server.sandbox.path() / "files" / "Holiday";
    fs::create_directories(holiday);
    write_file(holiday / "a.jpg", std::string(70000, 'a'));

    // Runtime folders: the account's own, one open to everyone, another account's.
    const fs::path own = server.sandbox.path() / "run-own";
    const fs::path open = server.sandbox.path() / "run-open";
    const fs::path foreign = server.sandbox.path() / "run-foreign";
    for (const auto& folder : {own, open, foreign}) fs::create_directories(folder);
    fs::permissions(own, fs::perms::owner_all);
    fs::permissions(open, fs::perms::all);
    fs::permissions(foreign, fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), testing::other_uid, testing::other_uid), 0);

    struct Case {
        std::string what;
        std::optional<std::string> runtime;      // XDG_RUNTIME_DIR
        std::optional<fs::path> archive_folder;  // none: a fresh folder in /tmp
    };
    const std::vector<Case> cases{
        {"no runtime folder", std::nullopt, std::nullopt},
        {"a runtime folder of its own", own.string(), own / "lumenvale-send"},
        {"a runtime folder open to everyone", open.string(), std::nullopt},
        {"another account's runtime folder", foreign.string(), std::nullopt},
        {"a relative runtime folder", "run-own", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::ScopedEnv tmpdir("TMPDIR", std::nullopt);
        platform::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        const auto folders_before = own_send_folders_in_tmp();
        const SendEnvironment env = send_environment(server.sandbox.roots);
        EXPECT_EQ(env.archive_folder, c.archive_folder.value_or(fs::path()));

        const SendRun run = run_send(env, {"--quiet", holiday.string()});
        EXPECT_EQ(run.code, 0u);
        EXPECT_EQ(run.out, "saved as saved Holiday.zip\n");
        EXPECT_TRUE(phone.files()["Holiday.zip"].starts_with("PK\x03\x04"));
        if (c.archive_folder) {
            EXPECT_TRUE(fs::is_empty(*c.archive_folder));
            EXPECT_EQ(fs::status(*c.archive_folder).permissions(), fs::perms::owner_all);
        }
        // The run's fresh folder is gone; the other account's folder is as it was made.
        EXPECT_EQ(own_send_folders_in_tmp(), folders_before);
        struct stat info {};
        ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, testing::other_uid);
        EXPECT_TRUE(fs::is_empty(planted));
    }
}

}  // namespace
}  // namespace lumenvale::host
