// A session's "files" thread puts its answers on the session's outgoing queue and, when the queue
// is full, waits for the writer to make room. The wait is a sleep that the queue ends (room, or
// the writer gone), not a look at the queue every few milliseconds: measured by how often the
// kernel woke the waiting thread.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "host/src/session/session_files.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::host {
namespace {

namespace cases = proto::cases;
using namespace std::chrono_literals;

// A line of /proc/self/task/<tid>/status or stat, read as the kernel keeps it.
std::string task_file(pid_t tid, const char* name) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How often the thread gave up the processor of its own accord: once per sleep it woke from.
long voluntary_switches(pid_t tid) {
    const std::string status = task_file(tid, "status");
    const auto at = status.find("voluntary_ctxt_switches:");
    if (at == std::string::npos) return -1;
    return std::stol(status.substr(at + sizeof("voluntary_ctxt_switches:") - 1));
}

// Whether the thread is asleep (state S in its stat line, after the name in parentheses).
bool asleep(pid_t tid) {
    const std::string stat = task_file(tid, "stat");
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// Whether the writer's next item is `message`.
bool next_is(Receiver<OutgoingItem>& writer, const proto::WireMessage& message) {
    auto item = writer.try_receive().item;
    return item && std::get<EncodedMessage>(*item).record == encode_outgoing(message).record;
}

// Starts `queue_waiting` of `answers` on a thread of its own; gives its outcome and its thread id.
struct WaitingAnswer {
    WaitingAnswer(OutgoingFileAnswers& answers, proto::WireMessage message) {
        thread = std::thread([this, &answers, message = std::move(message)]() mutable {
            tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            outcome.set_value(answers.queue_waiting(std::move(message)));
        });
        done = outcome.get_future();
        while (tid.load() == 0) std::this_thread::yield();
        // Asleep and still not done: it waits for room.
        while (!asleep(tid.load()) && done.wait_for(0s) != std::future_status::ready)
            std::this_thread::yield();
    }
    ~WaitingAnswer() { thread.join(); }

    std::atomic<pid_t> tid{0};
    std::promise<bool> outcome;
    std::future<bool> done;
    std::thread thread;
};

TEST(SessionFileAnswers, AFullQueueIsWaitedOnAsleepUntilTheWriterMakesRoomOrGoes) {
    auto [sender, receiver] = make_channel<OutgoingItem>(2);
    OutgoingFileAnswers answers(OutgoingQueue(std::move(sender), nullptr));
    answers.try_queue(cases::Ping{1});
    answers.try_queue(cases::Ping{2});
    ASSERT_FALSE(answers.lost());

    {
        WaitingAnswer waiting(answers, cases::Pong{3});
        ASSERT_NE(waiting.done.wait_for(0s), std::future_status::ready);
        // However long the writer takes, the waiting thread is not woken to look again.
        const long before = voluntary_switches(waiting.tid);
        std::this_thread::sleep_for(100ms);
        const long after = voluntary_switches(waiting.tid);
        ASSERT_GE(before, 0);
        EXPECT_LE(after - before, 1) << "the waiting thread woke " << after - before << " times";
        ASSERT_NE(waiting.done.wait_for(0s), std::future_status::ready);

        // The writer takes one: the answer goes in behind what was queued.
        EXPECT_TRUE(next_is(receiver, cases::Ping{1}));
        EXPECT_TRUE(waiting.done.get());
        EXPECT_TRUE(next_is(receiver, cases::Ping{2}));
        EXPECT_TRUE(next_is(receiver, cases::Pong{3}));
    }

    // Full again, and the writer goes: the waiting thread is told the queue closed.
    answers.try_queue(cases::Ping{4});
    answers.try_queue(cases::Ping{5});
    WaitingAnswer waiting(answers, cases::Pong{6});
    ASSERT_NE(waiting.done.wait_for(0s), std::future_status::ready);
    { auto writer_gone = std::move(receiver); }
    EXPECT_FALSE(waiting.done.get());
}

}  // namespace
}  // namespace lumenvale::host
