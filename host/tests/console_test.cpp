// The console manager and the phone console requests, against a scripted shell opener and phone
// sessions that record what they are sent: permissions, the refusal texts and their order, size
// clamps, ownership, the output history and its replay, end reasons, generations, the idle
// sweep on a manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "host/src/console/console.h"
#include "host/tests/support/console_support.h"
#include "lumenvale-base/src/clock.h"

namespace lumenvale::host {
namespace {

namespace cases = proto::cases;
using namespace std::chrono_literals;
using testing::RecordingSession;
using testing::Runtime;
using testing::ScriptedOpener;

constexpr std::string_view shell_a = "0123456789abcdef0123456789ABCDEF";
constexpr std::string_view shell_b = "11111111-2222-3333-4444-555555555555";

std::string numbered_id(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

base::Bytes bytes(std::string_view text) {
    return base::Bytes(text.begin(), text.end());
}

class ConsoleTest : public ::testing::Test {
  protected:
    ConsoleTest()
        : opener(std::make_shared<ScriptedOpener>(runtime.executor())),
          manager(std::make_shared<ConsoleManager>(
              runtime.executor(), opener,
              [this](std::string_view line) {
                  std::lock_guard lock(log_mutex);
                  log.emplace_back(line);
              },
              clock)),
          phone(runtime.executor(), testing::device_key(1), 1),
          other_phone(runtime.executor(), testing::device_key(2), 2) {}
    // The tasks use what the test holds: they stop first.
    ~ConsoleTest() override { runtime.stop(); }

    bool handle(RecordingSession& session, proto::WireMessage message) {
        return runtime.run(handle_console_request(manager.get(), session, message));
    }

    void open(RecordingSession& session, std::string_view id, std::int64_t cols = 80,
              std::int64_t rows = 24, std::uint64_t received = 0) {
        EXPECT_TRUE(handle(session, cases::ConsoleOpen{std::string(id), cols, rows, received}));
    }

    // The consoleEnded answers queued for the session, as "id: reason".
    std::vector<std::string> refusals(RecordingSession& session) {
        std::vector<std::string> texts;
        for (const auto& message : session.queued()) {
            if (auto* ended = message.get_if<cases::ConsoleEnded>()) {
                EXPECT_FALSE(ended->status);
                texts.push_back(ended->id + ": " + ended->reason.value_or("(none)"));
            }
        }
        return texts;
    }

    std::optional<proto::WireMessage> next(RecordingSession& session,
                                           std::chrono::milliseconds limit = 5s) {
        return testing::next_message(runtime, session.outbox(), limit);
    }

    // Waits until the shell with this ID has left the registry.
    bool gone(std::string_view id) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(manager->registry()->mutex);
                if (!manager->registry()->shells.contains(std::string(id))) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex);
        return log;
    }

