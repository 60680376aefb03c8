// The send engine against a scripted phone: announcements, resume positions, chunks and the
// digest, the phone's answers, connections that drop and come back, forgetting the device, and
// what releasing a send tells the phone.
#include <gtest/gtest.h>

#include <future>

#include "host/src/files/sending.h"
#include "host/tests/support/console_support.h"
#include "lumenvale-base/src/crypto.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
namespace cases = proto::cases;
using Clock = std::chrono::steady_clock;

SendDeadline soon(std::chrono::milliseconds limit = 5s) {
    return Clock::now() + limit;
}

base::Bytes digest_of(std::string_view data) {
    const auto digest = base::crypto::sha256(base::as_bytes(data));
    return base::Bytes(digest.begin(), digest.end());
}

// The items a connection's writer would send, as short texts.
std::string describe(const FileOutItem& item) {
    if (const auto* message = std::get_if<proto::WireMessage>(&item)) {
        if (const auto* end = message->get_if<cases::FileEnd>())
            return "fileEnd " + std::string(end->sha256 == digest_of("") ? "empty" : "digest");
        return std::string(proto::message_name(*message));
    }
    const auto& bytes = std::get<base::Bytes>(item);
    auto chunk = read_file_chunk(bytes);
    return "chunk " + std::to_string(chunk->position) + " " +
           std::string(base::as_text(chunk->data));
}

// A phone session's writer, played by the test.
struct PhoneEnd {
    FileItemsReceiver items;
    std::vector<FileOutItem> taken;

    // Everything queued now (without waiting).
    std::vector<std::string> take() {
        std::vector<std::string> texts;
        for (;;) {
            auto next = items->try_take();
            if (!next.item) break;
            texts.push_back(describe(*next.item));
            taken.push_back(std::move(*next.item));
        }
        return texts;
    }
    // Waits until at least `count` more items were taken.
    std::vector<std::string> take_at_least(std::size_t count,
                                           std::chrono::milliseconds limit = 5s) {
        std::vector<std::string> texts;
        const auto deadline = Clock::now() + limit;
        while (texts.size() < count && Clock::now() < deadline) {
            auto more = take();
            texts.insert(texts.end(), more.begin(), more.end());
            if (texts.size() < count) std::this_thread::sleep_for(2ms);
        }
        return texts;
    }
    std::string last_id() const {
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
            if (const auto* message = std::get_if<proto::WireMessage>(&*it)) {
                if (const auto* offer = message->get_if<cases::FileOffer>()) return offer->id;
                if (const auto* start = message->get_if<cases::FileStart>()) return start->id;
            }
        }
        return {};
    }
    base::Bytes last_digest() const {
        for (auto it = taken.rbegin(); it != taken.rend(); ++it)
            if (const auto* message = std::get_if<proto::WireMessage>(&*it))
                if (const auto* end = message->get_if<cases::FileEnd>()) return end->sha256;
        return {};
    }
};

struct Fixture {
    testing::Runtime runtime;
    std::shared_ptr<DeviceSender> sender = new_device_sender("Ann's iPhone");
    std::uint64_t next_session = 1;

    PhoneEnd connect(bool resume) {
        return PhoneEnd{attach_sender_connection(*sender, next_session++, resume), {}};
    }
    std::uint64_t session() const { return next_session - 1; }

    std::expected<std::unique_ptr<PhoneSend>, std::string> start(
        std::string name, std::uint64_t size, std::chrono::milliseconds limit = 5s) {
        return runtime.run(start_send(sender, std::move(name), size, soon(limit)), 10s);
    }
    std::future<std::expected<void, std::string>> data(PhoneSend& send, std::string bytes,
                                                       std::chrono::milliseconds limit = 5s) {
        return runtime.start(
            [](PhoneSend& send, std::string bytes,
               SendDeadline deadline) -> boost::asio::awaitable<std::expected<void, std::string>> {
                co_return co_await send.send_file_data(base::as_bytes(bytes), deadline);
            }(send, std::move(bytes), soon(limit)));
    }
    std::future<std::expected<FinishResult, std::string>> finish(
        PhoneSend& send, std::chrono::milliseconds limit = 5s,
        std::chrono::milliseconds result_wait = 5s) {
        return runtime.start(send.finish_send_in_time(soon(limit), result_wait));
    }
    bool reply(const proto::WireMessage& message) {
        return route_file_reply(*sender, session(), message);
    }
};

