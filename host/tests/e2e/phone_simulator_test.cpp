// The main job end to end: the real helper on a private X display and a private sound server,
// its listening socket handed over as the service hands it, and the phone simulator as the
// phone. The phone connects and waits, an administrator pairs it with `lumenvale-host pair`, the
// phone confirms, is greeted, decodes the screen's video and the PC's sound, moves the pointer,
// clicks and types into an X window, sets the clipboard, pings and says goodbye.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host/src/common/text.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/video_decoding.h"
#include "host/tests/support/x_recorder.h"
#include "platform/src/socket_handover.h"
#include "platform/tests/support/pulse_server.h"
#include "platform/tests/support/xvfb.h"

extern "C" char** environ;

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::LumaPicture;

constexpr int screen_width = 640;
constexpr int screen_height = 480;

// A full-screen window with colour bars, a checkerboard and a grey ramp: something the video
// must show faithfully.
class PatternWindow {
  public:
    PatternWindow() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, screen_width,
                                screen_height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect, &attributes);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XMapRaised(display_, window_);
        const unsigned long bars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                      0xFF00FF, 0xFF0000, 0x0000FF, 0x202020};
        for (int i = 0; i < 8; ++i) {
            fill(bars[i], i * screen_width / 8, 0, screen_width / 8 + 1, screen_height / 2);
        }
        for (int y = screen_height / 2; y < screen_height * 3 / 4; y += 24) {
            for (int x = 0; x < screen_width; x += 24) {
                fill(((x + y) / 24) % 2 ? 0xE0E0E0 : 0x303030, x, y, 24, 24);
            }
        }
        for (int i = 0; i < 32; ++i) {
            const unsigned long v = i * 8;
            fill(v << 16 | v << 8 | v, i * screen_width / 32, screen_height * 3 / 4,
                 screen_width / 32 + 1, screen_height / 4);
        }
        XSync(display_, False);
    }
    ~PatternWindow() {
        if (!display_) return;
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ready() const { return display_ != nullptr; }

  private:
    void fill(unsigned long colour, int x, int y, int w, int h) {
        XSetForeground(display_, gc_, colour);
        XFillRectangle(display_, window_, gc_, x, y, w, h);
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
};

// A child process whose standard output is read line by line and whose standard input the test
// writes; killed when dropped.
class LineProcess {
  public:
    LineProcess(std::vector<std::string> argv, const std::vector<std::string>& extra_environment) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~LineProcess() {
        ::close(input_);
        ::close(output_);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The next line it writes; empty when it ends or `limit` passes.
    std::string next_line(std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                seen_ += line + "\n";
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char chunk[4096];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    void write_line(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(input_, text.data(), text.size());
    }
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    // Everything it wrote so far, for failure messages.
    const std::string& seen() const { return seen_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::string seen_;
    bool exited_ = false;
};

LumaPicture read_pgm(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, top = 0;
    in >> magic >> width >> height >> top;
    in.get();
    LumaPicture picture{width, height, base::Bytes(static_cast<std::size_t>(width) * height)};
    in.read(reinterpret_cast<char*>(picture.luma.data()),
            static_cast<std::streamsize>(picture.luma.size()));
    if (magic != "P5" || !in) return {};
    return picture;
}

// True when `lines` appear in `log` in this order, each as a whole line after its time stamp.
bool has_lines_in_order(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        const std::regex pattern("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d " + line + "\n");
        std::smatch found;
        const std::string rest = log.substr(at);
        if (!std::regex_search(rest, found, pattern)) return false;
        at += static_cast<std::size_t>(found.position(0) + found.length(0)) - 1;
    }
    return true;
}

std::string escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The simulator checks its whole command line before it connects: a bad port, a bad value or an
// unknown action is named, and the PC never sees a connection.
TEST(PhoneSimulator, BadArgumentsAreNamedBeforeAnythingReachesThePc) {
    const auto [listener, port] = testing::listen_on_loopback();
    ASSERT_GE(listener, 0);
    const std::string p = std::to_string(port);
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"--port", "abc"}, R"(--port takes a port number from 1 to 65535, not "abc")"},
        {{"--port", "70000"}, R"(--port takes a port number from 1 to 65535, not "70000")"},
        {{"--port", "0"}, R"(--port takes a port number from 1 to 65535, not "0")"},
        {{"--port", p + "x"}, "--port takes a port number from 1 to 65535, not \"" + p + "x\""},
        {{"--port", "-1"}, R"(--port takes a port number from 1 to 65535, not "-1")"},
        {{"--port"}, "--port needs a value"},
        {{"--name", "phone"},
         "usage: lumenvale-phone-sim [--host A] --port P [--name N] [--key F] [--files DIR] "
         "ACTIONS"},
        {{"--port", p, "--ping", "7", "--fly"}, R"(unknown action "--fly")"},
        {{"--port", p, "--audio", "-1"},
         R"(--audio takes a whole number from 1 to 2147483647, not "-1")"},
        {{"--port", p, "--audio", "0"},
         R"(--audio takes a whole number from 1 to 2147483647, not "0")"},
        {{"--port", p, "--ping", "18446744073709551616"},
         R"(--ping takes a whole number from 0, not "18446744073709551616")"},
        {{"--port", p, "--watch", "nan"},
         R"(--watch takes a number of seconds above 0, not "nan")"},
        {{"--port", p, "--move", "0.5"},
         R"(--move takes X,Y, two numbers such as 0.5,0.5, not "0.5")"},
        {{"--port", p, "--console-open", "id"}, "--console-open needs 2 values"},
        {{"--port", p, "--console-open", "id", "80by24"},
         R"(--console-open takes COLSxROWS, such as 80x24, not "80by24")"},
        {{"--port", p, "--type"}, "--type needs 1 value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto run = testing::run_program(LV_PHONE_SIMULATOR, c.args);
        EXPECT_EQ(run.out, "failed: " + c.said + "\n");
        EXPECT_EQ(run.code, 1) << run.err;
    }
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the PC";
    ::close(listener);
}

TEST(PhoneSimulator, PairsWatchesListensAndTypesAgainstTheRealHelper) {
    platform::testing::Xvfb x(screen_width, screen_height);
    ASSERT_TRUE(x.ready()) << x.failure();
    platform::testing::PulseServer pulse;
    ASSERT_TRUE(pulse.ready());
    testing::RootSandbox sandbox;
    const auto installed = sandbox.roots.installed_host_program();
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(testing::built_host_program(), installed);
    const std::vector<std::string> environment = {sandbox.environment(), "COMPUTERNAME=DESK",
                                                  "PULSE_SERVER=" + pulse.server()};
    PatternWindow pattern;
    ASSERT_TRUE(pattern.ready());

    // The service's listening socket, handed to the helper through its standard input.
    const auto [listener, port] = testing::listen_on_loopback();
    ASSERT_GE(listener, 0);
    const auto log_file = sandbox.path() / "helper.err";
    testing::HelperProcess helper(installed, {}, environment, log_file, {listener});
    const auto info = platform::duplicate_socket(listener, helper.pid(), 3);
    ASSERT_TRUE(info);
    helper.write_input("listen " + lower_hex(*info) + "\nstart\n");
    ::close(listener);

    LineProcess phone(
        {LV_PHONE_SIMULATOR, "--port", std::to_string(port), "--name", "Test phone", "--save-frame",
         (sandbox.path() / "frame.pgm").string(), "--wait-input", "--move", "0.5,0.5", "--click",
         "--type", "hello", "--clipboard", "copied text", "--audio", "20", "--ping", "7"},
        {});
    const std::string code_line = phone.next_line();
    ASSERT_TRUE(code_line.starts_with("code ")) << code_line << testing::read_file(log_file);
    const auto paired = testing::run_program(testing::built_host_program(),
                                             {"pair", code_line.substr(5)}, environment);
    EXPECT_EQ(paired.code, 0) << paired.err;
    EXPECT_EQ(phone.next_line(), "welcome DESK displays 1") << testing::read_file(log_file);

    // The picture the phone decoded is the screen's.
    const std::string frame_line = phone.next_line();
    ASSERT_TRUE(frame_line.starts_with("frame ")) << phone.seen() << testing::read_file(log_file);
    const LumaPicture decoded = read_pgm(sandbox.path() / "frame.pgm");
    ASSERT_EQ(decoded.width, screen_width);
    ASSERT_EQ(decoded.height, screen_height);
    const double psnr =
        testing::luma_psnr(decoded, testing::grab_screen_luma(0, 0, screen_width, screen_height));
    ::testing::Test::RecordProperty("luma_psnr_db", std::to_string(psnr));
    EXPECT_GE(psnr, 30.0);

    // An X window that takes the input; the phone goes on once it is up.
    testing::XRecorder recorder(LV_X_RECORDER);
    ASSERT_TRUE(recorder.wait_for_line("ready", 20s));
    phone.write_line("go");
    EXPECT_EQ(phone.next_line(), "continuing");
    EXPECT_EQ(phone.next_line(), "moved");
    EXPECT_EQ(phone.next_line(), "clicked");
    EXPECT_EQ(phone.next_line(), "typed");
    EXPECT_EQ(phone.next_line(), "pasted");
    EXPECT_TRUE(recorder.wait_until(
        [](const std::vector<std::string>& lines) {
            bool moved = false, pressed = false, released = false, typed = false;
            for (const auto& line : lines) {
                int x = 0, y = 0;
                if (std::sscanf(line.c_str(), "motion %d %d", &x, &y) == 2 &&
                    std::abs(x - screen_width / 2) <= 1 && std::abs(y - screen_height / 2) <= 1) {
                    moved = true;
                }
                pressed = pressed || line.starts_with("button press 1 ");
                released = released || line.starts_with("button release 1 ");
                typed = typed || line == "text hello";
            }
            return moved && pressed && released && typed;
        },
        20s))
        << [&] {
               std::string all;
               for (const auto& line : recorder.lines()) all += line + "\n";
               return all;
           }();
    // The clipboard message follows the typed text; the helper may still be handling it.
    std::string clipboard;
    const auto pasted_by = std::chrono::steady_clock::now() + 10s;
    do {
        clipboard.clear();
        if (x.run("xclip -o -selection clipboard -t UTF8_STRING", &clipboard) == 0 &&
            clipboard == "copied text") {
            break;
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < pasted_by);
    EXPECT_EQ(clipboard, "copied text");

    EXPECT_EQ(phone.next_line(), "audio 20 frames 20480 samples 48000 Hz 2 channels")
        << testing::read_file(log_file);
    EXPECT_EQ(phone.next_line(), "pong 7");
    EXPECT_EQ(phone.next_line(), "bye");
    EXPECT_EQ(phone.wait(10s), 0);

    const std::string log = testing::read_file(log_file);
    const std::string id = R"([0-9a-f]{16})";
    EXPECT_TRUE(has_lines_in_order(
        log, {R"(DESK \()" + id + R"(\) listening on port )" + std::to_string(port),
              R"(Test phone \()" + id + R"(\) connected from 127\.0\.0\.1:\d+, trusted: false)",
              "pairing request from Test phone",
              escaped("Test phone is waiting to pair: run lumenvale-host pair <the code the phone "
                      "shows>"),
              "paired with Test phone", "Test phone disconnected"}))
        << log;
    EXPECT_EQ(helper.stop(), 0);
}

}  // namespace
}  // namespace lumenvale::host