    base::ManualClock clock;
    Runtime runtime;
    std::shared_ptr<ScriptedOpener> opener;
    std::mutex log_mutex;
    std::vector<std::string> log;
    std::shared_ptr<ConsoleManager> manager;
    RecordingSession phone;
    RecordingSession other_phone;
};

TEST_F(ConsoleTest, OnlyTheFiveRequestsAreTaken) {
    EXPECT_FALSE(handle(phone, cases::ConsoleOutput{"x", 0, {}}));
    EXPECT_FALSE(handle(phone, cases::ConsoleEnded{"x", 1, std::nullopt}));
    EXPECT_FALSE(handle(phone, cases::Consoles{}));
    EXPECT_TRUE(handle(phone, cases::ConsoleList{}));

    // Without a console manager the requests are taken and nothing is answered.
    const proto::WireMessage requests[] = {cases::ConsoleList{},
                                           cases::ConsoleOpen{std::string(shell_a), 80, 24, 0},
                                           cases::ConsoleInput{std::string(shell_a), bytes("x")},
                                           cases::ConsoleResize{std::string(shell_a), 80, 24},
                                           cases::ConsoleClose{std::string(shell_a)}};
    RecordingSession listener_phone(runtime.executor(), testing::device_key(3), 3);
    for (const auto& request : requests)
        EXPECT_TRUE(runtime.run(handle_console_request(nullptr, listener_phone, request)));
    EXPECT_TRUE(listener_phone.queued().empty());
    EXPECT_FALSE(listener_phone.has_outbox());
    EXPECT_FALSE(runtime.run(
        handle_console_request(nullptr, listener_phone, cases::ConsoleOutput{"x", 0, {}})));
}

TEST_F(ConsoleTest, OpenRefusalsWithTheirTexts) {
    // Another device's shell.
    open(other_phone, shell_a);
    open(phone, shell_a);
    // No shell under the ID, but the phone says it holds output of one.
    open(phone, shell_b, 80, 24, 100);
    // IDs that are not 32 hexadecimal digits.
    open(phone, "abc");
    open(phone, "0123456789abcdef0123456789abcde");
    open(phone, "0123456789abcdef0123456789abcdeg");
    open(phone, "0123456789abcdef0123456789abcdef0");
    // The opener's failure.
    opener->fail_next("nobody is signed in");
    open(phone, shell_b);
    EXPECT_EQ(refusals(phone),
              (std::vector<std::string>{
                  std::string(shell_a) + ": That shell belongs to another device.",
                  std::string(shell_b) + ": This shell isn't running on this computer any more.",
                  "abc: That shell's ID isn't one this computer understands.",
                  "0123456789abcdef0123456789abcde: That shell's ID isn't one this computer "
                  "understands.",
                  "0123456789abcdef0123456789abcdeg: That shell's ID isn't one this computer "
                  "understands.",
                  "0123456789abcdef0123456789abcdef0: That shell's ID isn't one this computer "
                  "understands.",
                  std::string(shell_b) + ": Couldn't start a shell: nobody is signed in",
              }));
    // Refused opens never reached the opener, except the one it failed.
    EXPECT_EQ(opener->open_count(), 2u);
}

TEST_F(ConsoleTest, ConsoleOffRefusesOpensAndIgnoresInputButStillCloses) {
    open(phone, shell_a);
    ASSERT_EQ(opener->open_count(), 1u);
    const auto shell = opener->opens()[0].shell;
    for (auto off : {&RecordingSession::permission, &RecordingSession::switch_on}) {
        phone.*off = false;
        open(phone, shell_b);
        EXPECT_TRUE(handle(phone, cases::ConsoleList{}));
        EXPECT_TRUE(handle(phone, cases::ConsoleInput{std::string(shell_a), bytes("typed")}));
        EXPECT_TRUE(handle(phone, cases::ConsoleResize{std::string(shell_a), 100, 50}));
        phone.*off = true;
    }
    phone.permission = false;
    EXPECT_TRUE(handle(phone, cases::ConsoleClose{std::string(shell_a)}));
    EXPECT_EQ(refusals(phone),
              (std::vector<std::string>(2, std::string(shell_b) +
                                               ": Console is turned off on this computer. An "
                                               "administrator can turn it on.")));
    std::size_t empty_lists = 0;
    for (const auto& message : phone.queued())
        if (auto* list = message.get_if<cases::Consoles>(); list && list->value.empty())
            ++empty_lists;
    EXPECT_EQ(empty_lists, 2u);
    EXPECT_EQ(shell->snapshot(), (std::vector<std::string>{"close"}));
    EXPECT_EQ(opener->open_count(), 1u);
}

TEST_F(ConsoleTest, SizesAreClamped) {
    struct Case {
        std::int64_t cols, rows;
        std::string size;
    };
    const Case cases[] = {{5, 1, "10x2"},
                          {4, 1, "10x2"},
                          {-3, -3, "10x2"},
                          {10, 2, "10x2"},
                          {11, 3, "11x3"},
                          {999, 999, "999x999"},
                          {1000, 1000, "1000x1000"},
                          {5000, 5000, "1000x1000"},
                          {INT64_MIN, INT64_MAX, "10x1000"}};
    open(phone, shell_a, 5, 1);
    ASSERT_EQ(opener->open_count(), 1u);
    EXPECT_EQ(opener->opens()[0].columns, 10);
    EXPECT_EQ(opener->opens()[0].rows, 2);
    const auto shell = opener->opens()[0].shell;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_TRUE(handle(phone, cases::ConsoleResize{std::string(shell_a), c.cols, c.rows}));
        expected.push_back("resize " + c.size);
    }
    EXPECT_EQ(shell->snapshot(), expected);
    EXPECT_EQ(log_lines().front(), "console: started a shell 01234567 (10x2)");
}

TEST_F(ConsoleTest, AnotherDevicesShellIsNotTouched) {
    open(other_phone, shell_a);
    const auto shell = opener->opens()[0].shell;
    EXPECT_TRUE(handle(phone, cases::ConsoleInput{std::string(shell_a), bytes("rm -rf /")}));
    EXPECT_TRUE(handle(phone, cases::ConsoleResize{std::string(shell_a), 100, 50}));
    EXPECT_TRUE(handle(phone, cases::ConsoleClose{std::string(shell_a)}));
    EXPECT_TRUE(shell->snapshot().empty());
    EXPECT_TRUE(phone.queued().empty());
    EXPECT_TRUE(handle(other_phone, cases::ConsoleInput{std::string(shell_a), bytes("ls")}));
    EXPECT_EQ(shell->snapshot(), (std::vector<std::string>{"input ls"}));
}