template <typename T>
T get(std::future<T>& future, std::chrono::milliseconds limit = 5s) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("stuck");
    return future.get();
}

template <typename T>
bool still_waiting(std::future<T>& future) {
    return future.wait_for(50ms) == std::future_status::timeout;
}

TEST(Sending, PhoneWithoutResumeTakesTheFileFromTheStart) {
    Fixture f;
    PhoneEnd phone = f.connect(false);
    auto send = f.start("notes.txt", 10);
    ASSERT_TRUE(send.has_value()) << send.error();
    EXPECT_EQ(phone.take(), std::vector<std::string>{"fileStart"});
    EXPECT_EQ(phone.last_id(), (*send)->id());
    EXPECT_EQ((*send)->id().size(), 36u);

    auto first = f.data(**send, "0123");
    ASSERT_TRUE(get(first).has_value());
    EXPECT_EQ((*send)->read_pos(), 4u);
    auto rest = f.data(**send, "456789");
    ASSERT_TRUE(get(rest).has_value());
    EXPECT_EQ(phone.take(), (std::vector<std::string>{"chunk 0 0123", "chunk 4 456789"}));

    auto finished = f.finish(**send);
    EXPECT_EQ(phone.take_at_least(1), std::vector<std::string>{"fileEnd digest"});
    EXPECT_EQ(phone.last_digest(), digest_of("0123456789"));
    EXPECT_TRUE(still_waiting(finished));
    EXPECT_TRUE(f.reply(cases::FileResult{(*send)->id(), "notes (2).txt", std::nullopt}));
    auto result = get(finished);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(std::get<FinishSaved>(*result).name, "notes (2).txt");
    send->reset();
    EXPECT_TRUE(phone.take_at_least(1, 100ms).empty());  // done: no fileCancel
}

TEST(Sending, EmptyFileAndSizeLimits) {
    Fixture f;
    PhoneEnd phone = f.connect(false);
    EXPECT_EQ(f.start("huge", largest_send_bytes + 1).error(),
              "The file is larger than the 8 GB a transfer can be.");
    EXPECT_TRUE(phone.take().empty());
    auto biggest = f.start("biggest", largest_send_bytes);
    ASSERT_TRUE(biggest.has_value());
    biggest->reset();
    EXPECT_EQ(phone.take_at_least(2), (std::vector<std::string>{"fileStart", "fileCancel"}));

    auto empty = f.start("empty", 0);
    ASSERT_TRUE(empty.has_value());
    auto finished = f.finish(**empty);
    EXPECT_EQ(phone.take_at_least(2), (std::vector<std::string>{"fileStart", "fileEnd empty"}));
    ASSERT_TRUE(f.reply(cases::FileResult{(*empty)->id(), std::nullopt, std::nullopt}));
    auto result = get(finished);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::get<FinishSaved>(*result).name, "");
}

