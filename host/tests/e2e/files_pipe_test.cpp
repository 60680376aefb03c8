// The files pipe between a real helper-side link and real agents over the pipe's socket: files
// saved into Downloads through the agent, the agent's refusals, the texts when nobody signed in
// or the agent stops answering, a replaced agent, and accounts the pipe does not admit.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <set>

#include "host/src/files/files_link.h"
#include "host/src/pipes/host_pipe.h"
#include "host/tests/support/console_support.h"
#include "host/tests/support/files_support.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "platform/src/downloads.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

FilesLinkTimes quick_times() {
    FilesLinkTimes times;
    times.open_try = 400ms;
    times.open_retry_window = 600ms;
    times.open_retry_pause = 50ms;
    times.write = 400ms;
    times.keep = 400ms;
    times.discard = 400ms;
    return times;
}

int connect_pipe(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request as a scripted agent reads it; none when the helper closed the pipe.
std::optional<PipeRequest> read_request(int fd, std::chrono::milliseconds limit = 5s) {
    timeval timeout{static_cast<time_t>(limit.count() / 1000),
                    static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::uint8_t length[4];
    if (::recv(fd, length, 4, MSG_WAITALL) != 4) return std::nullopt;
    auto body_length = pipe_request_body_length(length);
    if (!body_length) return std::nullopt;
    base::Bytes body(*body_length);
    if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
        return std::nullopt;
    return read_pipe_request_body(std::move(body));
}

void answer(int fd, bool failed, std::string_view text) {
    const auto frame = build_pipe_answer(failed, text);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
}

struct Helper {
    testing::RootSandbox sandbox;
    fs::path downloads = sandbox.path() / "Users" / "root" / "Downloads";
    testing::Runtime runtime;
    std::shared_ptr<FilesAgentLink> link;
    std::vector<std::string> log;
    std::mutex log_mutex;

    explicit Helper(bool signed_in = true, FilesLinkTimes times = quick_times()) {
        if (signed_in) testing::sign_in(sandbox.roots, ::geteuid());
        link = start_files_agent_link(
            runtime.executor(), sandbox.roots,
            [this](std::string_view line) {
                std::lock_guard lock(log_mutex);
                log.emplace_back(line);
            },
            times);
        const auto deadline = Clock::now() + 10s;
        while (!fs::exists(pipe_path()) && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    fs::path pipe_path() const { return sandbox.roots.pipe_path(platform::files_pipe_name); }
};

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(FilesPipe, FilesAreSavedThroughTheAgent) {
    Helper helper;
    testing::AgentThread agent(helper.sandbox.roots, helper.downloads);
    ASSERT_TRUE(agent.wait_connections(1));
    AgentDownloads store(helper.link);

    auto file = store.open("..\\report.pdf", 10);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE((*file)->write(base::as_bytes("%PDF-")).has_value());
    ASSERT_TRUE((*file)->write(base::as_bytes("1.7\n\n")).has_value());
    auto kept = (*file)->keep();
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(*kept, "report.pdf");
    EXPECT_EQ(testing::read_file(helper.downloads / "report.pdf"), "%PDF-1.7\n\n");
    auto mark = platform::read_zone_mark(helper.downloads / "report.pdf");
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->value_or(""), "[ZoneTransfer]\r\nZoneId=3\r\n");
    file->reset();

    // A file that is dropped unkept leaves nothing behind, hidden or not.
    {
        auto dropped = store.open("draft.txt", 3);
        ASSERT_TRUE(dropped.has_value());
        ASSERT_TRUE((*dropped)->write(base::as_bytes("abc")).has_value());
        EXPECT_EQ(names_in(helper.downloads).size(), 2u);
    }
    EXPECT_EQ(names_in(helper.downloads), std::set<std::string>{"report.pdf"});
}

TEST(FilesPipe, TheAgentsRefusals) {
    Helper helper;
    testing::AgentThread agent(helper.sandbox.roots, helper.downloads);
    ASSERT_TRUE(agent.wait_connections(1));
    AgentDownloads store(helper.link);
    ASSERT_TRUE(store.open("warm-up", 0).has_value());  // the agent is installed

    FilesAgentLink& link = *helper.link;
    const auto call = [&](std::uint8_t kind, std::uint32_t id, std::string_view payload) {
        return link.call(kind, id, base::as_bytes(payload), 2s, std::nullopt);
    };
    const auto refusal = [&](std::uint8_t kind, std::uint32_t id, std::string_view payload) {
        auto answer = call(kind, id, payload);
        if (answer) return std::string("accepted");
        EXPECT_EQ(answer.error().kind, AgentError::Kind::refused);
        return answer.error().text;
    };
    EXPECT_EQ(refusal(9, 1, ""), "The Host's request wasn't understood.");
    EXPECT_EQ(refusal(files_kind::open, 1000, "{\"name\":\"x\"}"),
              "The Host's request wasn't understood.");
    EXPECT_EQ(refusal(files_kind::open, 1000, "[\"x\",5]"), "accepted");
    EXPECT_EQ(refusal(files_kind::open, 1000, write_start_record("x", 5)),
              "Too many files are on their way at once.");
    for (std::uint32_t id = 1001; id < 1031; ++id)
        ASSERT_EQ(refusal(files_kind::open, id, write_start_record("n", 1)), "accepted");
    // 31 open now (the warm-up one was dropped by its owner): one more fits, then no more.
    EXPECT_EQ(refusal(files_kind::open, 2000, write_start_record("n", 1)), "accepted");
    EXPECT_EQ(refusal(files_kind::open, 2001, write_start_record("n", 1)),
              "Too many files are on their way at once.");
    EXPECT_EQ(refusal(files_kind::write, 77, "bytes"), "The file is no longer open.");
    EXPECT_EQ(refusal(files_kind::keep, 77, ""), "The file is no longer open.");
    EXPECT_EQ(refusal(files_kind::discard, 77, ""), "accepted");
    EXPECT_EQ(refusal(files_kind::discard, 1000, ""), "accepted");
    EXPECT_EQ(refusal(files_kind::write, 1000, "bytes"), "The file is no longer open.");
    // A payload too long for a frame never reaches the pipe.
    EXPECT_EQ(refusal(files_kind::write, 1001, std::string(69628, 'x')),
              "The file's details are too long.");
}

TEST(FilesPipe, NobodySignedInIsToldAtOnce) {
    Helper helper(/*signed_in=*/false);
    AgentDownloads store(helper.link);
    const auto start = Clock::now();
    auto file = store.open("x", 1);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), nobody_to_save_for_text);
    EXPECT_LT(Clock::now() - start, 300ms);
}

TEST(FilesPipe, SignedInWithoutAnAgentWaitsForOne) {
    FilesLinkTimes times = quick_times();
    times.open_retry_window = 1500ms;  // room for an agent that starts late on a busy machine
    // Only the open's retry window is under test: the late agent's keep gets its usual time.
    times.keep = FilesLinkTimes{}.keep;
    Helper helper(true, times);
    AgentDownloads store(helper.link);
    auto start = Clock::now();
    auto file = store.open("x", 1);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), nobody_to_save_for_text);
    EXPECT_GE(Clock::now() - start, 1500ms);

    // An agent that connects within the retry window is used.
    auto late_agent = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(150ms);
        return std::make_unique<testing::AgentThread>(helper.sandbox.roots, helper.downloads);
    });
    start = Clock::now();
    auto opened = store.open("late.txt", 0);
    auto agent = late_agent.get();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)->keep().value_or("failed"), "late.txt");
}