TEST_F(ConsoleTest, TwelveShellsPerDeviceAndTheLimitComesBeforeTheIdCheck) {
    for (int i = 0; i < 12; ++i) {
        open(phone, numbered_id(i));
        clock.advance(1s);
    }
    EXPECT_EQ(opener->open_count(), 12u);
    EXPECT_TRUE(refusals(phone).empty());
    open(phone, numbered_id(12));
    open(phone, "abc");
    // Coming back to one of the twelve attaches; another device still opens.
    open(phone, numbered_id(3));
    open(other_phone, numbered_id(12));
    EXPECT_EQ(refusals(phone),
              (std::vector<std::string>{
                  numbered_id(12) + ": Too many shells are open on this computer. Close one first.",
                  "abc: Too many shells are open on this computer. Close one first."}));
    EXPECT_EQ(opener->open_count(), 13u);

    // The list: the device's own shells, oldest first, titled by the opener.
    EXPECT_TRUE(handle(phone, cases::ConsoleList{}));
    const auto queued = phone.queued();
    const auto* list = queued.back().get_if<cases::Consoles>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->value.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(list->value[i].id, numbered_id(i));
        EXPECT_EQ(list->value[i].title, "PowerShell");
    }
    EXPECT_EQ(list->value[1].started - list->value[0].started, 1.0);
    // 2023-11-14 22:13:20 UTC (the manual clock's start) is 721692800 s after 2001.
    EXPECT_EQ(list->value[0].started, 1700000000.0 - 978307200.0);
    RecordingSession third(runtime.executor(), testing::device_key(9), 9);
    EXPECT_TRUE(handle(third, cases::ConsoleList{}));
    const auto third_queued = third.queued();
    EXPECT_TRUE(third_queued.back().get<cases::Consoles>().value.empty());
}

TEST_F(ConsoleTest, HyphenatedAndMixedCaseIdsAreShellsOfTheirOwn) {
    open(phone, "0123456789ABCDEF0123456789abcdef");
    open(phone, "01234567-89ab-cdef-0123-456789abcdef");
    open(phone, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(opener->open_count(), 3u);
    EXPECT_TRUE(refusals(phone).empty());
}

TEST_F(ConsoleTest, OutputReachesTheAttachedPhoneAndTheEndFollows) {
    open(phone, shell_a);
    auto events = opener->opens()[0].events;
    events.try_send(ShellOutput{bytes("hello ")});
    events.try_send(ShellOutput{bytes("world")});
    events.try_send(ShellEnded{3});
    // Pieces that wait together may go out joined in one message: the bytes and their offsets
    // are what counts.
    base::Bytes received;
    std::optional<proto::WireMessage> end;
    while (auto message = next(phone)) {
        if (!message->holds<cases::ConsoleOutput>()) {
            end = std::move(message);
            break;
        }
        const auto& output = message->get<cases::ConsoleOutput>();
        EXPECT_EQ(output.id, shell_a);
        EXPECT_EQ(output.offset, received.size());
        received.insert(received.end(), output.data.begin(), output.data.end());
    }
    EXPECT_EQ(received, bytes("hello world"));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->get<cases::ConsoleEnded>(),
              (cases::ConsoleEnded{std::string(shell_a), 3, std::nullopt}));
    ASSERT_TRUE(gone(shell_a));
    EXPECT_EQ(log_lines().back(), "console: shell 01234567 ended (status 3)");
}

TEST_F(ConsoleTest, EndReasonsTheFirstOneStays) {
    struct Case {
        std::vector<std::optional<std::string>> reasons;  // given to end_shell in order
        ShellEvent end;
        cases::ConsoleEnded expected;
    };
    const std::string id(shell_a);
    const Case cases[] = {
        // consoleClose, the process exits with 1: its status, no reason.
        {{std::nullopt}, ShellEnded{1}, {id, 1, std::nullopt}},
        {{"A", "B"}, ShellEnded{}, {id, std::nullopt, "A"}},
        {{std::nullopt, "A"}, ShellEnded{}, {id, std::nullopt, "A"}},
        // A shell that fails after starting reports its failure, unless a reason was recorded.
        {{}, ShellFailed{"broken"}, {id, std::nullopt, "broken"}},
        {{"Console was turned off on this computer."},
         ShellFailed{"broken"},
         {id, std::nullopt, "Console was turned off on this computer."}},
    };
    for (const auto& c : cases) {
        const std::size_t index = opener->open_count();
        open(phone, shell_a);
        ASSERT_EQ(opener->open_count(), index + 1);
        auto shell = manager->find_device_shell(id, device_fingerprint(testing::device_key(1)));
        ASSERT_TRUE(shell);
        for (const auto& reason : c.reasons) ConsoleManager::end_shell(*shell, reason);
        EXPECT_EQ(opener->opens()[index].shell->snapshot(),
                  std::vector<std::string>(c.reasons.size(), "close"));
        opener->opens()[index].events.try_send(c.end);
        auto end = next(phone);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->get<cases::ConsoleEnded>(), c.expected);
        ASSERT_TRUE(gone(shell_a));
    }
}