TEST(Sending, ResumablePhoneSaysWhereToGoOn) {
    Fixture f;
    PhoneEnd phone = f.connect(true);
    auto send = f.start("movie.mov", 10);
    ASSERT_TRUE(send.has_value());
    EXPECT_EQ(phone.take(), std::vector<std::string>{"fileOffer"});
    auto data = f.data(**send, "0123456789");
    EXPECT_TRUE(still_waiting(data));  // until the phone says where it stands
    EXPECT_TRUE(f.reply(cases::FileOffset{(*send)->id(), 6}));
    EXPECT_TRUE(f.reply(cases::FileOffset{(*send)->id(), 0}));  // a second one is ignored
    ASSERT_TRUE(get(data).has_value());
    EXPECT_EQ((*send)->read_pos(), 10u);
    // Every byte went into the digest; only those from 6 on travel.
    EXPECT_EQ(phone.take(), std::vector<std::string>{"chunk 6 6789"});
    auto finished = f.finish(**send);
    phone.take_at_least(1);
    EXPECT_EQ(phone.last_digest(), digest_of("0123456789"));
    // A result without error while not finishing would be ignored; here it is the final answer.
    ASSERT_TRUE(f.reply(cases::FileResult{(*send)->id(), "movie.mov", std::nullopt}));
    EXPECT_TRUE(get(finished).has_value());
}

TEST(Sending, OffsetsAtAndPastTheEnd) {
    Fixture f;
    PhoneEnd phone = f.connect(true);
    auto whole = f.start("a", 4);
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(f.reply(cases::FileOffset{(*whole)->id(), 4}));
    auto data = f.data(**whole, "abcd");
    ASSERT_TRUE(get(data).has_value());
    auto finished = f.finish(**whole);
    EXPECT_EQ(phone.take_at_least(2), (std::vector<std::string>{"fileOffer", "fileEnd digest"}));
    ASSERT_TRUE(f.reply(cases::FileResult{(*whole)->id(), "a", std::nullopt}));
    EXPECT_TRUE(get(finished).has_value());

    auto past = f.start("b", 4);
    ASSERT_TRUE(past.has_value());
    ASSERT_TRUE(f.reply(cases::FileOffset{(*past)->id(), 5}));
    auto refused = f.data(**past, "abcd");
    EXPECT_EQ(get(refused).error(), "The phone asked for a position past the end of the file.");
}

TEST(Sending, SavedInAnswerToTheOffer) {
    Fixture f;
    PhoneEnd phone = f.connect(true);
    auto send = f.start("again.jpg", 8);
    ASSERT_TRUE(send.has_value());
    ASSERT_TRUE(f.reply(cases::FileResult{(*send)->id(), "again.jpg", std::nullopt}));
    auto data = f.data(**send, "1234");
    ASSERT_TRUE(get(data).has_value());
    EXPECT_EQ((*send)->read_pos(), 8u);  // the client is told the whole size
    auto finished = f.finish(**send);
    auto result = get(finished);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::get<FinishSaved>(*result).name, "again.jpg");
    EXPECT_EQ(phone.take(), std::vector<std::string>{"fileOffer"});  // no chunk, no fileEnd
}

TEST(Sending, RepliesThatAreNotTaken) {
    Fixture f;
    PhoneEnd phone = f.connect(true);
    auto send = f.start("x", 3);
    ASSERT_TRUE(send.has_value());
    ASSERT_TRUE(f.reply(cases::FileOffset{(*send)->id(), 0}));
    std::string lower = (*send)->id();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string no_dashes = (*send)->id();
    std::erase(no_dashes, '-');
    EXPECT_FALSE(f.reply(cases::FileCancel{lower}));
    EXPECT_FALSE(f.reply(cases::FileCancel{no_dashes}));
    EXPECT_FALSE(route_file_reply(*f.sender, f.session() + 1, cases::FileCancel{(*send)->id()}));
    EXPECT_FALSE(f.reply(cases::FileStart{(*send)->id(), "x", 3}));
    // A result without error while the file streams is taken but changes nothing.
    auto first = f.data(**send, "a");
    ASSERT_TRUE(get(first).has_value());
    EXPECT_TRUE(f.reply(cases::FileResult{(*send)->id(), "x", std::nullopt}));
    auto rest = f.data(**send, "bc");
    ASSERT_TRUE(get(rest).has_value());
    EXPECT_EQ((*send)->read_pos(), 3u);
    EXPECT_EQ(phone.take(), (std::vector<std::string>{"fileOffer", "chunk 0 a", "chunk 1 bc"}));
}

