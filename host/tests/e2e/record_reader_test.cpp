// The session's record reader on a real socket: how far a read grows its buffer, whatever the
// length that the held bytes announce; and the intake that reads ahead of the record loop on a
// runtime of several threads: records whole and in order across hand-overs, the loop's limit,
// and stopping while batches are held.
#include "host/src/record_reader.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lumenvale-proto/src/frame.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint64_t session_limit = 8 * 1024 * 1024;

base::Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 1};
}

// The reader's buffer after one read that may make room, with `held` already in the reader and
// `sent` waiting on the socket.
struct AfterRead {
    std::size_t buffer = 0;  // held bytes and free room
    std::size_t held = 0;
};

AfterRead read_once(const base::Bytes& held, const base::Bytes& sent) {
    asio::io_context runtime;
    tcp::acceptor listener(runtime, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket phone(runtime);
    phone.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();
    asio::write(phone, asio::buffer(sent));

    RecordReader reader(session_limit);
    reader.append(held);
    std::optional<std::expected<bool, std::string>> result;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> { result = co_await reader.read_more(server, true); },
        asio::detached);
    runtime.run();
    EXPECT_TRUE(result && *result && **result);
    return {reader.room() + reader.held(), reader.held()};
}

// A read ahead of the loop meets a header the loop has not checked yet: only a length within
// the limit may size the buffer; any other is refused when the record is cut, and must not make
// the reader ask for gigabytes first.
TEST(RecordReader, OnlyALengthWithinTheLimitSizesTheBuffer) {
    const std::size_t chunk = proto::read_chunk_bytes;
    const struct {
        std::string name;
        std::uint32_t length;
        bool sized_for_record;
    } cases[] = {
        {"a record of 3 MiB", 3 * 1024 * 1024, true},
        {"the largest record the limit allows", session_limit, true},
        {"one byte above the limit", session_limit + 1, false},
        {"the largest length a header can announce", 0xffffffff, false},
        {"a length of 0", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AfterRead after = read_once(header(c.length), base::Bytes(100, 7));
        EXPECT_EQ(after.held, 105u);
        if (c.sized_for_record) {
            EXPECT_GE(after.buffer, std::size_t{c.length} + 4);
        } else {
            EXPECT_LE(after.buffer, 2 * chunk + 5);
        }
    }
}

// A phone streams records of every size in one burst: each is cut whole, in order and with
// its own bytes, while the buffer grows for large records, moves held bytes to its front and
// switches between reads that wait and reads that do not.
TEST(RecordReader, RecordsOfMixedSizesInOneBurstArriveWholeAndInOrder) {
    std::vector<std::size_t> lengths = {1, 100, 65536, 70000};
    // More than a buffer's worth of records larger than a read chunk, before and after one
    // larger than the buffer.
    for (int i = 0; i < 40; ++i) lengths.push_back(65536 + static_cast<std::size_t>(i) * 977);
    lengths.insert(lengths.end(), {3 * 1024 * 1024, 5, 200000, 1});
    for (int i = 0; i < 40; ++i) lengths.push_back(30000 + static_cast<std::size_t>(i) * 1231);
    lengths.push_back(17);
    const auto content = [](std::size_t record, std::size_t at) {
        return static_cast<std::uint8_t>(record * 31 + at * 7);
    };
    base::Bytes stream;
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        const base::Bytes head = header(static_cast<std::uint32_t>(lengths[r]));
        stream.insert(stream.end(), head.begin(), head.end() - 1);
        stream.push_back(static_cast<std::uint8_t>(r));  // the kind byte
        for (std::size_t at = 0; at + 1 < lengths[r]; ++at) stream.push_back(content(r, at));
    }

    asio::io_context runtime;
    tcp::acceptor listener(runtime, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket phone(runtime);
    phone.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();
    std::thread sender([&] { asio::write(phone, asio::buffer(stream)); });

    RecordReader reader(session_limit);
    std::size_t cut = 0;
    std::string failure;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
            for (; cut < lengths.size(); ++cut) {
                RecordRead read = co_await reader.read_record(server);
                if (!read || !std::holds_alternative<RecordView>(*read)) {
                    failure = read ? "the stream ended" : read.error();
                    co_return;
                }
                const RecordView& record = std::get<RecordView>(*read);
                if (record.kind != static_cast<std::uint8_t>(cut) ||
                    record.payload.size() != lengths[cut] - 1) {
                    failure = "record " + std::to_string(cut) + " has the wrong kind or length";
                    co_return;
                }
                for (std::size_t at = 0; at < record.payload.size(); ++at) {
                    if (record.payload[at] != content(cut, at)) {
                        failure =
                            "record " + std::to_string(cut) + " differs at " + std::to_string(at);
                        co_return;
                    }
                }
            }
        },
        asio::detached);
    runtime.run();
    sender.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(cut, lengths.size());
    EXPECT_EQ(reader.held(), 0u);
}

// ---- the intake

// A frame whose kind byte is its number (mod 256) and whose payload bytes follow from its number.
std::uint8_t content(std::size_t record, std::size_t at) {
    return static_cast<std::uint8_t>(record * 31 + at * 7);
}

