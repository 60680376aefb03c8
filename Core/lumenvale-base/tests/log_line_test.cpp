#include "lumenvale-base/src/log_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace lumenvale::base {
namespace {

using namespace std::chrono_literals;

// 2025-01-02 00:00:00 UTC
constexpr UtcTime second_of_january_2025{1'735'776'000s};

TEST(LogLine, FormatsUtcTimeRoundedDownToTheSecond) {
    struct Case {
        const char* name;
        UtcTime time;
        const char* line;
    };
    const Case cases[] = {
        {"03:04:05.9", second_of_january_2025 + 3h + 4min + 5s + 900ms,
         "2025-01-02 03:04:05 hello\n"},
        {"midnight", second_of_january_2025, "2025-01-02 00:00:00 hello\n"},
        {"leap day, last second", UtcTime{1'709'251'199s}, "2024-02-29 23:59:59 hello\n"},
        {"the epoch", UtcTime{}, "1970-01-01 00:00:00 hello\n"},
        {"before 1970 counts as 1970", UtcTime{-86'400s}, "1970-01-01 00:00:00 hello\n"},
        {"half a second before 1970", UtcTime{-500ms}, "1970-01-01 00:00:00 hello\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_line(c.time, "hello"), c.line) << c.name;
}

TEST(LogLine, EscapesOutsideTextSoItCannotForgeALine) {
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain", "Zoë's iPhone 📱", "Zoë's iPhone 📱"},
        {"line feed", "Pixel\n2025-01-02 00:00:00 forged", "Pixel\\u{a}2025-01-02 00:00:00 forged"},
        {"carriage return and tab", "a\rb\tc", "a\\u{d}b\\u{9}c"},
        {"NUL", std::string("a\0b", 3), "a\\u{0}b"},
        {"terminal escape", "\x1b[31mred", "\\u{1b}[31mred"},
        {"DEL", "a\x7f", "a\\u{7f}"},
        {"C1 next line", "a\xc2\x85z", "a\\u{85}z"},
        {"C1 CSI", "\xc2\x9b", "\\u{9b}"},
        {"no-break space is not control", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"line separator", "a\xe2\x80\xa8z", "a\\u{2028}z"},
        {"paragraph separator", "a\xe2\x80\xa9z", "a\\u{2029}z"},
        {"backslash", "C:\\Users", "C:\\\\Users"},
        {"a written escape stays text", "\\u{a}", "\\\\u{a}"},
        {"stray continuation byte", "a\x80z", "a\\x80z"},
        {"invalid byte", "a\xffz", "a\\xffz"},
        {"truncated sequence at end", "a\xc3", "a\\xc3"},
        {"truncated sequence before ASCII", "\xe2\x80(", "\\xe2\\x80("},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three bytes", "\xe0\x80\x8a", "\\xe0\\x80\\x8a"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_outside_text(c.text), c.escaped) << c.name;
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, std::size_t(got));
    return out;
}

TEST(LogLine, LogLineWritesToStandardErrorAtTheClocksTime) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(pipe_fds[1], STDERR_FILENO), 0);
    ::close(pipe_fds[1]);

    ManualClock clock(second_of_january_2025 + 3h + 4min + 5s);
    clock.advance(900ms);
    log_line(clock, "phone " + escape_outside_text("Eve\nx") + " connected");

    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(read_all(pipe_fds[0]), "2025-01-02 03:04:05 phone Eve\\u{a}x connected\n");
    ::close(pipe_fds[0]);
}

TEST(LogLine, ConcurrentWritersNeverInterleave) {
    char path[] = "/tmp/lumenvale-log-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const int append = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(append, 0);

    constexpr int threads = 8, lines_each = 200;
    // Lines long enough that a line written in pieces would be cut by another thread's.
    const std::string payload(3000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < lines_each; ++i) {
                write_log_line(append, second_of_january_2025, std::to_string(t) + payload);
            }
        });
    }
    for (auto& w : writers) w.join();
    ::close(append);

    ::lseek(fd, 0, SEEK_SET);
    const std::string text = read_all(fd);
    ::close(fd);
    std::size_t lines = 0, start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        ASSERT_EQ(line.size(), 20 + 1 + payload.size()) << "line " << lines;
        EXPECT_EQ(line.substr(0, 20), "2025-01-02 00:00:00 ");
        EXPECT_EQ(line.substr(21), payload);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, std::size_t(threads * lines_each));
}

}  // namespace
}  // namespace lumenvale::base