TEST(Sending, ThePhonesRefusalsAndCancel) {
    Fixture f;
    PhoneEnd phone = f.connect(false);
    auto refused = f.start("r", 1);
    ASSERT_TRUE(refused.has_value());
    ASSERT_TRUE(f.reply(cases::FileResult{(*refused)->id(), std::nullopt, "Storage is full."}));
    auto data = f.data(**refused, "r");
    EXPECT_EQ(get(data).error(), "Ann's iPhone couldn't take it: Storage is full.");

    auto cancelled = f.start("c", 0);
    ASSERT_TRUE(cancelled.has_value());
    auto finished = f.finish(**cancelled);
    ASSERT_TRUE(f.reply(cases::FileCancel{(*cancelled)->id()}));
    EXPECT_EQ(get(finished).error(), "It was cancelled on Ann's iPhone.");
}

TEST(Sending, UnconfirmedAfterTheResultWait) {
    Fixture f;
    PhoneEnd phone = f.connect(false);
    auto send = f.start("u", 0);
    ASSERT_TRUE(send.has_value());
    auto finished = f.finish(**send, 5s, 200ms);
    EXPECT_EQ(get(finished).error(), "Ann's iPhone didn't confirm receiving the file.");
    auto late = f.start("late", 0);
    ASSERT_TRUE(late.has_value());
    auto timed_out = f.finish(**late, 200ms, 5s);
    EXPECT_EQ(get(timed_out).error(),
              "The phone didn't reconnect or respond in time. Send the file again.");
}

TEST(Sending, ReleasingTellsThePhoneUnlessItAnswered) {
    Fixture f;
    PhoneEnd phone = f.connect(false);
    auto send = f.start("gone", 5);
    ASSERT_TRUE(send.has_value());
    const std::string id = (*send)->id();
    send->reset();
    EXPECT_EQ(phone.take_at_least(2), (std::vector<std::string>{"fileStart", "fileCancel"}));
    // The send is gone from the device: a late reply for it is not taken.
    EXPECT_FALSE(f.reply(cases::FileOffset{id, 0}));
}

TEST(Sending, TheChannelGivesBackPressure) {
    Fixture f;
    PhoneEnd phone = f.connect(false);
    auto send = f.start("big", 10 * send_piece_bytes);
    ASSERT_TRUE(send.has_value());
    // The offer and 7 pieces fill the 8 places; the rest waits for the writer.
    auto data = f.data(**send, std::string(10 * send_piece_bytes, 'z'));
    EXPECT_TRUE(still_waiting(data));
    auto taken = phone.take_at_least(11);
    ASSERT_TRUE(get(data).has_value());
    taken = phone.take();
    EXPECT_EQ(phone.taken.size(), 11u);
    EXPECT_EQ((*send)->read_pos(), 10 * send_piece_bytes);
}

