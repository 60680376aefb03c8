// What a session's file part holds of the session's outgoing queue: nothing of its own while no
// "files" thread runs, and a thread's sender only until the session ends. So a session that
// drops its own sender closes the queue, and its writer stops once it has sent what was queued,
// instead of waiting out the session's stop limit.
#include <gtest/gtest.h>

#include "host/src/session/session.h"
#include "host/src/session/session_files.h"
#include "host/tests/support/recording_store.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::host {
namespace {

namespace cases = proto::cases;

struct SessionWithQueue {
    SessionWithQueue() {
        SessionServerParts parts{.name = "DESK",
                                 .identity = phone::new_phone_identity("DESK"),
                                 .devices = {},
                                 .screen = nullptr,
                                 .input = nullptr,
                                 .clipboard = nullptr,
                                 .requested = {},
                                 .features = {},
                                 .pairing = RefusePairing{},
                                 .log = {},
                                 .quiet_log = nullptr};
        server = new_session_server(std::move(parts));
        session.server = server;
        session.device_name = "Ann's phone";
        session.number = 1;
        auto [sender, receiver] = make_channel<OutgoingItem>(outgoing_queue_items);
        session.outgoing = OutgoingQueue(std::move(sender), nullptr);
        queue = std::move(receiver);
    }
    // Whether the writer's end sees the queue closed (nothing queued, no sender left).
    bool queue_closed() {
        for (;;) {
            Received<OutgoingItem> got = queue.try_receive();
            if (!got.item) return got.closed;
        }
    }

    std::shared_ptr<SessionServer> server;
    PhoneSession session;
    Receiver<OutgoingItem> queue;
};

TEST(SessionFilePart, WithoutAWorkerItHoldsNoSenderOfItsOwn) {
    SessionWithQueue s;
    SessionFilePart files(s.session);
    // An announcement while transfers are off is answered through the session's own sender.
    EXPECT_FALSE(files.map_message(cases::FileStart{"f1", "a.txt", 3}));
    EXPECT_FALSE(s.queue_closed());
    s.session.outgoing = OutgoingQueue();
    EXPECT_TRUE(s.queue_closed());
}

TEST(SessionFilePart, TheSessionsEndTakesBackAWorkersSender) {
    SessionWithQueue s;
    enable_files_to_phone(*s.server, std::make_shared<testing::RecordingStore>());
    // A "files" thread that is still busy (with the files agent, say): its work is kept, not run.
    std::function<void()> busy_worker;
    s.server->files->receiving->start_thread =
        [&](const char*, std::function<void()> work) -> std::expected<void, std::string> {
        busy_worker = std::move(work);
        return {};
    };
    SessionFilePart files(s.session);
    auto command = files.map_message(cases::FileStart{"f1", "a.txt", 3});
    ASSERT_TRUE(command);
    EXPECT_EQ(files.try_step(*command, [] {}), FileStep::done);
    ASSERT_TRUE(busy_worker);

    s.session.outgoing = OutgoingQueue();
    files.end();
    EXPECT_TRUE(s.queue_closed());
    // The worker, when it gets to answer, finds the queue closed and ends.
    busy_worker();
}

}  // namespace
}  // namespace lumenvale::host