base::Bytes numbered_frame(std::size_t record, std::size_t length) {
    base::Bytes frame = header(static_cast<std::uint32_t>(length));
    frame.back() = static_cast<std::uint8_t>(record);
    for (std::size_t at = 0; at + 1 < length; ++at) frame.push_back(content(record, at));
    return frame;
}

// Checks a record against `numbered_frame(record, length)`; empty when it matches.
std::string differs(const RecordView& view, std::size_t record, std::size_t length) {
    if (view.kind != static_cast<std::uint8_t>(record) || view.payload.size() != length - 1) {
        return "record " + std::to_string(record) + " has the wrong kind or length";
    }
    for (std::size_t at = 0; at < view.payload.size(); ++at) {
        if (view.payload[at] != content(record, at)) {
            return "record " + std::to_string(record) + " differs at " + std::to_string(at);
        }
    }
    return {};
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// An intake over a real connection on a runtime of three threads, its loop on a strand of its
// own as a session's is; the phone's end is a blocking socket the test writes to.
class IntakeRig {
  public:
    explicit IntakeRig(std::uint64_t limit, const base::Bytes& held = {}) {
        tcp::acceptor listener(runtime_, {asio::ip::make_address("127.0.0.1"), 0});
        phone.connect(listener.local_endpoint());
        tcp::socket server(loop_strand_);
        listener.accept(server);
        RecordReader reader(limit);
        reader.append(held);
        loop_wake = std::make_shared<Signal>(loop_strand_);
        const int read_handle = ::dup(server.native_handle());
        intake = std::make_shared<RecordIntake>(std::move(reader), std::move(server), read_handle,
                                                asio::make_strand(runtime_), loop_wake);
        intake->start();
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { runtime_.run(); });
    }
    ~IntakeRig() {
        work_.reset();
        runtime_.stop();
        for (auto& thread : threads_) thread.join();
    }

    // Runs `loop` as the record loop's task and waits for it to finish.
    void run_loop(std::function<asio::awaitable<void>()> loop) {
        std::promise<void> done;
        asio::co_spawn(loop_strand_, std::move(loop),
                       [&](std::exception_ptr) { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    }
    // Runs `step` on the loop's strand and waits for it.
    void on_loop(std::function<void()> step) {
        std::promise<void> done;
        asio::post(loop_strand_, [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    }

    asio::io_context runtime_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ =
        asio::make_work_guard(runtime_);
    asio::any_io_executor loop_strand_ = asio::make_strand(runtime_);
    tcp::socket phone{runtime_};
    std::shared_ptr<Signal> loop_wake;
    std::shared_ptr<RecordIntake> intake;

  private:
    std::vector<std::thread> threads_;
};

// The next record as the session's loop takes it: waiting on the loop's signal while the intake
// has nothing.
asio::awaitable<RecordRead> next_record(RecordIntake& intake, Signal& wake) {
    for (;;) {
        if (auto read = intake.take_record()) co_return std::move(*read);
        co_await wake.wait();
    }
}

// Records of every size, sent in bursts large and small with pauses between them, to a loop that
// now and then lags behind: each record is cut whole, in order and with its own bytes, whether
// it came through a read on the loop's strand or one read ahead on the other, and whether it
// straddled two buffers or lay in one with others; the end of the stream comes after the last.
TEST(RecordIntake, RecordsOfMixedSizesAcrossHandOversArriveWholeAndInOrder) {
    std::vector<std::size_t> lengths = {1, 100, 65536, 70000, 5, 5, 5};
    for (int i = 0; i < 60; ++i) lengths.push_back(65536 + static_cast<std::size_t>(i) * 977);
    lengths.insert(lengths.end(), {3 * 1024 * 1024, 5, 200000, 1, 40});
    for (int i = 0; i < 200; ++i) lengths.push_back(1 + static_cast<std::size_t>(i) * 613 % 9000);
    for (int i = 0; i < 40; ++i) lengths.push_back(30000 + static_cast<std::size_t>(i) * 1231);
    lengths.push_back(17);
    // The bursts: cut points in the stream, at and away from record boundaries.
    base::Bytes stream;
    std::vector<std::size_t> bursts;
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        const base::Bytes frame = numbered_frame(r, lengths[r]);
        stream.insert(stream.end(), frame.begin(), frame.end());
        if (r % 23 == 0) bursts.push_back(stream.size() - (r % 2 == 0 ? 0 : 3));
    }
    bursts.push_back(stream.size());

    IntakeRig rig(session_limit);
    std::thread sender([&] {
        std::size_t from = 0;
        for (std::size_t i = 0; i < bursts.size(); ++i) {
            asio::write(rig.phone, asio::buffer(stream.data() + from, bursts[i] - from));
            from = bursts[i];
            if (i % 3 == 0) std::this_thread::sleep_for(2ms);
        }
        rig.phone.shutdown(tcp::socket::shutdown_send);
    });
    std::size_t cut = 0;
    std::string failure;
    bool ended = false;
    rig.run_loop([&]() -> asio::awaitable<void> {
        asio::steady_timer lag(co_await asio::this_coro::executor);
        for (;;) {
            RecordRead read = co_await next_record(*rig.intake, *rig.loop_wake);
            if (!read) {
                failure = read.error();
                co_return;
            }
            if (std::holds_alternative<StreamEnd>(*read)) {
                ended = true;
                co_return;
            }
            if (cut == lengths.size()) {
                failure = "a record after the last";
                co_return;
            }
            if (auto wrong = differs(std::get<RecordView>(*read), cut, lengths[cut]);
                !wrong.empty()) {
                failure = wrong;
                co_return;
            }
            ++cut;
            if (cut % 50 == 0) {
                lag.expires_after(3ms);
                co_await lag.async_wait(asio::use_awaitable);
            }
        }
    });
    sender.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(cut, lengths.size());
    EXPECT_TRUE(ended);
}

// A header above the limit in force is judged by the loop once it has handled every record
// before it: fine when the loop raised its limit meanwhile (as pairing does), the malformed-record
// text otherwise, and then no record after it is handed out. The records are sent in one burst,
// with bytes the handshake left in front of them, so the reader meets the header long before the
// loop has handled the first record.
TEST(RecordIntake, TheLoopsLimitJudgesAHeaderTheReaderMetEarly) {
    const std::uint64_t handshake_limit = 16384;
    const struct {
        std::string name;
        bool raise_limit;
        std::vector<std::string> seen;  // per record: its number, or the failure
    } cases[] = {
        {"the limit is raised after the first record", true, {"0", "1", "2", "3", "end"}},
        {"the limit stays", false, {"0", "the other side sent a malformed record"}},
    };
    const std::vector<std::size_t> lengths = {10, 20000, 5, 100000};
    base::Bytes stream;
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        const base::Bytes frame = numbered_frame(r, lengths[r]);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const base::Bytes held(stream.begin(), stream.begin() + 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IntakeRig rig(handshake_limit, held);
        asio::write(rig.phone,
                    asio::buffer(stream.data() + held.size(), stream.size() - held.size()));
        rig.phone.shutdown(tcp::socket::shutdown_send);
        std::this_thread::sleep_for(20ms);  // the reader reads all and meets the header first
        std::vector<std::string> seen;
        rig.run_loop([&]() -> asio::awaitable<void> {
            for (;;) {
                RecordRead read = co_await next_record(*rig.intake, *rig.loop_wake);
                if (!read) {
                    seen.push_back(read.error());
                    co_return;
                }
                if (std::holds_alternative<StreamEnd>(*read)) {
                    seen.push_back("end");
                    co_return;
                }
                const std::size_t r = seen.size();
                if (auto wrong = differs(std::get<RecordView>(*read), r, lengths[r]);
                    !wrong.empty()) {
                    seen.push_back(wrong);
                    co_return;
                }
                seen.push_back(std::to_string(r));
                if (r == 0 && c.raise_limit) rig.intake->set_limit(session_limit);
            }
        });
        EXPECT_EQ(seen, c.seen);
    }
}

// A session that ends while the loop holds a batch, another waits in the hand-off and the reader
// has read ahead into a third lets go of all of it: the intake and its descriptors are gone once
// the reader task has ended, whether the intake was stopped while the runtime runs on or the
// runtime was shut down under it.
TEST(RecordIntake, StoppingWhileBatchesAreHeldReleasesEverything) {
    const struct {
        std::string name;
        bool stop_first;
    } cases[] = {{"stopped while the runtime runs on", true},
                 {"the runtime shut down under it", false}};
    base::Bytes stream;
    for (std::size_t r = 0; r < 100; ++r) {
        const base::Bytes frame = numbered_frame(r, 65536);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t descriptors_before = open_descriptors();
        std::weak_ptr<RecordIntake> watched;
        {
            IntakeRig rig(session_limit);
            watched = rig.intake;
            std::thread sender([&] {
                boost::system::error_code ignored;
                asio::write(rig.phone, asio::buffer(stream), ignored);
            });
            // The loop takes one record and then holds its batch while the reader reads on.
            rig.run_loop([&]() -> asio::awaitable<void> {
                RecordRead read = co_await next_record(*rig.intake, *rig.loop_wake);
                EXPECT_TRUE(read && std::holds_alternative<RecordView>(*read));
            });
            std::this_thread::sleep_for(50ms);
            if (c.stop_first) {
                rig.on_loop([&] {
                    rig.intake->stop();
                    rig.intake.reset();
                });
                const auto deadline = std::chrono::steady_clock::now() + 5s;
                while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                EXPECT_TRUE(watched.expired()) << "the reader task still holds the intake";
            }
            // Unblocks the sender without touching the socket object it writes through.
            ::shutdown(rig.phone.native_handle(), SHUT_RDWR);
            sender.join();
        }
        EXPECT_TRUE(watched.expired());
        EXPECT_EQ(open_descriptors(), descriptors_before);
    }
}

}  // namespace
}  // namespace lumenvale::host