TEST(Sending, AChannelForwardingToAWriterCountsWhatTheWriterHasNotTaken) {
    testing::Runtime runtime;
    auto items = std::make_shared<FileItems>(file_channel_items);
    // An item put before the writer's channel was there goes to it first, encoded.
    ASSERT_EQ(items->try_put(proto::WireMessage(cases::FileCancel{"early"})), FileItems::Put::sent);
    auto [sink, writer_end] = make_channel<FileOut>(4 * file_channel_items);
    items->forward_to(std::move(sink));
    for (std::uint8_t i = 1; i < file_channel_items; ++i)
        EXPECT_EQ(items->try_put(base::Bytes(1, i)), FileItems::Put::sent);
    // Eight items the writer has not taken: full, though the writer's channel has room. A chunk
    // that finds it full stays with the caller, whole, and is the one that goes once there is room.
    FileOutItem kept = base::Bytes{8, 8, 8};
    EXPECT_EQ(items->try_put_from(kept), FileItems::Put::full);
    EXPECT_EQ(std::get<base::Bytes>(kept), (base::Bytes{8, 8, 8}));
    auto room = std::make_shared<WakeSignal>(runtime.executor());
    items->wait_for_room(room);
    auto first = writer_end.try_receive();
    ASSERT_TRUE(first.item);
    const auto* early = std::get_if<EncodedMessage>(&*first.item);
    ASSERT_NE(early, nullptr);
    EXPECT_NE(base::as_text(early->record).find(R"({"fileCancel":{"id":"early"}})"),
              std::string_view::npos);
    items->took_one();
    runtime.run(room->wait(), 2s);  // woken by the take
    EXPECT_EQ(items->try_put_from(kept), FileItems::Put::sent);
    for (std::uint8_t i = 1; i < file_channel_items; ++i) {
        auto chunk = writer_end.try_receive();
        ASSERT_TRUE(chunk.item);
        EXPECT_EQ(std::get<base::Bytes>(*chunk.item), base::Bytes(1, i));
    }
    auto last = writer_end.try_receive();
    ASSERT_TRUE(last.item);
    EXPECT_EQ(std::get<base::Bytes>(*last.item), (base::Bytes{8, 8, 8}));
    // The writer gone, the channel is closed for every send.
    writer_end = Receiver<FileOut>();
    EXPECT_EQ(items->try_put(base::Bytes(1, 9)), FileItems::Put::closed);
    EXPECT_TRUE(items->closed());
}

TEST(Sending, AConnectionLostWithoutResumeFailsTheSend) {
    Fixture f;
    PhoneEnd phone = f.connect(false);
    auto send = f.start("s", 4);
    ASSERT_TRUE(send.has_value());
    ASSERT_TRUE(detach_sender_connection(*f.sender, f.session()));
    EXPECT_FALSE(detach_sender_connection(*f.sender, f.session()));
    auto data = f.data(**send, "abcd");
    EXPECT_EQ(get(data).error(), "The connection to Ann's iPhone was lost.");
    // No connection and no resume: a new offer fails at once.
    EXPECT_EQ(f.start("t", 1).error(), "The connection to Ann's iPhone was lost.");
}

TEST(Sending, AResumableSendStartsOverOnTheNewConnection) {
    Fixture f;
    auto phone = std::make_unique<PhoneEnd>(f.connect(true));
    auto send = f.start("video", 8);
    ASSERT_TRUE(send.has_value());
    const std::string id = (*send)->id();
    ASSERT_TRUE(f.reply(cases::FileOffset{id, 0}));
    auto first = f.data(**send, "0123");
    ASSERT_TRUE(get(first).has_value());
    EXPECT_EQ(phone->take(), (std::vector<std::string>{"fileOffer", "chunk 0 0123"}));

    // The session ends; the next piece waits for the phone to come back.
    ASSERT_TRUE(detach_sender_connection(*f.sender, f.session()));
    phone.reset();
    auto waiting = f.data(**send, "4567");
    EXPECT_TRUE(still_waiting(waiting));
    PhoneEnd back = f.connect(true);
    EXPECT_EQ(back.take_at_least(1), std::vector<std::string>{"fileOffer"});
    EXPECT_EQ(back.last_id(), id);  // the same transfer
    ASSERT_TRUE(f.reply(cases::FileOffset{id, 4}));
    ASSERT_TRUE(get(waiting).has_value());
    EXPECT_EQ((*send)->read_pos(), 0u);  // the client supplies the file again from 0

    auto again = f.data(**send, "01234567");
    ASSERT_TRUE(get(again).has_value());
    EXPECT_EQ(back.take(), std::vector<std::string>{"chunk 4 4567"});
    auto finished = f.finish(**send);
    back.take_at_least(1);
    EXPECT_EQ(back.last_digest(), digest_of("01234567"));
    ASSERT_TRUE(f.reply(cases::FileResult{id, "video", std::nullopt}));
    EXPECT_TRUE(get(finished).has_value());
}