TEST_F(ConsoleTest, EndAllAndEndDeviceRaiseGenerationsAndGiveTheirReasons) {
    const std::string mine = device_fingerprint(testing::device_key(1));
    const std::string theirs = device_fingerprint(testing::device_key(2));
    EXPECT_EQ(manager->read_generations(mine), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    // A device without shells still counts the forget.
    manager->end_device_shells(mine, "This device was forgotten on this computer.");
    EXPECT_EQ(manager->read_generations(mine), std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
    EXPECT_EQ(manager->read_generations(theirs),
              std::make_pair(std::uint64_t{0}, std::uint64_t{0}));

    open(phone, shell_a);
    open(other_phone, shell_b);
    manager->end_device_shells(theirs, "This device was forgotten on this computer.");
    EXPECT_TRUE(opener->opens()[0].shell->snapshot().empty());
    EXPECT_EQ(opener->opens()[1].shell->snapshot(), (std::vector<std::string>{"close"}));
    manager->end_all_shells("Console was turned off on this computer.");
    EXPECT_EQ(manager->read_generations(mine), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
    EXPECT_EQ(manager->read_generations(theirs),
              std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
    opener->opens()[0].events.try_send(ShellEnded{});
    opener->opens()[1].events.try_send(ShellEnded{});
    auto mine_end = next(phone);
    ASSERT_TRUE(mine_end);
    EXPECT_EQ(mine_end->get<cases::ConsoleEnded>().reason,
              "Console was turned off on this computer.");
    auto theirs_end = next(other_phone);
    ASSERT_TRUE(theirs_end);
    EXPECT_EQ(theirs_end->get<cases::ConsoleEnded>().reason,
              "This device was forgotten on this computer.");
}

TEST_F(ConsoleTest, OpenThatOutlivesItsConsoleOrDeviceIsClosedAndRefused) {
    struct Case {
        std::function<void()> meanwhile;
        std::string reason;
    };
    const std::string mine = device_fingerprint(testing::device_key(1));
    const Case cases[] = {
        {[&] { manager->end_all_shells("Console was turned off on this computer."); },
         "Console was turned off on this computer."},
        {[&] { manager->end_device_shells(mine, "This device was forgotten on this computer."); },
         "This device was forgotten on this computer."},
        // Another device's forget changes nothing for this one.
        {[&] {
             manager->end_device_shells(device_fingerprint(testing::device_key(7)), "forgotten");
         },
         ""},
    };
    for (const auto& c : cases) {
        const std::size_t index = opener->open_count();
        opener->hold_next();
        const proto::WireMessage request =
            cases::ConsoleOpen{numbered_id(static_cast<int>(index)), 80, 24, 0};
        auto handled = runtime.start(handle_console_request(manager.get(), phone, request));
        ASSERT_TRUE(opener->wait_for_opens(index + 1));
        c.meanwhile();
        opener->release_open();
        ASSERT_EQ(handled.wait_for(5s), std::future_status::ready);
        const auto shell = opener->opens()[index].shell;
        if (c.reason.empty()) {
            EXPECT_TRUE(shell->snapshot().empty());
            EXPECT_TRUE(manager->find_device_shell(numbered_id(static_cast<int>(index)), mine));
        } else {
            EXPECT_EQ(shell->snapshot(), (std::vector<std::string>{"close"}));
            EXPECT_EQ(refusals(phone).back(),
                      numbered_id(static_cast<int>(index)) + ": " + c.reason);
            EXPECT_FALSE(manager->find_device_shell(numbered_id(static_cast<int>(index)), mine));
        }
    }
}

// Two sessions of one device open the same new ID at once: one shell runs, and the open that
// lost takes it up at its own size, as a re-attach does.
TEST_F(ConsoleTest, TwoOpensOfOneIdShareTheWinnersShellAtTheLosersSize) {
    RecordingSession same_device(runtime.executor(), testing::device_key(1), 3);
    opener->hold_all();
    // The requests live as long as the tasks that read them.
    const proto::WireMessage first_open = cases::ConsoleOpen{std::string(shell_a), 80, 24, 0};
    const proto::WireMessage second_open = cases::ConsoleOpen{std::string(shell_a), 120, 40, 0};
    auto first = runtime.start(handle_console_request(manager.get(), phone, first_open));
    auto second = runtime.start(handle_console_request(manager.get(), same_device, second_open));
    ASSERT_TRUE(opener->wait_for_opens(2));
    opener->release_all();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);

    const auto opens = opener->opens();
    ASSERT_EQ(opens.size(), 2u);
    const bool first_lost = opens[0].shell->snapshot() == std::vector<std::string>{"close"};
    const auto& loser = opens[first_lost ? 0 : 1];
    const auto& winner = opens[first_lost ? 1 : 0];
    EXPECT_EQ(loser.shell->snapshot(), (std::vector<std::string>{"close"}));
    EXPECT_EQ(winner.shell->snapshot(),
              (std::vector<std::string>{"resize " + std::to_string(loser.columns) + "x" +
                                        std::to_string(loser.rows)}));
    EXPECT_EQ(manager->list_device_shells(device_fingerprint(testing::device_key(1))).size(), 1u);
    EXPECT_TRUE(refusals(phone).empty());
    EXPECT_TRUE(refusals(same_device).empty());
}

// Opens of new IDs that wait for their shells side by side cannot take a device past twelve.
TEST_F(ConsoleTest, OpensSideBySideStopAtTwelveShells) {
    for (int i = 0; i < 10; ++i) open(phone, numbered_id(i));
    opener->hold_all();
    // The requests live as long as the tasks that read them.
    std::vector<proto::WireMessage> opens;
    for (int i = 10; i < 14; ++i) opens.push_back(cases::ConsoleOpen{numbered_id(i), 80, 24, 0});
    std::vector<std::future<bool>> racing;
    for (const auto& request : opens)
        racing.push_back(runtime.start(handle_console_request(manager.get(), phone, request)));
    ASSERT_TRUE(opener->wait_for_opens(14));
    opener->release_all();
    for (auto& open : racing) ASSERT_EQ(open.wait_for(60s), std::future_status::ready);

    EXPECT_EQ(manager->list_device_shells(device_fingerprint(testing::device_key(1))).size(), 12u);
    const auto refused = refusals(phone);
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& text : refused)
        EXPECT_TRUE(text.ends_with(": Too many shells are open on this computer. Close one first."))
            << text;
    // The shells of the refused opens were closed, the others kept.
    std::size_t closed = 0;
    for (const auto& opened : opener->opens())
        if (opened.shell->snapshot() == std::vector<std::string>{"close"}) ++closed;
    EXPECT_EQ(closed, 2u);
}

TEST_F(ConsoleTest, HistoryKeepsTheLastBytes) {
    OutputHistory history;
    history.append(base::Bytes(600000, 'a'));
    EXPECT_EQ(history.oldest(), 0u);
    history.append(base::Bytes(100000, 'b'));
    EXPECT_EQ(history.total(), 700000u);
    EXPECT_EQ(history.oldest(), 700000u - 524288u);
    const auto kept = history.read(0, 1 << 20);
    ASSERT_EQ(kept.size(), 524288u);
    EXPECT_EQ(kept.back(), 'b');
    EXPECT_EQ(kept[524288 - 100000 - 1], 'a');
    EXPECT_EQ(kept[524288 - 100000], 'b');
    // At the limit nothing is trimmed yet.
    OutputHistory full;
    full.append(base::Bytes(655360, 'c'));
    EXPECT_EQ(full.oldest(), 0u);
}

TEST_F(ConsoleTest, ReplayPieces) {
    // 900000 bytes produced, the last 600000 retained (the oldest at offset 300000).
    OutputHistory history;
    base::Bytes first(824288);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i % 251);
    history.append(first);
    history.append(base::Bytes(75712, 'z'));
    ASSERT_EQ(history.total(), 900000u);
    ASSERT_EQ(history.oldest(), 300000u);

    struct Case {
        std::uint64_t received;
        std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
    };
    const Case cases[] = {
        {700000, {{700000, 65536}, {765536, 65536}, {831072, 65536}, {896608, 3392}}},
        {950000, {}},
        {900000, {}},
        {899999, {{899999, 1}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::uint64_t, std::size_t>> got;
        for (const auto& [offset, length] : replay_pieces(history, c.received))
            got.emplace_back(offset, history.read(offset, length).size());
        EXPECT_EQ(got, c.pieces) << c.received;
    }
    // From before the oldest byte: every retained byte, in order, the newest ones written
    // across the end of the history's ring.
    const auto from_before = replay_pieces(history, 100000);
    ASSERT_EQ(from_before.size(), 10u);
    EXPECT_EQ(from_before.front().first, 300000u);
    base::Bytes replayed;
    for (const auto& [offset, length] : from_before) {
        EXPECT_EQ(offset, 300000u + replayed.size());
        const auto piece = history.read(offset, length);
        replayed.insert(replayed.end(), piece.begin(), piece.end());
    }
    base::Bytes expected(first.begin() + 300000, first.end());
    expected.insert(expected.end(), 75712, 'z');
    EXPECT_EQ(replayed, expected);
}

TEST_F(ConsoleTest, PhoneThatComesBackGetsWhatItMissed) {
    open(phone, shell_a);
    auto events = opener->opens()[0].events;
    base::Bytes first(824288, 'f');
    events.try_send(ShellOutput{first});
    events.try_send(ShellOutput{base::Bytes(75712, 'g')});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(next(phone));
    // The phone's session ends; the shell runs on, idle.
    manager->detach_shells_from_session(phone.session_number());

    RecordingSession back(runtime.executor(), testing::device_key(1), 5);
    open(back, shell_a, 120, 40, 700000);
    std::vector<std::pair<std::uint64_t, std::size_t>> got;
    for (int i = 0; i < 4; ++i) {
        auto message = next(back);
        ASSERT_TRUE(message);
        const auto& output = message->get<cases::ConsoleOutput>();
        got.emplace_back(output.offset, output.data.size());
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::size_t>>{
                       {700000, 65536}, {765536, 65536}, {831072, 65536}, {896608, 3392}}));
    EXPECT_EQ(opener->opens()[0].shell->snapshot(), (std::vector<std::string>{"resize 120x40"}));
    // Live output follows the replay, then the end.
    events.try_send(ShellOutput{bytes("live")});
    auto live = next(back);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->get<cases::ConsoleOutput>().offset, 900000u);
    // Nothing more went to the session that left.
    EXPECT_FALSE(next(phone, 200ms));
}

TEST_F(ConsoleTest, TwoSessionsOfOneDeviceTheLaterOneGetsTheOutput) {
    open(phone, shell_a);
    auto events = opener->opens()[0].events;
    RecordingSession later(runtime.executor(), testing::device_key(1), 7);
    open(later, shell_a);  // received 0: the whole history (none yet)
    // The earlier session's end does not detach the shell from the later one.
    manager->detach_shells_from_session(phone.session_number());
    events.try_send(ShellOutput{bytes("out")});
    auto message = next(later);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->get<cases::ConsoleOutput>().data, bytes("out"));
    EXPECT_FALSE(next(phone, 200ms));
    auto shell = manager->find_device_shell(std::string(shell_a),
                                            device_fingerprint(testing::device_key(1)));
    ASSERT_TRUE(shell);
    EXPECT_FALSE(shell->idle_since());
}

