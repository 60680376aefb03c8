// The files agent's own rules on a manual clock: the waits between connections, the log lines,
// files dropped after 33 idle minutes and when the connection ends.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "host/src/files/files_agent.h"
#include "host/src/files/files_link.h"
#include "host/src/pipes/host_pipe.h"
#include "host/tests/support/recording_store.h"
#include "host/tests/support/sandbox.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

std::pair<platform::UniqueFd, platform::UniqueFd> socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

TEST(FilesAgent, WaitsBetweenConnections) {
    testing::Sandbox sandbox;
    base::ManualClock clock;
    // What each attempt meets, in order.
    enum class Attempt { no_pipe, foreign, short_connection, long_connection };
    const std::vector<Attempt> script{
        Attempt::short_connection, Attempt::short_connection, Attempt::short_connection,
        Attempt::short_connection, Attempt::short_connection, Attempt::long_connection,
        Attempt::short_connection, Attempt::no_pipe,          Attempt::foreign,
        Attempt::foreign,          Attempt::short_connection, Attempt::foreign,
    };
    std::size_t next = 0;
    std::vector<milliseconds> pauses;
    std::vector<std::string> log;
    FilesAgentEnvironment environment;
    environment.open_pipe = [&]() -> std::optional<platform::UniqueFd> {
        if (script[next] == Attempt::no_pipe) return std::nullopt;
        auto [ours, helpers] = socket_pair();
        return std::move(ours);  // the helper's end is closed at once: the connection ends
    };
    environment.owner_check = [&](int) { return script[next] != Attempt::foreign; };
    environment.downloads_folder = [&]() -> std::optional<std::filesystem::path> {
        if (script[next] == Attempt::long_connection) clock.advance(3s);
        return sandbox.path();
    };
    environment.clock = &clock;
    environment.pause = [&](milliseconds delay) {
        pauses.push_back(delay);
        return ++next < script.size();
    };
    environment.log = [&](std::string_view line) { log.emplace_back(line); };
    run_files_agent(environment);
    EXPECT_EQ(pauses,
              (std::vector<milliseconds>{2s, 4s, 8s, 10s, 10s, 1s, 2s, 2s, 10s, 10s, 4s, 10s}));
    // The refusal is logged once per run of refusals.
    EXPECT_EQ(log, (std::vector<std::string>{std::string(foreign_files_pipe_log),
                                             std::string(foreign_files_pipe_log)}));
}

TEST(FilesAgent, NoDownloadsFolderIsLogged) {
    base::ManualClock clock;
    std::vector<std::string> log;
    int attempts = 0;
    FilesAgentEnvironment environment;
    environment.open_pipe = [&]() -> std::optional<platform::UniqueFd> {
        auto [ours, helpers] = socket_pair();
        return std::move(ours);
    };
    environment.owner_check = [](int) { return true; };
    environment.downloads_folder = []() -> std::optional<std::filesystem::path> { return {}; };
    environment.clock = &clock;
    environment.pause = [&](milliseconds) { return ++attempts < 2; };
    environment.log = [&](std::string_view line) { log.emplace_back(line); };
    run_files_agent(environment);
    EXPECT_EQ(log, (std::vector<std::string>{std::string(no_downloads_folder_log),
                                             std::string(no_downloads_folder_log)}));
}

// The helper's end of a connection to `serve_host_requests`.
struct Served {
    base::ManualClock clock;
    testing::RecordingStore store;
    platform::UniqueFd helper_end;
    std::thread agent;

    Served() {
        auto [helpers, agents] = socket_pair();
        helper_end = std::move(helpers);
        agent = std::thread([this, fd = std::make_shared<platform::UniqueFd>(std::move(agents))] {
            serve_host_requests(fd->get(), store, clock);
        });
    }
    ~Served() {
        helper_end.reset();
        agent.join();
    }
    PipeAnswer ask(std::uint8_t kind, std::uint32_t id, std::string_view payload) {
        auto frame = build_pipe_request(kind, id, base::as_bytes(payload));
        EXPECT_TRUE(frame.has_value());
        EXPECT_EQ(::send(helper_end.get(), frame->data(), frame->size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame->size()));
        std::uint8_t length[4];
        EXPECT_EQ(::recv(helper_end.get(), length, 4, MSG_WAITALL), 4);
        base::Bytes body(*pipe_answer_body_length(length));
        EXPECT_EQ(::recv(helper_end.get(), body.data(), body.size(), MSG_WAITALL),
                  static_cast<ssize_t>(body.size()));
        return read_pipe_answer_body(body);
    }
};

