// The service body's rules on a manual clock: listening and its reports, the helper's and the
// tray's restarts, moving with the session that has the screen, the stop sequence.
#include "host/src/service/service_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;

// A child whose end the test decides.
struct ScriptedChild final : ServiceChild {
    explicit ScriptedChild(std::string name, std::vector<std::string>& events)
        : name(std::move(name)), events(events) {}
    bool has_ended() override { return ended; }
    bool wait_for(std::chrono::milliseconds) override {
        events.push_back(name + " waited");
        if (ends_when_asked) ended = true;
        return ended;
    }
    void terminate() override {
        events.push_back(name + " ended");
        ended = true;
    }
    void send_stop() override { events.push_back(name + " told to stop"); }

    std::string name;
    std::vector<std::string>& events;
    bool ended = false;
    bool ends_when_asked = true;  // a helper that obeys "stop"
};

class ScriptedWorld final : public ServiceWorld {
  public:
    std::expected<ListenNotes, std::string> listen() override {
        events.push_back("listen");
        if (listen_results.empty()) return ListenNotes{};
        auto result = listen_results.front();
        listen_results.pop_front();
        return result;
    }
    void close_listeners() override { events.push_back("close sockets"); }
    std::optional<ScreenSession> screen_session() override { return session; }
    std::expected<std::unique_ptr<ServiceChild>, std::string> start_helper(
        const ScreenSession& in) override {
        events.push_back("start helper in " + in.id);
        if (!helper_failures.empty()) {
            auto failure = helper_failures.front();
            helper_failures.pop_front();
            return std::unexpected(failure);
        }
        auto child = std::make_unique<ScriptedChild>("helper", events);
        helper = child.get();
        return child;
    }
    std::expected<std::unique_ptr<ServiceChild>, TrayStartError> start_tray(
        const ScreenSession& in) override {
        events.push_back("start tray in " + in.id);
        if (!tray_failures.empty()) {
            auto failure = tray_failures.front();
            tray_failures.pop_front();
            return std::unexpected(failure);
        }
        auto child = std::make_unique<ScriptedChild>("tray", events);
        tray = child.get();
        return child;
    }
    void pause(std::chrono::milliseconds) override {}

    std::deque<std::expected<ListenNotes, std::string>> listen_results;
    std::optional<ScreenSession> session = ScreenSession{"2"};
    std::deque<std::string> helper_failures;
    std::deque<TrayStartError> tray_failures;
    ScriptedChild* helper = nullptr;
    ScriptedChild* tray = nullptr;
    std::vector<std::string> events;
};

class ServiceBodyTest : public ::testing::Test {
  protected:
    ServiceBody& body() {
        if (!body_) {
            body_ = std::make_unique<ServiceBody>(
                world, clock, [this](std::string_view line) { log.emplace_back(line); }, 47020,
                stop);
        }
        return *body_;
    }
    // The starts the world saw since the last call.
    std::vector<std::string> starts() {
        std::vector<std::string> found;
        for (const auto& event : world.events)
            if (event.starts_with("start")) found.push_back(event);
        world.events.clear();
        return found;
    }

    base::ManualClock clock;
    ScriptedWorld world;
    std::atomic<bool> stop{false};
    std::vector<std::string> log;

  private:
    std::unique_ptr<ServiceBody> body_;
};

TEST_F(ServiceBodyTest, ListeningFailuresAreReportedOnceAndNothingStartsMeanwhile) {
    world.listen_results = {std::unexpected(std::string("Address already in use (os error 98)")),
                            std::unexpected(std::string("Address already in use (os error 98)"))};
    EXPECT_FALSE(body().pass());
    EXPECT_FALSE(body().pass());
    EXPECT_EQ(starts(), std::vector<std::string>{});
    EXPECT_TRUE(body().pass());
    EXPECT_EQ(starts(), (std::vector<std::string>{"start helper in 2", "start tray in 2"}));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "can't listen on port 47020 (Address already in use (os error 98)); "
                       "another program may have it. Trying again",
                       "port 47020 is free again", "started the Host in session 2"}));
    // Listening is not tried again once it works.
    body().pass();
    EXPECT_EQ(std::count(world.events.begin(), world.events.end(), "listen"), 0);
}