TEST_F(ConsoleTest, ShellThatEndsWithoutAPhoneSendsNothingAndCannotBeTakenUp) {
    open(phone, shell_a);
    auto events = opener->opens()[0].events;
    manager->detach_shells_from_session(phone.session_number());
    events.try_send(ShellOutput{bytes("unseen")});
    events.try_send(ShellEnded{0});
    ASSERT_TRUE(gone(shell_a));
    EXPECT_FALSE(next(phone, 200ms));
    open(phone, shell_a, 80, 24, 6);
    EXPECT_EQ(refusals(phone),
              (std::vector<std::string>{std::string(shell_a) +
                                        ": This shell isn't running on this computer any more."}));
}

TEST_F(ConsoleTest, DetachReachesEveryDeviceButOnlyItsOwnSession) {
    open(phone, shell_a);
    open(other_phone, shell_b);
    manager->detach_shells_from_session(other_phone.session_number());
    const auto mine = manager->find_device_shell(std::string(shell_a),
                                                 device_fingerprint(testing::device_key(1)));
    const auto theirs = manager->find_device_shell(std::string(shell_b),
                                                   device_fingerprint(testing::device_key(2)));
    for (int i = 0; i < 500 && !theirs->idle_since(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(theirs->idle_since(), clock.now());
    EXPECT_FALSE(mine->idle_since());
}

TEST_F(ConsoleTest, IdleSweepEndsShellsUnusedForMoreThanAnHour) {
    open(phone, shell_a);
    open(phone, shell_b);
    manager->detach_shells_from_session(phone.session_number());
    const auto shell = manager->find_device_shell(std::string(shell_a),
                                                  device_fingerprint(testing::device_key(1)));
    for (int i = 0; i < 500 && !shell->idle_since(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(shell->idle_since());
    // A phone comes back to one of them: that one is not idle any more.
    RecordingSession back(runtime.executor(), testing::device_key(1), 8);
    clock.advance(10s);
    open(back, shell_b);
    auto b = manager->find_device_shell(std::string(shell_b),
                                        device_fingerprint(testing::device_key(1)));
    for (int i = 0; i < 500 && b->idle_since(); ++i) std::this_thread::sleep_for(2ms);

    std::vector<std::string> swept;
    LogSink sweep_log = [&](std::string_view line) { swept.emplace_back(line); };
    clock.advance(3590s);  // exactly an hour since the shell lost its phone
    sweep_idle_shells_once(*manager->registry(), clock, sweep_log);
    EXPECT_TRUE(opener->opens()[0].shell->snapshot().empty());
    clock.advance(1ms);
    sweep_idle_shells_once(*manager->registry(), clock, sweep_log);
    EXPECT_EQ(opener->opens()[0].shell->snapshot(), (std::vector<std::string>{"close"}));
    // The shell a phone came back to was resized, and is not ended.
    EXPECT_EQ(opener->opens()[1].shell->snapshot(), (std::vector<std::string>{"resize 80x24"}));
    EXPECT_EQ(swept,
              (std::vector<std::string>{"console: ending shell 01234567, unused for an hour"}));
}

TEST_F(ConsoleTest, AttachToAnOutboxThatIsGoneLeavesTheShellIdle) {
    open(phone, shell_a);
    phone.drop_outbox();
    opener->opens()[0].events.try_send(ShellOutput{bytes("x")});
    const auto shell = manager->find_device_shell(std::string(shell_a),
                                                  device_fingerprint(testing::device_key(1)));
    for (int i = 0; i < 500 && !shell->idle_since(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(shell->idle_since());
}

TEST(ConsoleSweeper, EndsAfterTheManagerIsDropped) {
    boost::asio::io_context io;
    base::ManualClock clock;
    auto opener = std::make_shared<ScriptedOpener>(io.get_executor());
    auto manager = std::make_shared<ConsoleManager>(io.get_executor(), opener, nullptr, clock,
                                                    ConsoleManagerOptions{20ms});
    manager->ensure_console_task();
    manager->ensure_console_task();
    manager.reset();
    // With the registry gone the sweeper ends at its next wake-up, and the runtime runs dry.
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
}

// The forwarding from a session's console outbox into its writer: in order, nothing lost while
// the writer is full, no second look at a full writer until the writer says it has room, and a
// writer that goes closes the outbox for the shells.
TEST(ConsoleOutboxForwarding, WaitsForTheWritersWordOfRoomAndEndsWithEitherSide) {
    Runtime runtime;
    auto [outbox, receiver] = make_console_outbox(runtime.executor());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> taken;
    int puts = 0;
    bool writer_full = true;
    bool writer_gone = false;
    std::function<void()> room;
    auto forwarded = runtime.start(forward_console_outbox(
        std::move(receiver), [&](const proto::WireMessage& message, std::function<void()> notice) {
            std::lock_guard lock(mutex);
            ++puts;
            changed.notify_all();
            if (writer_gone) return AsyncSend::closed;
            if (writer_full) {
                room = std::move(notice);
                return AsyncSend::full;
            }
            taken.push_back(message.get<cases::ConsoleOutput>().id);
            return AsyncSend::sent;
        }));
    for (const char* id : {"a", "b", "c"})
        ASSERT_EQ(outbox.try_send(cases::ConsoleOutput{id, 0, {}}), AsyncSend::sent);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return puts > 0; }));
    }
    // While the writer stays full nothing looks at it again, however long that lasts.
    std::this_thread::sleep_for(50ms);
    std::function<void()> say_room;
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(puts, 1);
        writer_full = false;
        say_room = std::move(room);
    }
    ASSERT_TRUE(say_room);
    say_room();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return taken.size() == 3; }));
        EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(puts, 4);
        writer_gone = true;
    }
    // The writer has gone: the next message ends the forwarding, and the shells' sends fail.
    ASSERT_EQ(outbox.try_send(cases::ConsoleOutput{"d", 0, {}}), AsyncSend::sent);
    ASSERT_EQ(forwarded.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outbox.try_send(cases::ConsoleOutput{"e", 0, {}}), AsyncSend::closed);

    // With every sender of the outbox gone the forwarding ends too.
    auto [other, other_receiver] = make_console_outbox(runtime.executor());
    auto ended = runtime.start(forward_console_outbox(
        std::move(other_receiver),
        [](const proto::WireMessage&, std::function<void()>) { return AsyncSend::sent; }));
    { auto dropped = std::move(other); }
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
    runtime.stop();
}

