#include "lumenvale-base/src/log_line.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "lumenvale-base/src/utf8.h"

namespace lumenvale::base {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, char32_t code_point) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (code_point >> shift) & 15;
        if (digit == 0 && !started && shift != 0) continue;
        started = true;
        out += hex_digits[digit];
    }
    out += '}';
}

void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 15];
}

bool must_escape(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) ||
           code_point == 0x2028 || code_point == 0x2029;
}

// The stdio lock of stderr is the process's standard-error lock: holding it keeps our line
// apart from anything else written through stderr.
void write_all(int fd, std::string_view line) {
    while (!line.empty()) {
        const ssize_t written = ::write(fd, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // dropped: logging never fails
        }
        line.remove_prefix(std::size_t(written));
    }
}

std::mutex& descriptor_log_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string escape_outside_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto [code_point, length] = utf8::decode(text, 0);
        if (length == 0) {
            append_byte_escape(out, static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        if (code_point == '\\') {
            out += "\\\\";
        } else if (must_escape(code_point)) {
            append_code_point_escape(out, code_point);
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string format_log_line(UtcTime time, std::string_view message) {
    using namespace std::chrono;
    auto seconds = floor<std::chrono::seconds>(time);
    if (seconds.time_since_epoch().count() < 0) seconds = sys_seconds{};
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock_time{seconds - day};

    char stamp[48];
    const int length = std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02lld:%02lld:%02lld ",
                                     int(date.year()), unsigned(date.month()), unsigned(date.day()),
                                     static_cast<long long>(clock_time.hours().count()),
                                     static_cast<long long>(clock_time.minutes().count()),
                                     static_cast<long long>(clock_time.seconds().count()));
    std::string line;
    line.reserve(std::size_t(length) + message.size() + 1);
    line.append(stamp, std::size_t(length));
    line.append(message);
    line += '\n';
    return line;
}

void log_line(std::string_view message) {
    log_line(system_clock(), message);
}

void log_line(const Clock& clock, std::string_view message) {
    const std::string line = format_log_line(clock.utc_now(), message);
    flockfile(stderr);
    std::fflush(stderr);  // whatever stdio still holds goes first
    write_all(STDERR_FILENO, line);
    funlockfile(stderr);
}

void write_log_line(int fd, UtcTime time, std::string_view message) {
    const std::string line = format_log_line(time, message);
    std::lock_guard lock(descriptor_log_lock());
    write_all(fd, line);
}

}  // namespace lumenvale::base
