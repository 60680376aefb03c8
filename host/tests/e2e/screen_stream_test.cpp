// Screen streams of a real X display (Xvfb) encoded by the real encoders: the frames, rebuilt
// into Annex B and decoded by libavcodec, show what is on the screen; forced keyframes carry
// every parameter set; a second subscriber starts on a keyframe; a monitor added with xrandr is
// a display of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
// clang-format off
#include "host/src/screen/screen_streams.h"
#include "host/tests/support/video_decoding.h"
#include "platform/tests/support/xvfb.h"
#include <X11/Xlib.h>
// clang-format on

#include <chrono>
#include <thread>

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using platform::testing::Xvfb;
using testing::LumaPicture;
using testing::parse_video_frame;
using testing::ParsedFrame;
using testing::VideoDecoder;

// A full-screen window showing colour bars, a checkerboard and a grey ramp, with a white square
// that can be moved about.
class PatternWindow {
  public:
    PatternWindow(int width, int height) : width_(width), height_(height) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        // A test may end the server first; the window is then simply gone.
        XSetIOErrorExitHandler(
            display_, [](Display*, void*) {}, nullptr);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect,
                                &attributes);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XMapRaised(display_, window_);
        draw(-1000, -1000);
    }
    ~PatternWindow() {
        if (!display_) return;
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    void draw(int square_x, int square_y) {
        const unsigned long bars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                      0xFF00FF, 0xFF0000, 0x0000FF, 0x202020};
        for (int i = 0; i < 8; ++i) fill(bars[i], i * width_ / 8, 0, width_ / 8 + 1, height_ / 2);
        const int cell = 24;
        for (int y = height_ / 2; y < height_ * 3 / 4; y += cell)
            for (int x = 0; x < width_; x += cell)
                fill(((x + y) / cell) % 2 ? 0xE0E0E0 : 0x303030, x, y, cell, cell);
        for (int i = 0; i < 64; ++i) {
            unsigned long v = i * 4;
            fill(v << 16 | v << 8 | v, i * width_ / 64, height_ * 3 / 4, width_ / 64 + 1,
                 height_ / 4);
        }
        fill(0xFFFFFF, square_x, square_y, 96, 96);
        XSync(display_, False);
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
    int width_, height_;
};

struct Subscription {
    VideoFrameReceiver receiver;
    ScreenStream stream;
    std::vector<ParsedFrame> frames;

    // Takes frames until `done` says enough or the time is up.
    template <class Done>
    bool collect(Done done, std::chrono::seconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto bytes = receiver.receive_for(100ms)) {
                auto parsed = parse_video_frame(*bytes);
                if (!parsed) return false;
                frames.push_back(std::move(*parsed));
                if (done(frames.back())) return true;
            }
        }
        return false;
    }
};

class ScreenStreams : public ::testing::Test {
  public:
    std::shared_ptr<ScreenSource> make_source(const char* preference) {
        ::setenv("LUMENVALE_ENCODER", preference, 1);
        // The capture threads outlive the test; the lines they log outlive it with them.
        return enable_per_monitor_dpi([log = log_](std::string_view line) {
            std::lock_guard lock(log->mutex);
            log->lines.emplace_back(line);
        });
    }

    std::optional<Subscription> subscribe(ScreenSource& source, std::uint32_t display) {
        auto [sender, receiver] = make_bounded_channel<base::Bytes>(256);
        auto stream = source.start_screen_stream(display, std::move(sender));
        if (!stream) return std::nullopt;
        return Subscription{std::move(receiver), std::move(*stream), {}};
    }

    bool logged(const std::string& line) {
        std::lock_guard lock(log_->mutex);
        return std::find(log_->lines.begin(), log_->lines.end(), line) != log_->lines.end();
    }

