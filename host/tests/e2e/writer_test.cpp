// The session writer on its own, over a real loopback connection: the order in which it takes
// its sources, receivers replaced and closed, messages written at once from its strand, and how
// it stops.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <future>
#include <thread>

#include "host/src/connection/writer.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-proto/src/frame.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A writer on one end of a loopback connection and a reader of its records on the other.
class WriterUnderTest {
  public:
    WriterUnderTest() {
        asio::ip::tcp::acceptor listener(runtime_, {asio::ip::make_address("127.0.0.1"), 0});
        peer_ = asio::ip::tcp::socket(runtime_);
        peer_.connect(listener.local_endpoint());
        server_side_ = listener.accept();
        base::Secret<32> key = base::system_random().secret32();
        writer_cipher_ = std::make_shared<SharedCipher>(
            proto::RecordCipher(key.copy(), base::system_random().secret32()));
        reader_cipher_.emplace(base::system_random().secret32(), std::move(key));
        auto [queue, receiver] = make_channel<OutgoingItem>(256);
        plain_sender_ = queue;
        queue_ = OutgoingQueue(std::move(queue), control_);
        receiver_ = std::move(receiver);
    }
    ~WriterUnderTest() {
        runtime_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // The session's end of the queue, which writes at once on the writer's strand.
    OutgoingQueue& queue() { return queue_; }
    // Another sender of the same queue that only ever queues, as a feature on another thread.
    OutgoingQueue plain_queue() { return OutgoingQueue(plain_sender_, nullptr); }
    // Drops every sender the fixture holds.
    void drop_senders() {
        queue_ = OutgoingQueue();
        plain_sender_ = Sender<OutgoingItem>();
    }

    // Runs `step` on the writer's strand (as the session's record loop runs) and waits for it.
    void on_writer_strand(const std::function<void()>& step) {
        std::promise<void> done;
        asio::post(strand_, [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    }

    // True when bytes wait on the phone's side of the connection.
    bool peer_has_bytes() {
        pollfd ready{peer_.native_handle(), POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

    void start(std::chrono::milliseconds write_limit = 5s) {
        wake_ = std::make_shared<Signal>(runtime_.get_executor());
        done_ = std::make_shared<Notification>(wake_);
        asio::co_spawn(strand_,
                       write_session_messages(std::move(server_side_), writer_cipher_,
                                              std::move(receiver_), done_, write_limit, control_),
                       asio::detached);
        thread_ = std::thread([this] { runtime_.run(); });
    }

    // Records until the writer closes the connection (or `limit` passes), each as its inner kind
    // letter and content text: "M:{json}", "V:..", "F:..", "S:..".
    // Reads `count` records, however long the writer takes (a stall of a minute is a hang), then
    // whatever follows until the phone's side stays quiet for `quiet`: "(time out)" ends the
    // list then; a list without it means the writer shut its side down.
    std::vector<std::string> records(std::size_t count, std::chrono::milliseconds quiet = 200ms) {
        std::vector<std::string> seen;
        proto::FrameReader reader(proto::session_record_limit_bytes);
        const int fd = peer_.native_handle();
        for (;;) {
            auto frame = proto::take_frame(reader);
            if (frame && *frame) {
                auto opened = proto::open_record(*reader_cipher_, (*frame)->payload);
                if (!opened || opened->empty()) {
                    seen.push_back("(did not open)");
                    return seen;
                }
                static constexpr char kinds[] = {'M', 'V', 'F', 'S'};
                const std::uint8_t kind = (*opened)[0];
                seen.push_back(std::string(1, kind < 4 ? kinds[kind] : '?') + ":" +
                               std::string(opened->begin() + 1, opened->end()));
                continue;
            }
            const std::chrono::milliseconds wait = seen.size() < count ? hang_limit : quiet;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) {
                seen.push_back("(time out)");
                return seen;
            }
            std::uint8_t chunk[65536];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return seen;  // the writer shut its side down
            reader.append(base::ByteView(chunk, static_cast<std::size_t>(got)));
        }
    }

    // A wait this long for the writer is a hang, not a slow machine.
    static constexpr std::chrono::milliseconds hang_limit{60000};

    bool finished_within(std::chrono::milliseconds limit = hang_limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (control_->finished() && done_->is_set()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    std::shared_ptr<WriterControl> control() { return control_; }
    void stop_reading() {
        const int small = 4096;
        ::setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }

  private:
    asio::io_context runtime_;
    asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(runtime_);
    asio::ip::tcp::socket peer_{runtime_};
    asio::ip::tcp::socket server_side_{runtime_};
    std::shared_ptr<SharedCipher> writer_cipher_;
    std::optional<proto::RecordCipher> reader_cipher_;
    OutgoingQueue queue_;
    Sender<OutgoingItem> plain_sender_;
    Receiver<OutgoingItem> receiver_;
    std::shared_ptr<Signal> wake_;
    std::shared_ptr<Notification> done_;
    std::shared_ptr<WriterControl> control_ = std::make_shared<WriterControl>();
    std::thread thread_;
};

EncodedMessage message(std::string_view json) {
    return encode_outgoing_text(json);
}

// A channel already holding `items`; its sender is kept by the caller (dropping it closes the
// channel once it is empty).
template <class T>
std::pair<Sender<T>, Receiver<T>> filled(std::vector<T> items) {
    auto channel = make_channel<T>(items.size() + 1);
    for (auto& item : items) EXPECT_EQ(channel.first.try_send(std::move(item)), QueueSend::sent);
    return channel;
}

// A screen or sound frame channel already holding `items`.
std::pair<ChannelSender<base::Bytes>, ChannelReceiver<base::Bytes>> filled_stream(
    std::vector<base::Bytes> items) {
    auto channel = make_bounded_channel<base::Bytes>(items.size() + 1);
    for (auto& item : items) EXPECT_EQ(channel.first.try_send(std::move(item)), TrySend::sent);
    return channel;
}

std::vector<base::Bytes> frames(char tag, int count) {
    std::vector<base::Bytes> all;
    for (int i = 0; i < count; ++i) all.push_back(base::Bytes{static_cast<std::uint8_t>(tag)});
    return all;
}

std::vector<EncodedMessage> console_lines(int count) {
    std::vector<EncodedMessage> all;
    for (int i = 0; i < count; ++i) all.push_back(message("c"));
    return all;
}

std::vector<FileOut> file_items(int count) {
    std::vector<FileOut> all;
    for (int i = 0; i < count; ++i) all.emplace_back(base::Bytes{'f'});
    return all;
}

std::vector<std::string> expect_pattern(std::string_view pattern) {
    std::vector<std::string> all;
    for (char c : pattern) {
        switch (c) {
            case 'V':
                all.push_back("V:v");
                break;
            case 'C':
                all.push_back("M:c");
                break;
            case 'F':
                all.push_back("F:f");
                break;
            default:
                all.push_back("?");
        }
    }
    return all;
}

// Which sources are always ready, and the order in which their records leave.
TEST(SessionWriterOrder, StreamsShareTheSocketByTurns) {
    const struct {
        std::string name;
        int video, console, files;
        std::string pattern;
    } cases[] = {
        {"video and file data: one record in five is file data", 12, 0, 3, "VVVVFVVVVFVVVVF"},
        // Console output comes after video in the fixed order; after four video records it gets
        // a turn too, so an always-ready video stream cannot starve it.
        {"video and console output: console gets a turn after four video", 12, 3, 0,
         "VVVVCVVVVCVVVVC"},
        {"video, console and file data", 12, 3, 3, "VVVVCFVVVVCFVVVVCF"},
        {"console output and file data: file data after four console", 0, 8, 2, "CCCCFCCCCF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriterUnderTest writer;
        auto video = filled_stream(frames('v', c.video));
        auto console = filled(console_lines(c.console));
        auto files = filled(file_items(c.files));
        writer.queue().try_send(InstallVideo{std::move(video.second)});
        writer.queue().try_send(InstallConsole{std::move(console.second)});
        writer.queue().try_send(InstallFiles{std::move(files.second)});
        writer.start();
        auto seen = writer.records(expect_pattern(c.pattern).size());
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "(time out)");
        seen.pop_back();
        EXPECT_EQ(seen, expect_pattern(c.pattern));
    }
}

TEST(SessionWriterOrder, QueuedMessageGoesBeforeTheNextVideoFrame) {
    WriterUnderTest writer;
    auto video = filled_stream(frames('v', 3));
    writer.queue().try_send(InstallVideo{std::move(video.second)});
    writer.queue().try_send(message(R"({"pong":{"_0":1}})"));
    writer.start();
    auto seen = writer.records(4);
    EXPECT_EQ(seen, (std::vector<std::string>{R"(M:{"pong":{"_0":1}})", "V:v", "V:v", "V:v",
                                              "(time out)"}));
}

TEST(SessionWriterOrder, SecondVideoReceiverReplacesTheFirst) {
    WriterUnderTest writer;
    auto first = filled_stream(frames('a', 2));
    auto second = filled_stream(frames('v', 1));
    writer.queue().try_send(InstallVideo{std::move(first.second)});
    writer.queue().try_send(InstallVideo{std::move(second.second)});
    writer.start();
    EXPECT_EQ(writer.records(1), (std::vector<std::string>{"V:v", "(time out)"}));
    // The first channel's frames were dropped with it: its producer sees it closed.
    EXPECT_TRUE(first.first.is_closed());
    EXPECT_FALSE(second.first.is_closed());
}

TEST(SessionWriterOrder, ClosedSoundReceiverIsRemovedAndANewOneInstalled) {
    WriterUnderTest writer;
    auto first = filled_stream(frames('s', 1));
    first.first = ChannelSender<base::Bytes>();  // the producer has gone: closed once emptied
    writer.queue().try_send(InstallSound{std::move(first.second)});
    writer.start();
    EXPECT_EQ(writer.records(1), (std::vector<std::string>{"S:s", "(time out)"}));
    auto second = filled_stream(frames('t', 1));
    // Both handed over in one step on the writer's strand: the writer cannot take the first
    // before the second is queued.
    writer.on_writer_strand([&] {
        writer.queue().try_send(InstallSound{std::move(second.second)});
        writer.queue().try_send(message("after"));
    });
    EXPECT_EQ(writer.records(2), (std::vector<std::string>{"M:after", "S:t", "(time out)"}));
    EXPECT_FALSE(writer.control()->finished());
}

TEST(SessionWriterOrder, EndStopsTheWriterBeforeWhatIsQueuedBehindIt) {
    WriterUnderTest writer;
    writer.queue().try_send(message("first"));
    writer.queue().try_send(EndWriter{});
    writer.queue().try_send(message("never"));
    writer.start();
    EXPECT_EQ(writer.records(1), std::vector<std::string>{"M:first"});
    EXPECT_TRUE(writer.finished_within());
    // Later items are refused: the queue's receiver is gone.
    EXPECT_EQ(writer.queue().try_send(message("late")), QueueSend::closed);
}

TEST(SessionWriterOrder, QueueWithoutSendersStopsTheWriter) {
    WriterUnderTest writer;
    writer.queue().try_send(message("last"));
    writer.drop_senders();
    writer.start();
    EXPECT_EQ(writer.records(1), std::vector<std::string>{"M:last"});
    EXPECT_TRUE(writer.finished_within());
}

TEST(SessionWriterOrder, WriteThatCannotFinishStopsTheWriterAtItsLimit) {
    WriterUnderTest writer;
    writer.stop_reading();
    auto video = make_bounded_channel<base::Bytes>(4);
    writer.queue().try_send(InstallVideo{std::move(video.second)});
    writer.start(200ms);
    const auto started = std::chrono::steady_clock::now();
    while (!writer.finished_within(1ms)) {
        (void)video.first.try_send(base::Bytes(256 * 1024, 1));
        ASSERT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
    EXPECT_TRUE(video.first.is_closed());
}

TEST(SessionWriterOrder, StopEndsAWriteInFlight) {
    WriterUnderTest writer;
    writer.stop_reading();
    auto video = make_bounded_channel<base::Bytes>(4);
    writer.queue().try_send(InstallVideo{std::move(video.second)});
    writer.start(std::chrono::minutes(10));
    // Fill the connection until a write waits: the writer then takes no frame for a while and
    // the channel stays full. Then stop the writer, long before its write limit.
    const auto started = std::chrono::steady_clock::now();
    int full_in_a_row = 0;
    while (full_in_a_row < 100) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, 30s);
        if (video.first.try_send(base::Bytes(256 * 1024, 1)) == TrySend::full) {
            ++full_in_a_row;
        } else {
            full_in_a_row = 0;
        }
        std::this_thread::sleep_for(1ms);
    }
    writer.control()->stop();
    // Well before the write limit: the stop ended the write.
    EXPECT_TRUE(writer.finished_within());
}

// A message of `bytes` characters whose text says which one it is.
std::string numbered_text(int number, std::size_t bytes) {
    std::string text = std::to_string(number) + ":";
    text.resize(bytes, static_cast<char>('a' + number % 26));
    return text;
}

// Records as their first characters and their length, and the record whole only when every
// character is what `numbered_text` put there: long records compared in a readable form.
std::vector<std::string> summarised(const std::vector<std::string>& records) {
    std::vector<std::string> all;
    for (const auto& record : records) {
        if (record.size() <= 32) {
            all.push_back(record);
            continue;
        }
        const char fill = record.back();
        const bool whole =
            record.find_first_not_of(fill, record.find(':', 2) + 1) == std::string::npos;
        all.push_back(record.substr(0, 12) + "... " + std::to_string(record.size()) +
                      (whole ? " bytes" : " bytes, mixed"));
    }
    return all;
}

TEST(SessionWriterAtOnce, MessageFromTheWritersStrandIsOnTheWireWhenTrySendReturns) {
    WriterUnderTest writer;
    writer.start();
    bool on_the_wire = false;
    writer.on_writer_strand([&] {
        EXPECT_EQ(writer.queue().try_send(message("now")), QueueSend::sent);
        on_the_wire = writer.peer_has_bytes();
    });
    EXPECT_TRUE(on_the_wire);
    EXPECT_EQ(writer.records(1), (std::vector<std::string>{"M:now", "(time out)"}));
}

TEST(SessionWriterAtOnce, RecordsLeaveInTheOrderTheyWereHandedOver) {
    WriterUnderTest writer;
    // The phone reads only once every message is handed over, which takes a loaded machine
    // seconds: the write limit is not what this test is about, so it cannot run out first.
    writer.start(WriterUnderTest::hang_limit);
    std::vector<std::string> expected;
    // An item another sender queued while the writer waited stays ahead of a message sent after
    // it on the strand.
    auto other = writer.plain_queue();
    writer.on_writer_strand([&] {
        EXPECT_EQ(other.try_send(message("queued first")), QueueSend::sent);
        EXPECT_EQ(writer.queue().try_send(message("sent second")), QueueSend::sent);
    });
    expected.push_back("M:queued first");
    expected.push_back("M:sent second");
    // Far more than the socket's buffers hold while the phone reads nothing: the first messages
    // are written at once, one only in part, and the rest wait in the queue behind it.
    constexpr int count = 200;
    constexpr std::size_t bytes = 64 * 1024;
    writer.on_writer_strand([&] {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(writer.queue().try_send(message(numbered_text(i, bytes))), QueueSend::sent);
            expected.push_back("M:" + numbered_text(i, bytes));
        }
    });
    expected.push_back("(time out)");
    // Every record opens: none was cut into or interleaved with another.
    EXPECT_EQ(summarised(writer.records(expected.size() - 1)), summarised(expected));
}

TEST(SessionWriterAtOnce, PeerThatStopsReadingStopsTheWriterAtItsLimit) {
    WriterUnderTest writer;
    writer.stop_reading();
    writer.start(200ms);
    writer.on_writer_strand([&] {
        for (int i = 0; i < 200; ++i) {
            if (writer.queue().try_send(message(numbered_text(i, 64 * 1024))) != QueueSend::sent)
                break;
        }
    });
    EXPECT_TRUE(writer.finished_within());
    EXPECT_EQ(writer.queue().try_send(message("late")), QueueSend::closed);
}

}  // namespace
}  // namespace lumenvale::host
