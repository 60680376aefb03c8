// A session's side of receiving files: file messages become commands, the "files" thread runs
// them on the upload engine and answers through the session's queue, the channel to it holds 16
// commands and makes the session wait beyond that, a failed or ended thread is reported and
// replaced, and a session without a worker cancels straight on the shelf.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <thread>

#include "host/src/files/files_session.h"
#include "host/tests/support/recording_store.h"
#include "lumenvale-base/src/crypto.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::RecordingStore;
namespace cases = proto::cases;

// The session's outgoing queue: records what the file code puts on it; can be closed.
class RecordingQueue final : public FileAnswerQueue {
  public:
    void try_queue(proto::WireMessage message) override {
        std::lock_guard lock(mutex_);
        if (closed_) {
            lost_ = true;
            return;
        }
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }
    bool queue_waiting(proto::WireMessage message) override {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        messages_.push_back(std::move(message));
        changed_.notify_all();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void reopen() {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }
    bool lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }
    // The messages so far, once there are at least `count` (or after 10 s).
    std::vector<proto::WireMessage> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return messages_.size() >= count; });
        return messages_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<proto::WireMessage> messages_;
    bool closed_ = false, lost_ = false;
};

DeviceKey phone(std::uint8_t fill) {
    DeviceKey key;
    key.fill(fill);
    return key;
}

const std::string upper_id = "0123ABCD-0000-4000-8000-00000000000A";

base::Bytes chunk(const std::string& id, std::uint64_t position, std::string_view data) {
    return build_file_chunk(*parse_hex_id(id), position, base::as_bytes(data));
}

base::Bytes digest_of(std::string_view data) {
    const auto digest = base::crypto::sha256(base::as_bytes(data));
    return base::Bytes(digest.begin(), digest.end());
}

proto::WireMessage failure(const std::string& id, std::string_view text) {
    return cases::FileResult{id, std::nullopt, std::string(text)};
}

struct Fixture {
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    base::ManualClock clock;
    std::shared_ptr<FileShelf> shelf = start_file_shelf(clock, std::chrono::hours(24));
    std::shared_ptr<RecordingQueue> queue = std::make_shared<RecordingQueue>();
    std::vector<std::string> log;
    std::atomic<int> threads_started{0};
    std::shared_ptr<FileReceiving> server = receiving(true);

    std::shared_ptr<FileReceiving> receiving(bool on) {
        auto made = std::make_shared<FileReceiving>();
        if (on) made->store = store;
        made->shelf = shelf;
        made->log = [this](std::string_view line) { log.emplace_back(line); };
        made->start_thread = [this](const char* name, std::function<void()> work) {
            ++threads_started;
            return start_named_thread(name, std::move(work));
        };
        return made;
    }
    std::unique_ptr<SessionFiles> session(std::uint8_t device = 1) {
        auto files = std::make_unique<SessionFiles>();
        files->server = server;
        files->queue = queue;
        files->device_key = phone(device);
        return files;
    }
    // Maps and passes one message, as the session's record loop does.
    void deliver(SessionFiles& files, const proto::WireMessage& message) {
        if (auto command = map_file_message(files, message)) pass(files, std::move(*command));
    }
    void pass(SessionFiles& files, ShelfCommand command) {
        ASSERT_EQ(try_receive_file_step(files, command), FileStep::done);
    }
    bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    }
};