TEST_F(ServiceBodyTest, WithoutIpv6TheReasonIsSaidOnce) {
    const struct {
        ListenNotes notes;
        std::string line;
    } cases[] = {
        {{"Address family not supported by protocol (os error 97)", std::nullopt},
         "phones reach this PC over IPv4 only (no IPv6 socket: Address family not supported by "
         "protocol (os error 97))"},
        {{std::nullopt, "Cannot assign requested address (os error 99)"},
         "phones reach this PC over IPv4 only (IPv6 port 47020: Cannot assign requested address "
         "(os error 99))"},
    };
    for (const auto& c : cases) {
        ScriptedWorld world_here;
        world_here.listen_results = {c.notes};
        std::vector<std::string> lines;
        ServiceBody here(
            world_here, clock, [&](std::string_view line) { lines.emplace_back(line); }, 47020,
            stop);
        here.pass();
        here.pass();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.line);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
    }
}

TEST_F(ServiceBodyTest, AHelperIsStartedAgainAfterItEnds) {
    const struct {
        std::chrono::seconds ran;
        std::chrono::seconds next_start_after;  // from its end
    } cases[] = {{3s, 5s}, {9s, 5s}, {10s, 0s}, {600s, 0s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ran.count());
        ScriptedWorld world_here;
        std::vector<std::string> lines;
        ServiceBody here(
            world_here, clock, [&](std::string_view line) { lines.emplace_back(line); }, 47020,
            stop);
        here.pass();
        ASSERT_NE(world_here.helper, nullptr);
        clock.advance(c.ran);
        world_here.helper->ended = true;
        world_here.helper = nullptr;
        here.pass();
        EXPECT_EQ(lines.at(1), "the Host in session 2 stopped");
        // A helper that ended is still told to stop, which closes its input.
        if (c.next_start_after == 0s) {
            EXPECT_NE(world_here.helper, nullptr) << "started again in the same pass";
            continue;
        }
        EXPECT_EQ(world_here.helper, nullptr);
        clock.advance(c.next_start_after - 1ms);
        here.pass();
        EXPECT_EQ(world_here.helper, nullptr);
        clock.advance(1ms);
        here.pass();
        EXPECT_NE(world_here.helper, nullptr);
        EXPECT_EQ(lines.back(), "started the Host in session 2");
    }
}

TEST_F(ServiceBodyTest, FailedHelperStartsAreReportedOncePerRunAndTriedEveryFiveSeconds) {
    world.helper_failures = {"Permission denied (os error 13)", "Permission denied (os error 13)"};
    body().pass();
    clock.advance(4999ms);
    body().pass();
    EXPECT_EQ(starts(), (std::vector<std::string>{"start helper in 2", "start tray in 2"}));
    clock.advance(1ms);
    body().pass();
    clock.advance(5s);
    body().pass();
    EXPECT_EQ(starts(), (std::vector<std::string>{"start helper in 2", "start helper in 2"}));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "can't start the Host in session 2: Permission denied (os error 13); "
                       "trying again",
                       "started the Host in session 2"}));
    // After a success the next failure is reported again.
    world.helper->ended = true;
    clock.advance(60s);
    world.helper_failures = {"No such file or directory (os error 2)"};
    body().pass();
    EXPECT_EQ(log.back(),
              "can't start the Host in session 2: No such file or directory (os error 2); trying "
              "again");
}

TEST_F(ServiceBodyTest, TheHelperMovesWithTheScreenAndTheTrayFollowsAfterItsDelay) {
    body().pass();
    clock.advance(30s);
    world.events.clear();
    world.session = ScreenSession{"3"};
    body().pass();
    EXPECT_EQ(log.back(), "started the Host in session 3");
    EXPECT_EQ(log.at(log.size() - 2), "session 3 has the screen now; moving the Host there");
    // The first helper was told to stop and the first tray ended (both are gone now).
    EXPECT_EQ(world.events,
              (std::vector<std::string>{"helper told to stop", "helper waited", "start helper in 3",
                                        "tray ended", "tray waited"}));
    // The tray ran 30 s: it comes back 2 s later in the new session.
    clock.advance(1999ms);
    world.events.clear();
    body().pass();
    EXPECT_EQ(starts(), std::vector<std::string>{});
    clock.advance(1ms);
    body().pass();
    EXPECT_EQ(starts(), std::vector<std::string>{"start tray in 3"});
}

TEST_F(ServiceBodyTest, AHelperThatIgnoresStopIsEnded) {
    body().pass();
    world.helper->ends_when_asked = false;
    world.session = ScreenSession{"3"};
    world.events.clear();
    body().pass();
    EXPECT_EQ(std::vector<std::string>(world.events.begin(), world.events.begin() + 4),
              (std::vector<std::string>{"helper told to stop", "helper waited", "helper ended",
                                        "helper waited"}));
}

