// The quiet log: the first lines of a period as they are, the rest counted per reason and per
// source and summed up in one line when the period ends; the budget of lines comes back with
// the next period; the tables stay bounded and still name the source behind most events.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "host/src/common/quiet_log.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;

struct Written {
    std::mutex mutex;
    std::vector<std::string> lines;

    LogSink sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
};

// A quiet log over a runtime of the test's own; `end_period` runs the runtime until the
// period's timer has fired (the only work it holds).
struct Fixture {
    explicit Fixture(std::size_t verbatim = 2, std::chrono::milliseconds period = 20ms)
        : quiet(std::make_shared<QuietLog>(written.sink(), "strangers", period, verbatim)) {}

    void note(std::string_view reason, std::string_view source, std::string_view line) {
        quiet->note(io.get_executor(), reason, source, line);
    }
    void end_period() {
        io.run();
        io.restart();
    }

    boost::asio::io_context io;
    Written written;
    std::shared_ptr<QuietLog> quiet;
};

TEST(QuietLog, TheFirstLinesAreWrittenAndTheRestSummedUpAtTheEndOfThePeriod) {
    Fixture f;
    f.note("ended: closed", "10.0.0.1", "line 1");
    f.note("ended: slow", "10.0.0.2", "line 2");
    EXPECT_EQ(f.written.lines, (std::vector<std::string>{"line 1", "line 2"}));
    // The budget of two is spent: counted, not written.
    for (int i = 0; i < 3; ++i) f.note("ended: closed", "10.0.0.1", "more");
    f.note("ended: slow", "10.0.0.3", "more");
    f.note("failed", "", "");  // counted only, without a source
    EXPECT_EQ(f.written.lines.size(), 2u);
    f.end_period();
    EXPECT_EQ(f.written.lines,
              (std::vector<std::string>{
                  "line 1", "line 2",
                  "held back 5 lines about strangers in the last 20 ms: 3 \"ended: closed\", 1 "
                  "\"ended: slow\", 1 \"failed\"; most from 10.0.0.1 (3), 10.0.0.3 (1)"}));
}

TEST(QuietLog, APeriodWithNothingHeldBackWritesNoSummaryAndTheBudgetComesBack) {
    Fixture f;
    f.note("r", "10.0.0.1", "one");
    f.end_period();
    EXPECT_EQ(f.written.lines, std::vector<std::string>{"one"});
    // A new period: two lines as they are again, then one held back.
    f.note("r", "10.0.0.1", "two");
    f.note("r", "10.0.0.1", "three");
    f.note("r", "10.0.0.1", "four");
    f.end_period();
    EXPECT_EQ(f.written.lines,
              (std::vector<std::string>{
                  "one", "two", "three",
                  "held back 1 line about strangers in the last 20 ms: 1 \"r\"; most from "
                  "10.0.0.1 (1)"}));
}

TEST(QuietLog, EventsWithoutALineAreNeverWrittenOneByOne) {
    Fixture f(5);
    for (int i = 0; i < 3; ++i) f.note("failed before it could be served: reset", "", "");
    EXPECT_TRUE(f.written.lines.empty());
    f.end_period();
    EXPECT_EQ(f.written.lines,
              std::vector<std::string>{"held back 3 lines about strangers in the last 20 ms: 3 "
                                       "\"failed before it could be served: reset\""});
}

TEST(QuietLog, ManyReasonsAndSourcesStayBoundedAndTheLoudestSourceIsNamed) {
    Fixture f(0);
    // 1000 events from one address hidden among 500 decoy addresses, each used once, and more
    // distinct reasons than the table keeps.
    std::uint64_t from_attacker = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::string reason = "reason " + std::to_string(i % (quiet_log_reason_limit + 4));
        if (i % 3 == 2) {
            f.note(reason, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "x");
        } else {
            f.note(reason, "10.0.0.66", "x");
            ++from_attacker;
        }
    }
    f.end_period();
    ASSERT_EQ(f.written.lines.size(), 1u);
    const std::string& line = f.written.lines.front();
    EXPECT_TRUE(line.starts_with("held back 1500 lines about strangers")) << line;
    // The reasons beyond the table's size are counted together; the counts add up.
    const std::size_t other = line.find(" for other reasons");
    ASSERT_NE(other, std::string::npos) << line;
    std::uint64_t summed = 0;
    for (std::size_t at = line.find(": ") + 2; at < line.size();) {
        summed += std::stoull(line.substr(at));
        const std::size_t next = line.find(", ", at);
        const std::size_t sources = line.find("; most from", at);
        if (next == std::string::npos || (sources != std::string::npos && next > sources)) break;
        at = next + 2;
    }
    EXPECT_EQ(summed, 1500u) << line;
    // The attacker leads the sources, counted at least as often as it came.
    const std::string lead = "; most from 10.0.0.66 (";
    const std::size_t named = line.find(lead);
    ASSERT_NE(named, std::string::npos) << line;
    EXPECT_GE(std::stoull(line.substr(named + lead.size())), from_attacker) << line;
}

TEST(QuietLog, PeriodTexts) {
    const struct {
        std::chrono::milliseconds period;
        const char* text;
    } cases[] = {{60'000ms, "60 s"}, {1'500ms, "1.5 s"}, {300ms, "300 ms"}, {1'234ms, "1234 ms"}};
    for (const auto& c : cases) EXPECT_EQ(period_text(c.period), c.text);
}

}  // namespace
}  // namespace lumenvale::host