TEST(Sending, APhoneComingBackDuringTheFinishAsksForARereadAndOnlyNewBytesTravel) {
    Fixture f;
    auto phone = std::make_unique<PhoneEnd>(f.connect(true));
    auto send = f.start("doc", 6);
    ASSERT_TRUE(send.has_value());
    const std::string id = (*send)->id();
    ASSERT_TRUE(f.reply(cases::FileOffset{id, 0}));
    auto data = f.data(**send, "abcdef");
    ASSERT_TRUE(get(data).has_value());
    auto finished = f.finish(**send);
    phone->take_at_least(3);  // offer, chunk, fileEnd
    // Before the phone answers, its connection is replaced by a new one that can resume.
    PhoneEnd back = f.connect(true);
    phone.reset();
    back.take_at_least(1);
    ASSERT_TRUE(f.reply(cases::FileOffset{id, 6}));
    auto result = get(finished);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(std::holds_alternative<FinishReread>(*result));
    EXPECT_EQ((*send)->read_pos(), 0u);
    auto reread = f.data(**send, "abcdef");
    ASSERT_TRUE(get(reread).has_value());
    auto again = f.finish(**send);
    EXPECT_EQ(back.take_at_least(1), std::vector<std::string>{"fileEnd digest"});
    EXPECT_EQ(back.last_digest(), digest_of("abcdef"));
    ASSERT_TRUE(f.reply(cases::FileResult{id, "doc", std::nullopt}));
    EXPECT_TRUE(get(again).has_value());
}

TEST(Sending, APhoneBackWithoutResumeEndsTheSend) {
    Fixture f;
    auto phone = std::make_unique<PhoneEnd>(f.connect(true));
    auto send = f.start("p", 2);
    ASSERT_TRUE(send.has_value());
    ASSERT_TRUE(detach_sender_connection(*f.sender, f.session()));
    phone.reset();
    auto data = f.data(**send, "pq");
    PhoneEnd back = f.connect(false);
    EXPECT_EQ(get(data).error(), "Ann's iPhone no longer supports resuming files.");
}

TEST(Sending, APieceNotDeliveredIsNotCounted) {
    Fixture f;
    auto phone = std::make_unique<PhoneEnd>(f.connect(true));
    auto send = f.start("n", 8 * send_piece_bytes);
    ASSERT_TRUE(send.has_value());
    ASSERT_TRUE(f.reply(cases::FileOffset{(*send)->id(), 0}));
    // The channel fills; while the engine waits for room the phone's session ends.
    auto data = f.data(**send, std::string(8 * send_piece_bytes, 'n'));
    EXPECT_TRUE(still_waiting(data));
    ASSERT_TRUE(detach_sender_connection(*f.sender, f.session()));
    phone.reset();
    PhoneEnd back = f.connect(true);
    back.take_at_least(1);
    ASSERT_TRUE(f.reply(cases::FileOffset{(*send)->id(), 3 * send_piece_bytes}));
    ASSERT_TRUE(get(data).has_value());
    EXPECT_EQ((*send)->read_pos(), 0u);  // nothing of that request counted: start over
}

TEST(Sending, ForgettingTheDeviceEndsWaitingSendsAndRefusesNewOnes) {
    Fixture f;
    auto phone = std::make_unique<PhoneEnd>(f.connect(true));
    auto send = f.start("f", 3);
    ASSERT_TRUE(send.has_value());
    ASSERT_TRUE(detach_sender_connection(*f.sender, f.session()));
    phone.reset();
    auto waiting = f.data(**send, "abc");
    EXPECT_TRUE(still_waiting(waiting));
    // An offer also waits for the resumable phone to come back...
    auto offer = f.runtime.start(start_send(f.sender, "g", 1, soon()));
    EXPECT_TRUE(still_waiting(offer));
    fail_device_sends(*f.sender);
    EXPECT_EQ(get(waiting).error(), "This device was forgotten on this computer.");
    EXPECT_EQ(get(offer).error(), "This device was forgotten on this computer.");
    EXPECT_EQ(f.start("h", 1).error(), "This device was forgotten on this computer.");
}

}  // namespace
}  // namespace lumenvale::host