TEST(SessionFiles, AnnouncementsAreRefusedWhileReceivingIsOffAndEveryOtherMessageMapsAsItIs) {
    Fixture f;
    f.server = f.receiving(false);
    auto files = f.session();

    EXPECT_FALSE(map_file_message(*files, cases::FileStart{"s", "a.txt", 3}));
    EXPECT_FALSE(map_file_message(*files, cases::FileOffer{"o", "b.txt", 4}));
    EXPECT_EQ(f.queue->wait_for(2),
              (std::vector<proto::WireMessage>{failure("s", files_turned_off_text),
                                               failure("o", files_turned_off_text)}));

    // Ends and cancels do not look at the switch; other messages are not the file code's.
    auto end = map_file_message(*files, cases::FileEnd{"e", base::Bytes{1, 2}});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, ShelfCommand::Kind::end);
    EXPECT_EQ(end->id, "e");
    EXPECT_EQ(end->bytes, (base::Bytes{1, 2}));
    auto cancel = map_file_message(*files, cases::FileCancel{"c"});
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->kind, ShelfCommand::Kind::cancel);
    EXPECT_FALSE(map_file_message(*files, cases::Clipboard{"x"}));
    EXPECT_FALSE(map_file_message(*files, cases::FileOffset{"o", 1}));

    // A chunk after the refused announcement starts nothing.
    f.pass(*files, chunk_command(chunk(upper_id, 0, "abc")));
    EXPECT_FALSE(files->worker);
    EXPECT_EQ(f.threads_started, 0);
    EXPECT_EQ(f.queue->wait_for(2).size(), 2u);
}

TEST(SessionFiles, AnOfferedFileIsReceivedOnTheFilesThreadAndAnsweredWithTheIdAsWritten) {
    Fixture f;
    auto files = f.session();
    const std::string data = "the phone's file";
    const std::string lower = "0123abcd00004000800000000000000a";

    f.deliver(*files, cases::FileOffer{upper_id, "note.txt", data.size()});
    ASSERT_TRUE(files->worker);
    f.pass(*files, chunk_command(chunk(lower, 0, data.substr(0, 4))));
    f.pass(*files, chunk_command(chunk(lower, 4, data.substr(4))));
    f.deliver(*files, cases::FileEnd{upper_id, digest_of(data)});

    EXPECT_EQ(f.queue->wait_for(2),
              (std::vector<proto::WireMessage>{
                  cases::FileOffset{upper_id, 0},
                  cases::FileResult{upper_id, std::string("saved note.txt"), std::nullopt}}));
    ASSERT_EQ(f.store->files().size(), 1u);
    EXPECT_EQ(f.store->files()[0].bytes, data);
    EXPECT_TRUE(f.store->files()[0].kept);
    EXPECT_EQ(f.threads_started, 1);
}

TEST(SessionFiles, WithoutAWorkerChunksAndEndsAreDroppedAndACancelTakesTheShelvedUpload) {
    Fixture f;
    {
        auto first = f.session();
        f.deliver(*first, cases::FileOffer{upper_id, "big.bin", 100});
        f.pass(*first, chunk_command(chunk(upper_id, 0, "0123456789")));
        ASSERT_EQ(f.queue->wait_for(1).size(), 1u);
    }  // the session ends; its upload stays on the shelf, interrupted
    ASSERT_TRUE(f.eventually([&] {
        std::lock_guard lock(f.shelf->mutex);
        auto slot = f.shelf->uploads.begin()->second;
        std::lock_guard slot_lock(slot->mutex);
        return !slot->attached && slot->upload && slot->upload->received == 10;
    }));

    auto second = f.session();
    f.pass(*second, chunk_command(chunk(upper_id, 10, "abc")));
    f.deliver(*second, cases::FileEnd{upper_id, digest_of("x")});
    // Another phone's cancel of the same id changes nothing.
    auto stranger = f.session(2);
    f.deliver(*stranger, cases::FileCancel{upper_id});
    EXPECT_FALSE(second->worker);
    EXPECT_FALSE(stranger->worker);
    EXPECT_EQ(f.threads_started, 1);
    EXPECT_EQ(f.store->discarded_count(), 0u);

    f.deliver(*second, cases::FileCancel{upper_id});
    EXPECT_TRUE(f.eventually([&] { return f.store->discarded_count() == 1; }));
    {
        std::lock_guard lock(f.shelf->mutex);
        std::lock_guard slot_lock(f.shelf->uploads.begin()->second->mutex);
        EXPECT_FALSE(f.shelf->uploads.begin()->second->upload);
    }
    EXPECT_EQ(f.queue->wait_for(1).size(), 1u);  // nothing was answered
}