// A Downloads that is a link into a folder another account owns and can write is refused: the
// phone's file fails with the reason, once logged, and nothing is written there.
TEST(FilesAgent, ADownloadsFolderOfAnotherAccountIsRefused) {
    testing::Sandbox sandbox;
    const std::filesystem::path theirs = sandbox / "theirs";
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), platform::testing::other_uid, platform::testing::other_uid),
              0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    std::filesystem::create_directory_symlink(theirs, sandbox / "Downloads");

    std::vector<std::string> log;
    std::vector<PipeAnswer> answers;
    std::thread helper;
    int attempts = 0;
    FilesAgentEnvironment environment;
    environment.open_pipe = [&]() -> std::optional<platform::UniqueFd> {
        auto [ours, helpers] = socket_pair();
        // The helper asks to save a file, then hangs up.
        if (helper.joinable()) helper.join();
        helper =
            std::thread([&answers, fd = std::make_shared<platform::UniqueFd>(std::move(helpers))] {
                auto frame = build_pipe_request(files_kind::open, 1,
                                                base::as_bytes(write_start_record("photo.jpg", 3)));
                ASSERT_TRUE(frame.has_value());
                ASSERT_EQ(::send(fd->get(), frame->data(), frame->size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(frame->size()));
                std::uint8_t length[4];
                ASSERT_EQ(::recv(fd->get(), length, 4, MSG_WAITALL), 4);
                base::Bytes body(*pipe_answer_body_length(length));
                ASSERT_EQ(::recv(fd->get(), body.data(), body.size(), MSG_WAITALL),
                          static_cast<ssize_t>(body.size()));
                answers.push_back(read_pipe_answer_body(body));
            });
        return std::move(ours);
    };
    environment.owner_check = [](int) { return true; };
    environment.downloads_folder = [&]() -> std::optional<std::filesystem::path> {
        return sandbox / "Downloads";
    };
    base::ManualClock clock;
    environment.clock = &clock;
    environment.pause = [&](milliseconds) { return ++attempts < 2; };
    environment.log = [&](std::string_view line) { log.emplace_back(line); };
    run_files_agent(environment);
    helper.join();

    const std::string refusal =
        "Couldn't save it in Downloads: the folder belongs to another account";
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        EXPECT_TRUE(answer.failed);
        EXPECT_EQ(answer.text, refusal);
    }
    EXPECT_EQ(log, std::vector<std::string>{refusal});
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
}

// Requests of every size follow each other on one connection: each is read whole and alone, so
// a short request after the largest one carries nothing of it (the open's record would not be
// understood, and the bytes written would be wrong).
TEST(FilesAgent, RequestsOfEverySizeFollowEachOther) {
    Served served;
    std::string largest(65536, '\0');
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(served.ask(files_kind::open, 1, write_start_record("big.bin", 65539)).failed);
    ASSERT_FALSE(served.ask(files_kind::write, 1, largest).failed);
    const PipeAnswer short_open = served.ask(files_kind::open, 2, write_start_record("s", 69628));
    EXPECT_FALSE(short_open.failed) << short_open.text;
    ASSERT_FALSE(served.ask(files_kind::write, 1, "xyz").failed);
    ASSERT_FALSE(served.ask(files_kind::write, 2, "!").failed);
    // A request of the largest size the pipe carries: a payload of 69627 bytes.
    const std::string oversized(69627, 'o');
    EXPECT_FALSE(served.ask(files_kind::write, 2, oversized).failed);
    EXPECT_FALSE(served.ask(files_kind::keep, 1, "").failed);
    EXPECT_FALSE(served.ask(files_kind::keep, 2, "").failed);
    const auto files = served.store.files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].bytes, largest + "xyz");
    EXPECT_EQ(files[1].bytes, "!" + oversized);
}

TEST(FilesAgent, FilesIdleFor33MinutesAreDropped) {
    Served served;
    ASSERT_FALSE(served.ask(files_kind::open, 1, write_start_record("old", 2)).failed);
    ASSERT_FALSE(served.ask(files_kind::open, 2, write_start_record("busy", 2)).failed);
    served.clock.advance(1000s);
    ASSERT_FALSE(served.ask(files_kind::write, 2, "b").failed);
    served.clock.advance(980s);
    // File 1 has now gone 1980 s without a request, file 2 only 980 s.
    const PipeAnswer late = served.ask(files_kind::write, 1, "a");
    EXPECT_TRUE(late.failed);
    EXPECT_EQ(late.text, "The file is no longer open.");
    EXPECT_FALSE(served.ask(files_kind::write, 2, "b").failed);
    auto files = served.store.files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].discarded);
    EXPECT_FALSE(files[1].discarded);
    // A keep answers the saved name.
    const PipeAnswer kept = served.ask(files_kind::keep, 2, "");
    EXPECT_FALSE(kept.failed);
    EXPECT_EQ(kept.text, "saved busy");
}

TEST(FilesAgent, FilesStillOpenAreDroppedWhenTheConnectionEnds) {
    auto served = std::make_unique<Served>();
    ASSERT_FALSE(served->ask(files_kind::open, 5, write_start_record("a", 1)).failed);
    ASSERT_FALSE(served->ask(files_kind::open, 6, write_start_record("b", 1)).failed);
    // A bad length ends the connection too.
    const std::uint8_t wrong_size[4] = {4, 0, 0, 0};
    ASSERT_EQ(::send(served->helper_end.get(), wrong_size, 4, MSG_NOSIGNAL), 4);
    served->agent.join();
    served->agent = std::thread([] {});
    auto files = served->store.files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].discarded);
    EXPECT_TRUE(files[1].discarded);
}

TEST(FilesAgent, StartRecordReader) {
    EXPECT_EQ(write_start_record("a \"b\"", 7), R"({"name":"a \"b\"","size":7})");
    struct Case {
        std::string text;
        bool readable;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"name":"a","size":1})", true},
             {R"({"size":1,"name":"a","other":null})", true},
             {R"(["a",1])", true},
             {R"( {"name":"a","size":1} )", true},
             {R"({"name":"a"})", false},
             {R"({"name":"a","size":1,"size":2})", false},
             {R"({"name":"a","size":-1})", false},
             {R"({"name":"a","size":1} [])", false},
             {R"("a")", false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_start_record(c.text).has_value(), c.readable);
    }
}

}  // namespace
}  // namespace lumenvale::host