TEST_F(ServiceBodyTest, ATrayThatKeepsEndingWaitsLongerEachTimeUntilALongRun) {
    body().pass();
    const std::vector<std::chrono::seconds> expected_delays{30s, 60s, 120s, 240s, 300s, 300s};
    for (std::size_t i = 0; i < expected_delays.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(world.tray, nullptr);
        clock.advance(1s);
        world.tray->ended = true;
        world.tray = nullptr;
        body().pass();
        EXPECT_EQ(body().tray_short_runs(), i + 1);
        EXPECT_EQ(body().next_tray_start() - clock.now(), expected_delays[i]);
        clock.advance(expected_delays[i] - 1ms);
        body().pass();
        EXPECT_EQ(world.tray, nullptr);
        clock.advance(1ms);
        body().pass();
    }
    // One run of 10 s resets the count: the next start is 2 s after the end.
    clock.advance(10s);
    world.tray->ended = true;
    world.tray = nullptr;
    body().pass();
    EXPECT_EQ(body().tray_short_runs(), 0u);
    EXPECT_EQ(body().next_tray_start() - clock.now(), 2s);
    // Nothing is logged about trays that end.
    for (const auto& line : log) EXPECT_EQ(line.find("pairing window"), std::string::npos) << line;
}

TEST_F(ServiceBodyTest, TrayStartFailures) {
    world.tray_failures = {
        {TrayStartFailure::nobody_signed_in, ""},
        {TrayStartFailure::nobody_signed_in, ""},
        {TrayStartFailure::other, "Resource temporarily unavailable (os error 11)"},
        {TrayStartFailure::other, "Resource temporarily unavailable (os error 11)"}};
    for (int i = 0; i < 5; ++i) {
        body().pass();
        clock.advance(5s);
    }
    EXPECT_EQ(std::count(world.events.begin(), world.events.end(), "start tray in 2"), 5);
    EXPECT_NE(world.tray, nullptr);
    const std::vector<std::string> expected{
        "started the Host in session 2",
        "can't start the pairing window in session 2: Resource temporarily unavailable (os error "
        "11); trying again"};
    EXPECT_EQ(log, expected);
}

TEST_F(ServiceBodyTest, WithNoSessionAtTheScreenBothChildrenStopAndNothingStarts) {
    body().pass();
    world.session = std::nullopt;
    clock.advance(60s);
    world.events.clear();
    body().pass();
    EXPECT_EQ(log.back(), "session 4294967295 has the screen now; moving the Host there");
    EXPECT_EQ(starts(), std::vector<std::string>{});
    EXPECT_FALSE(body().helper_running());
    EXPECT_FALSE(body().tray_running());
}

TEST_F(ServiceBodyTest, TheStopSequenceEndsTheTrayThenStopsTheHelperThenClosesTheSockets) {
    body().pass();
    world.events.clear();
    stop = true;
    body().run();
    EXPECT_EQ(world.events,
              (std::vector<std::string>{"tray ended", "tray waited", "helper told to stop",
                                        "helper waited", "close sockets"}));
    EXPECT_EQ(log.back(), "the service stopped");
}

TEST_F(ServiceBodyTest, AStopWhileListeningFailsIsHeardAfterThePause) {
    world.listen_results = {std::unexpected(std::string("Address already in use (os error 98)"))};
    struct PausingWorld final : ServiceWorld {
        ScriptedWorld& inner;
        std::atomic<bool>& stop;
        std::vector<std::chrono::milliseconds> pauses;
        PausingWorld(ScriptedWorld& w, std::atomic<bool>& s) : inner(w), stop(s) {}
        std::expected<ListenNotes, std::string> listen() override { return inner.listen(); }
        void close_listeners() override { inner.close_listeners(); }
        std::optional<ScreenSession> screen_session() override { return inner.screen_session(); }
        std::expected<std::unique_ptr<ServiceChild>, std::string> start_helper(
            const ScreenSession& s) override {
            return inner.start_helper(s);
        }
        std::expected<std::unique_ptr<ServiceChild>, TrayStartError> start_tray(
            const ScreenSession& s) override {
            return inner.start_tray(s);
        }
        void pause(std::chrono::milliseconds d) override {
            pauses.push_back(d);
            stop = true;
        }
    } pausing(world, stop);
    ServiceBody here(
        pausing, clock, [&](std::string_view line) { log.emplace_back(line); }, 47020, stop);
    here.run();
    EXPECT_EQ(pausing.pauses, std::vector<std::chrono::milliseconds>{2000ms});
    EXPECT_EQ(log.back(), "the service stopped");
    EXPECT_FALSE(here.helper_running());
}

}  // namespace
}  // namespace lumenvale::host