TEST(SessionFiles, AThreadThatCannotStartIsLoggedAndAnsweredAndTheNextAnnouncementTriesAgain) {
    Fixture f;
    bool fail = true;
    auto server = f.receiving(true);
    server->start_thread = [&](const char* name,
                               std::function<void()> work) -> std::expected<void, std::string> {
        if (fail) return std::unexpected(std::string("Resource temporarily unavailable"));
        return start_named_thread(name, std::move(work));
    };
    f.server = server;
    auto files = f.session();

    f.deliver(*files, cases::FileStart{"a1", "one.txt", 1});
    EXPECT_FALSE(files->worker);
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_EQ(f.log[0], "can't start receiving a file: Resource temporarily unavailable");

    fail = false;
    f.deliver(*files, cases::FileOffer{upper_id, "two.txt", 1});
    EXPECT_TRUE(files->worker);
    EXPECT_EQ(f.queue->wait_for(2),
              (std::vector<proto::WireMessage>{failure("a1", could_not_start_receiving_text),
                                               cases::FileOffset{upper_id, 0}}));
}

TEST(SessionFiles, AWorkerWhoseQueueClosedEndsAndIsReplacedAfterOneRefusedAnnouncement) {
    Fixture f;
    auto files = f.session();
    f.queue->close();
    f.deliver(*files, cases::FileOffer{upper_id, "one.txt", 5});
    auto first = files->worker;
    ASSERT_TRUE(first);
    // Its answer finds the queue closed: the thread ends, leaving the upload on the shelf.
    ASSERT_TRUE(f.eventually([&] { return first->receiving_closed(); }));

    f.queue->reopen();
    f.deliver(*files, cases::FileStart{"b2", "two.txt", 1});
    EXPECT_FALSE(files->worker);
    f.deliver(*files, cases::FileOffer{upper_id, "one.txt", 5});
    EXPECT_TRUE(files->worker);
    EXPECT_NE(files->worker, first);
    EXPECT_EQ(f.threads_started, 2);
    // The fresh worker resumes the interrupted upload from the shelf.
    EXPECT_EQ(f.queue->wait_for(2),
              (std::vector<proto::WireMessage>{failure("b2", could_not_receive_text),
                                               cases::FileOffset{upper_id, 0}}));
}

TEST(SessionFiles, TheSeventeenthChunkWaitsWhileTheWorkerIsBusyAndNoneIsLostOrReordered) {
    Fixture f;
    auto files = f.session();
    f.store->hold_next_open();
    const std::string id = "0000000000000000000000000000abcd";
    std::string data;
    for (int i = 0; i < 17; ++i) data += static_cast<char>('a' + i);

    f.deliver(*files, cases::FileStart{id, "slow.txt", data.size()});
    ASSERT_TRUE(f.store->open_waiting());  // the worker holds the announcement

    boost::asio::io_context runtime;
    int passed = 0;
    boost::asio::co_spawn(
        runtime,
        [&]() -> boost::asio::awaitable<void> {
            // Each command is made before the await (g++ 12 mishandles temporaries in an
            // awaited call's arguments).
            for (std::size_t i = 0; i < data.size(); ++i) {
                ShelfCommand piece = chunk_command(chunk(id, i, data.substr(i, 1)));
                co_await receive_file_step(*files, std::move(piece));
                ++passed;
            }
            ShelfCommand end = *map_file_message(*files, cases::FileEnd{id, digest_of(data)});
            co_await receive_file_step(*files, std::move(end));
            ++passed;
        },
        boost::asio::detached);
    runtime.run_for(300ms);
    EXPECT_EQ(passed, 16);  // the channel is full; the session waits for room

    f.store->release_open();
    runtime.run_for(5s);
    EXPECT_EQ(passed, 18);
    EXPECT_EQ(f.queue->wait_for(1), (std::vector<proto::WireMessage>{cases::FileResult{
                                        id, std::string("saved slow.txt"), std::nullopt}}));
    EXPECT_EQ(f.store->files()[0].bytes, data);
}

}  // namespace
}  // namespace lumenvale::host