// One message the forwarding took or handed on: consoleOutput (id, offset, byte count) or
// consoleEnded (id).
struct Piece {
    std::string id;
    std::uint64_t offset = 0;
    std::size_t size = 0;
    bool ended = false;
    friend bool operator==(const Piece&, const Piece&) = default;
};

// Output that waits in the outbox is joined on its way to the writer only where the phone would
// have put the pieces together anyway: the same shell, each piece starting where the one before
// ends, up to 65536 bytes in one message; everything else goes out as it came, in order.
TEST(ConsoleOutboxForwarding, JoinsWaitingOutputOfOneShellThatCarriesOn) {
    const auto output = [](std::string id, std::uint64_t offset, std::size_t size) {
        return Piece{std::move(id), offset, size, false};
    };
    const auto end_of = [](std::string id) { return Piece{std::move(id), 0, 0, true}; };
    struct Case {
        const char* name;
        std::vector<Piece> in;
        std::vector<Piece> out;
    };
    const std::vector<Case> table = {
        {"carrying on",
         {output("a", 0, 3), output("a", 3, 5), output("a", 8, 1)},
         {output("a", 0, 9)}},
        {"a gap", {output("a", 0, 3), output("a", 4, 5)}, {output("a", 0, 3), output("a", 4, 5)}},
        {"an overlap",
         {output("a", 0, 3), output("a", 2, 5)},
         {output("a", 0, 3), output("a", 2, 5)}},
        {"another shell between",
         {output("a", 0, 3), output("b", 3, 2), output("a", 3, 2)},
         {output("a", 0, 3), output("b", 3, 2), output("a", 3, 2)}},
        {"an end between",
         {output("a", 0, 3), end_of("a"), output("a", 3, 2)},
         {output("a", 0, 3), end_of("a"), output("a", 3, 2)}},
        {"up to 65536 bytes",
         {output("a", 0, 16384), output("a", 16384, 16384), output("a", 32768, 16384),
          output("a", 49152, 16384), output("a", 65536, 16384)},
         {output("a", 0, 65536), output("a", 65536, 16384)}},
        {"one byte too many",
         {output("a", 0, 16384), output("a", 16384, 16384), output("a", 32768, 16384),
          output("a", 49152, 16385)},
         {output("a", 0, 49152), output("a", 49152, 16385)}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Runtime runtime;
        auto [outbox, receiver] = make_console_outbox(runtime.executor());
        // Every piece waits in the outbox before the forwarding starts; each byte tells its
        // offset, so a join that puts bytes in the wrong place shows.
        for (const Piece& piece : c.in) {
            proto::WireMessage message;
            if (piece.ended) {
                message = cases::ConsoleEnded{piece.id, 0, std::nullopt};
            } else {
                base::Bytes data(piece.size);
                for (std::size_t i = 0; i < data.size(); ++i)
                    data[i] = static_cast<std::uint8_t>((piece.offset + i) % 251);
                message = cases::ConsoleOutput{piece.id, piece.offset, std::move(data)};
            }
            ASSERT_EQ(outbox.try_send(std::move(message)), AsyncSend::sent);
        }
        { auto gone = std::move(outbox); }
        std::vector<Piece> taken;
        bool bytes_in_place = true;
        auto forwarded = runtime.start(forward_console_outbox(
            std::move(receiver), [&](const proto::WireMessage& message, std::function<void()>) {
                if (const auto* ended = message.get_if<cases::ConsoleEnded>()) {
                    taken.push_back(end_of(ended->id));
                    return AsyncSend::sent;
                }
                const auto& piece = message.get<cases::ConsoleOutput>();
                for (std::size_t i = 0; i < piece.data.size(); ++i)
                    if (piece.data[i] != (piece.offset + i) % 251) bytes_in_place = false;
                taken.push_back(output(piece.id, piece.offset, piece.data.size()));
                return AsyncSend::sent;
            }));
        ASSERT_EQ(forwarded.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(taken, c.out);
        EXPECT_TRUE(bytes_in_place);
        runtime.stop();
    }
}

TEST(ConsoleIds, Forms) {
    EXPECT_TRUE(is_valid_shell_id("0123456789abcdef0123456789ABCDEF"));
    EXPECT_TRUE(is_valid_shell_id("01234567-89ab-cdef-0123-456789abcdef"));
    EXPECT_TRUE(is_valid_shell_id("0-1-23456789abcdef0123456789abcdef"));
    EXPECT_FALSE(is_valid_shell_id(""));
    EXPECT_FALSE(is_valid_shell_id("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(is_valid_shell_id("0123456789abcdef0123456789abcdeg"));
    EXPECT_FALSE(is_valid_shell_id("0123456789abcdef 0123456789abcdef"));
    EXPECT_EQ(device_fingerprint(testing::device_key(0)),
              "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
    EXPECT_EQ(seconds_since_2001(base::UtcTime{}), -978307200.0);
    EXPECT_EQ(seconds_since_2001(base::UtcTime{std::chrono::milliseconds(978307200500)}), 0.5);
    EXPECT_EQ(seconds_since_2001(base::UtcTime{-std::chrono::seconds(5)}), -978307200.0);
}

}  // namespace
}  // namespace lumenvale::host