    void TearDown() override { ::unsetenv("LUMENVALE_ENCODER"); }

    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// Decodes the frames in order; the last picture.
std::optional<LumaPicture> decode_all(const std::vector<ParsedFrame>& frames, bool h264,
                                      int* errors) {
    VideoDecoder decoder(h264);
    std::optional<LumaPicture> last;
    for (const auto& frame : frames) {
        for (auto& picture : decoder.decode(frame.annexb)) last = std::move(picture);
    }
    *errors = decoder.errors;
    return last;
}

void check_stream(ScreenStreams& test, ScreenSource& source, int width, int height, bool h264,
                  const std::string& encoding_line) {
    PatternWindow pattern(width, height);
    ASSERT_TRUE(pattern.ready());
    auto first = test.subscribe(source, 1);
    ASSERT_TRUE(first);

    // The square moves while frames come; the first frame is a keyframe.
    for (int step = 0; step < 12; ++step) {
        pattern.draw(100 + step * 60, 200 + step * 20);
        std::this_thread::sleep_for(60ms);
    }
    ASSERT_TRUE(first->collect([](const ParsedFrame&) { return true; }));
    EXPECT_TRUE(first->frames.front().keyframe);

    // Still now: a requested keyframe carries every parameter set.
    pattern.draw(500, 300);
    std::this_thread::sleep_for(300ms);
    first->stream.request_keyframe();
    const std::size_t before = first->frames.size();
    ASSERT_TRUE(first->collect([](const ParsedFrame& f) { return f.keyframe; }));
    const auto& key = first->frames.back();
    EXPECT_GT(first->frames.size(), before);
    EXPECT_EQ(key.parameter_sets.size(), h264 ? 2u : 3u);
    EXPECT_EQ(key.is_h264, h264);
    EXPECT_EQ(key.width, width);
    EXPECT_EQ(key.height, height);

    // A second subscriber starts on a keyframe.
    auto second = test.subscribe(source, 1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->collect([](const ParsedFrame&) { return true; }));
    EXPECT_TRUE(second->frames.front().keyframe);

    // Everything decodes, and the last picture is the screen.
    int errors = 0;
    auto decoded = decode_all(first->frames, h264, &errors);
    EXPECT_EQ(errors, 0);
    ASSERT_TRUE(decoded);
    auto screen = testing::grab_screen_luma(0, 0, width, height);
    const double psnr = testing::luma_psnr(*decoded, screen);
    EXPECT_GE(psnr, 30.0) << "luma PSNR " << psnr << " dB";
    ::testing::Test::RecordProperty("luma_psnr_db", std::to_string(psnr));

    // The second subscriber's stream decodes from its first frame on, alone.
    auto from_second = decode_all(second->frames, h264, &errors);
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(from_second);
    EXPECT_TRUE(test.logged(encoding_line));
}

TEST_F(ScreenStreams, H264FramesOfA1080pScreenDecodeToWhatIsOnIt) {
    Xvfb x(1920, 1080);
    ASSERT_TRUE(x.ready()) << x.failure();
    auto source = make_source("software h264");
    check_stream(*this, *source, 1920, 1080, true,
                 "encoding display 1 at 1920x1080 with H.264 (libx264)");
    // The capture thread ends with its last subscriber: the test ends after it, so that the
    // process does not exit under the encoder's threads.
    EXPECT_TRUE(source->wait_until_idle(60s));
    source.reset();
}

TEST_F(ScreenStreams, HevcFramesDecodeToWhatIsOnTheScreen) {
    Xvfb x(1280, 720);
    ASSERT_TRUE(x.ready()) << x.failure();
    auto source = make_source("software hevc");
    check_stream(*this, *source, 1280, 720, false,
                 "encoding display 1 at 1280x720 with HEVC (libx265)");
    EXPECT_TRUE(source->wait_until_idle(60s));
}

TEST_F(ScreenStreams, AMonitorAddedWithXrandrIsDisplayTwoWithItsOwnGeometry) {
    Xvfb x(3360, 1080);
    ASSERT_TRUE(x.ready()) << x.failure();
    auto source = make_source("software h264");
    ASSERT_EQ(source->list_displays().size(), 1u);
    ASSERT_EQ(x.run("xrandr --setmonitor second 1440/254x900/159+1920+0 none"), 0);
    ASSERT_EQ(x.run("xrandr --setmonitor first 1920/508x1080/286+0+0 screen"), 0);
    auto displays = source->list_displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0], (DisplayInfo{1, "Display 1", 1920, 1080, false}));
    EXPECT_EQ(displays[1], (DisplayInfo{2, "Display 2", 1440, 900, false}));
    EXPECT_EQ(source->get_display_geometry(2), (DisplayGeometry{1.5, 1920, 0, 1440, 900}));
    EXPECT_EQ(source->get_display_geometry(1), (DisplayGeometry{1.0, 0, 0, 1920, 1080}));

    PatternWindow pattern(3360, 1080);
    auto second = subscribe(*source, 2);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->collect([](const ParsedFrame&) { return true; }));
    const auto& frame = second->frames.front();
    EXPECT_TRUE(frame.keyframe);
    EXPECT_EQ(frame.width, 1440);
    EXPECT_EQ(frame.height, 900);
    int errors = 0;
    auto decoded = decode_all(second->frames, true, &errors);
    ASSERT_TRUE(decoded);
    auto screen = testing::grab_screen_luma(1920, 0, 1440, 900);
    EXPECT_GE(testing::luma_psnr(*decoded, screen), 30.0);
    EXPECT_TRUE(logged("encoding display 2 at 1440x900 with H.264 (libx264)"));

    EXPECT_FALSE(subscribe(*source, 3));
}

TEST_F(ScreenStreams, ADisplayThatGoesAwayIsReportedAndTheCaptureEndsWithItsSubscriber) {
    auto x = std::make_unique<Xvfb>(640, 480);
    ASSERT_TRUE(x->ready()) << x->failure();
    auto source = make_source("software h264");
    PatternWindow pattern(640, 480);
    auto subscription = subscribe(*source, 1);
    ASSERT_TRUE(subscription);
    ASSERT_TRUE(subscription->collect([](const ParsedFrame&) { return true; }));
    x->stop();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!logged("capture of display 1 stopped (the X display closed the connection "
                   "(0x8000FFFF)); starting it again") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(
        logged("capture of display 1 stopped (the X display closed the connection (0x8000FFFF)); "
               "starting it again"));
    subscription.reset();
    EXPECT_TRUE(source->wait_until_idle(20s));
}

}  // namespace
}  // namespace lumenvale::host
