// Waiting phones: codes typed with white space, duplicate codes, sessions that stop waiting, and
// ids from the list's creation stamp.
#include <gtest/gtest.h>

#include <thread>

#include "host/src/pairing/control.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;

struct Fixture {
    std::vector<std::string> log;
    std::shared_ptr<WaitingList> list = std::make_shared<WaitingList>(1000);
    PairingDesk desk{[this](std::string_view line) { log.emplace_back(line); }, list};
};

TEST(WaitingPhones, TypedCodeLosesItsWhiteSpace) {
    const std::vector<std::string> typed{"123 456",           "123456\n",     "1 2 3 4 5 6",
                                         "\t123456\r\n",      "123\u00a0456", "\u3000123456\u2029",
                                         "12\u200a3\u205f456"};
    for (const std::string& code : typed) {
        Fixture f;
        auto receiver = f.desk.add_waiting_phone({"Ann", "123456"});
        const auto taken = take_waiting_phone(*f.list, code);
        ASSERT_TRUE(taken.has_value()) << code;
        EXPECT_EQ(*taken, "Ann");
        EXPECT_EQ(receiver.try_receive(), pairing_answer_trust);
        EXPECT_TRUE(list_waiting_phones(*f.list).empty());
    }
}

TEST(WaitingPhones, OnlyWhiteSpaceIsRemoved) {
    Fixture f;
    auto receiver = f.desk.add_waiting_phone({"Ann", "123456"});
    for (const std::string code : {"123-456", "１２３４５６", "123456.", "1234567", "12345"}) {
        EXPECT_EQ(take_waiting_phone(*f.list, code), std::unexpected(TakeFailure::no_match))
            << code;
    }
    EXPECT_EQ(take_waiting_phone(*f.list, ""), std::unexpected(TakeFailure::no_match));
    EXPECT_EQ(list_waiting_phones(*f.list).size(), 1u);
}

TEST(WaitingPhones, EmptyListAnswersNoneWaiting) {
    Fixture f;
    EXPECT_EQ(take_waiting_phone(*f.list, ""), std::unexpected(TakeFailure::none_waiting));
    EXPECT_EQ(take_waiting_phone(*f.list, "123456"), std::unexpected(TakeFailure::none_waiting));
}

TEST(WaitingPhones, SameCodeTwiceIsSeveralUntilOneGivesUp) {
    Fixture f;
    auto first = f.desk.add_waiting_phone({"A", "111111"});
    std::optional<PairingReceiver> second = f.desk.add_waiting_phone({"B", "111111"});
    EXPECT_EQ(take_waiting_phone(*f.list, "111111"), std::unexpected(TakeFailure::several));
    EXPECT_EQ(list_waiting_phones(*f.list).size(), 2u);
    EXPECT_EQ(first.try_receive(), std::nullopt);

    second.reset();  // B's session stops waiting
    EXPECT_EQ(take_waiting_phone(*f.list, "111111"), "A");
    EXPECT_EQ(first.try_receive(), pairing_answer_trust);
}

TEST(WaitingPhones, DroppedReceiverIsNeitherListedNorTaken) {
    Fixture f;
    { auto gone = f.desk.add_waiting_phone({"Gone", "222222"}); }
    EXPECT_TRUE(list_waiting_phones(*f.list).empty());
    EXPECT_EQ(take_waiting_phone(*f.list, "222222"), std::unexpected(TakeFailure::none_waiting));

    auto kept = f.desk.add_waiting_phone({"Kept", "333333"});
    { auto gone = f.desk.add_waiting_phone({"Gone", "222222"}); }
    EXPECT_EQ(take_waiting_phone(*f.list, "222222"), std::unexpected(TakeFailure::no_match));
}

TEST(WaitingPhones, ListingKeepsOrderAndIds) {
    Fixture f;
    auto a = f.desk.add_waiting_phone({"A", "1"});
    auto b = f.desk.add_waiting_phone({"B", "2"});
    auto c = f.desk.add_waiting_phone({"C", "3"});
    EXPECT_EQ(take_waiting_phone(*f.list, "2"), "B");
    const std::vector<WaitingSnapshot> expected{{1001, "A"}, {1003, "C"}};
    EXPECT_EQ(list_waiting_phones(*f.list), expected);
    auto d = f.desk.add_waiting_phone({"D", "4"});
    EXPECT_EQ(list_waiting_phones(*f.list).back(), (WaitingSnapshot{1004, "D"}));
}

TEST(WaitingPhones, IdsStartAtTheCreationTimeInMicroseconds) {
    const base::ManualClock clock(base::UtcTime{std::chrono::seconds{1'700'000'000}});
    auto list = new_stamped_list(clock);
    PairingDesk desk([](std::string_view) {}, list);
    auto a = desk.add_waiting_phone({"A", "1"});
    auto b = desk.add_waiting_phone({"B", "2"});
    const auto phones = list_waiting_phones(*list);
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0].id, 1'700'000'000'000'001ull);
    EXPECT_EQ(phones[1].id, 1'700'000'000'000'002ull);

    const base::ManualClock early(base::UtcTime{std::chrono::seconds{-3600}});
    auto early_list = new_stamped_list(early);
    PairingDesk early_desk([](std::string_view) {}, early_list);
    auto c = early_desk.add_waiting_phone({"C", "3"});
    EXPECT_EQ(list_waiting_phones(*early_list).front().id, 2u);
}

TEST(WaitingPhones, LogsTheNameAndTheFixedText) {
    Fixture f;
    auto a = f.desk.add_waiting_phone({"Ann's phone", "1"});
    auto b = f.desk.add_waiting_phone({"Bo", "1"});
    const std::vector<std::string> expected{
        "Ann's phone is waiting to pair: run lumenvale-host pair <the code the phone shows>",
        "Bo is waiting to pair: run lumenvale-host pair <the code the phone shows>"};
    EXPECT_EQ(f.log, expected);
}

TEST(WaitingPhones, PhoneNameCannotForgeALogLine) {
    Fixture f;
    auto a = f.desk.add_waiting_phone({"Evil\n2025-01-01 00:00:00 helper stopped\\\xff", "1"});
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_EQ(f.log.front(),
              "Evil\\u{a}2025-01-01 00:00:00 helper stopped\\\\\\xff is waiting to pair: run "
              "lumenvale-host pair <the code the phone shows>");
    // The list itself keeps the name as the phone gave it.
    EXPECT_EQ(list_waiting_phones(*f.list).front().name,
              "Evil\n2025-01-01 00:00:00 helper stopped\\\xff");
}

TEST(WaitingPhones, SessionWaitingOnAnotherThreadIsWoken) {
    Fixture f;
    auto receiver = f.desk.add_waiting_phone({"Ann", "654321"});
    std::optional<PairingAnswer> answer;
    std::thread session([&] { answer = receiver.wait(); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(take_waiting_phone(*f.list, "654 321"), "Ann");
    session.join();
    EXPECT_EQ(answer, pairing_answer_trust);
}

TEST(WaitingPhones, ListDroppedWithTheHelperClosesTheChannel) {
    std::optional<PairingReceiver> receiver;
    {
        Fixture f;
        receiver = f.desk.add_waiting_phone({"Ann", "1"});
        EXPECT_FALSE(receiver->is_closed());
    }
    EXPECT_TRUE(receiver->is_closed());
    EXPECT_EQ(receiver->wait(), std::nullopt);
}

}  // namespace
}  // namespace lumenvale::host