TEST(FilesPipe, AnAgentThatStopsAnsweringIsDropped) {
    Helper helper;
    const int silent = connect_pipe(helper.pipe_path());
    ASSERT_GE(silent, 0);
    AgentDownloads store(helper.link);
    const auto start = Clock::now();
    auto file = store.open("x", 1);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), agent_not_answering_text);
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_LT(Clock::now() - start, 3s);
    // The helper closed the silent agent's pipe after its request.
    auto request = read_request(silent, 1s);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->kind, files_kind::open);
    EXPECT_FALSE(read_request(silent, 1s).has_value());
    ::close(silent);
}

TEST(FilesPipe, KeepWithoutAnswerAndAReplacedAgent) {
    Helper helper;
    AgentDownloads store(helper.link);
    const int first = connect_pipe(helper.pipe_path());
    ASSERT_GE(first, 0);
    // A scripted agent: takes the opens and writes, never answers a keep.
    auto script = std::async(std::launch::async, [&] {
        while (auto request = read_request(first, 3s)) {
            if (request->kind == files_kind::keep) continue;
            answer(first, false, "");
        }
    });
    auto kept_late = store.open("a", 1);
    ASSERT_TRUE(kept_late.has_value()) << kept_late.error();
    ASSERT_TRUE((*kept_late)->write(base::as_bytes("a")).has_value());
    EXPECT_EQ((*kept_late)->keep().error(), agent_stopped_at_keep_text);
    script.get();
    ::close(first);

    // A file opened on one agent cannot be written once another agent took over.
    const int second = connect_pipe(helper.pipe_path());
    ASSERT_GE(second, 0);
    auto second_script = std::async(std::launch::async, [&] {
        auto request = read_request(second, 3s);
        if (request) answer(second, false, "");
        return request.has_value();
    });
    auto opened = store.open("b", 1);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(second_script.get());
    const int third = connect_pipe(helper.pipe_path());
    ASSERT_GE(third, 0);
    // The link installs the new agent on a thread of its own: wait until the old pipe closes.
    EXPECT_FALSE(read_request(second, 3s).has_value());
    EXPECT_EQ((*opened)->write(base::as_bytes("b")).error(), agent_stopped_taking_text);
    EXPECT_EQ((*opened)->keep().error(), agent_stopped_taking_text);
    opened->reset();  // nothing to discard: the flag was cleared
    EXPECT_FALSE(read_request(third, 300ms).has_value());
    ::close(second);
    ::close(third);
}

TEST(FilesPipe, OtherAccountsAreClosedWithoutAWord) {
    Helper helper;
    // The person signed in is this test's account; another account connects and asks.
    const int result = testing::run_as(testing::other_uid, [&] {
        const int fd = connect_pipe(helper.pipe_path());
        if (fd < 0) return 2;
        const auto frame = build_pipe_answer(false, "");
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char byte;
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        // Closed without any byte (a reset, as what it sent was never read).
        return got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
    // It never became the agent: a file still finds nobody to save it.
    AgentDownloads store(helper.link);
    auto file = store.open("x", 1);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), nobody_to_save_for_text);
}

}  // namespace
}  // namespace lumenvale::host
