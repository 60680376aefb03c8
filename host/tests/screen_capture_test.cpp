// The capture loop and screen streams over a scripted display (frames, timeouts, errors,
// rotation, HDR images, pointer shapes) and scripted encoders, on a test clock that moves only
// with the loop's waits.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "host/src/screen/desktop_input.h"
#include "host/src/screen/frame.h"
#include "host/src/screen/screen_streams.h"
#include "host/tests/support/scripted_displays.h"
#include "host/tests/support/scripted_encoders.h"

namespace lumenvale::host {
namespace {

using platform::MediaError;
using testing::DuplicationStep;
using testing::ScriptedCatalog;
using testing::ScriptedDisplays;
namespace media_code = platform::media_code;

constexpr std::uint32_t software = 0x41;

struct Received {
    bool keyframe;
    std::uint16_t width, height;
};

Received parse(const base::Bytes& bytes) {
    return {(bytes.at(0) & 1) != 0, static_cast<std::uint16_t>(bytes.at(9) << 8 | bytes.at(10)),
            static_cast<std::uint16_t>(bytes.at(11) << 8 | bytes.at(12))};
}

base::Bytes solid(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    return base::Bytes(std::size_t{width} * height * 4, value);
}

DuplicationStep image_step(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    DuplicationStep step;
    step.image = solid(width, height, value);
    step.width = width;
    step.height = height;
    // Past the 33.3 ms between encoded frames.
    step.wait = std::chrono::milliseconds(34);
    return step;
}

class Capture : public ::testing::Test {
  protected:
    Capture() {
        displays->outputs = {ScriptedDisplays::output(u"\\\\.\\DISPLAY1", {0, 0, 64, 48})};
        displays->screen.clock = &clock;
        encoder = catalog->offer(software, platform::VideoSubtype::h264, u"Scripted H264");
        encoder->auto_output = true;
        ScreenEnvironment environment;
        environment.displays = displays;
        environment.encoders.catalog = catalog;
        environment.encoders.clock = &clock;
        environment.encoders.sleep = [this](std::chrono::milliseconds pause) {
            clock.advance(pause);
            std::lock_guard lock(mutex);
            sleeps.push_back(pause);
        };
        environment.encoders.preference = "software h264";
        environment.start_media = [this] { return media_starts; };
        environment.input_desktop = [this] {
            std::lock_guard lock(mutex);
            return input_desktop;
        };
        source = make_source(environment);
    }

    std::unique_ptr<ScreenSource> make_source(ScreenEnvironment environment) {
        this->environment = environment;
        return std::make_unique<ScreenSource>(
            [this](std::string_view line) {
                std::lock_guard lock(mutex);
                lines.emplace_back(line);
            },
            std::move(environment));
    }

    ~Capture() override {
        streams.clear();
        displays->screen.set_free_run();
        EXPECT_TRUE(source->wait_until_idle(std::chrono::seconds(20)));
    }

    // A new subscriber of display 1 with a channel of `capacity` frames.
    VideoFrameReceiver subscribe(std::size_t capacity = 16) {
        auto [sender, receiver] = make_bounded_channel<base::Bytes>(capacity);
        auto stream = source->start_screen_stream(1, std::move(sender));
        EXPECT_TRUE(stream.has_value());
        if (stream) streams.push_back(std::move(*stream));
        return std::move(receiver);
    }

    std::vector<Received> drain(VideoFrameReceiver& receiver) {
        std::vector<Received> out;
        while (auto bytes = receiver.try_receive()) out.push_back(parse(*bytes));
        return out;
    }

    std::vector<std::string> log() {
        std::lock_guard lock(mutex);
        return lines;
    }

    // Timeouts until the clock has moved on by at least `span`.
    void idle_for(std::chrono::milliseconds span) {
        for (auto waited = std::chrono::milliseconds(0); waited < span;
             waited += std::chrono::milliseconds(33))
            ASSERT_TRUE(displays->screen.step(DuplicationStep{}));
    }

    base::ManualClock clock;
    std::shared_ptr<ScriptedDisplays> displays = std::make_shared<ScriptedDisplays>();
    std::shared_ptr<ScriptedCatalog> catalog = std::make_shared<ScriptedCatalog>();
    std::shared_ptr<testing::TransformScript> encoder;
    bool media_starts = true;
    std::optional<std::string> input_desktop = "Default";
    ScreenEnvironment environment;
    std::unique_ptr<ScreenSource> source;
    std::vector<ScreenStream> streams;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> sleeps;
    // When the encoder took each input, and how much of the clock each encode takes; kept here
    // so that they outlive every capture thread.
    std::vector<base::MonotonicTime> encoded_at;
    std::chrono::milliseconds encode_cost{0};
};

TEST_F(Capture, AStillScreenMakesNoFramesAndAJoiningSubscriberGetsAKeyframeWithinHalfASecond) {
    auto first = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 0x40)));
    auto frames = drain(first);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_EQ(frames[0].width, 64);
    EXPECT_EQ(frames[0].height, 48);
    EXPECT_EQ(log(),
              (std::vector<std::string>{"encoding display 1 at 64x48 with H.264 (Scripted H264)"}));

    idle_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(drain(first).empty());

    auto second = subscribe();
    // The first forced keyframe was 233 ms ago: the next comes when 500 ms have passed.
    idle_for(std::chrono::milliseconds(240));
    EXPECT_TRUE(drain(second).empty());
    idle_for(std::chrono::milliseconds(66));
    auto late = drain(second);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_TRUE(late[0].keyframe);
    // The first subscriber takes every frame, that keyframe too.
    EXPECT_EQ(drain(first).size(), 1u);
    idle_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(drain(first).empty());
    EXPECT_TRUE(drain(second).empty());
}

TEST_F(Capture, ChangesAreEncodedAtMostThirtyTimesASecond) {
    auto receiver = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    // Two changes 10 ms apart: the second waits for its 33.3 ms.
    auto quick = image_step(64, 48, 2);
    quick.wait = std::chrono::milliseconds(10);
    ASSERT_TRUE(displays->screen.step(quick));
    EXPECT_EQ(drain(receiver).size(), 1u);
    DuplicationStep pause;
    pause.wait = std::chrono::milliseconds(30);
    ASSERT_TRUE(displays->screen.step(pause));
    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].keyframe);
}

TEST_F(Capture, AChangeWaitingForItsMarkIsEncodedAtTheMarkWithoutAnotherChange) {
    encoder->on_input = [this] { encoded_at.push_back(clock.now()); };
    auto receiver = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    ASSERT_EQ(drain(receiver).size(), 1u);
    const auto first = clock.now();

    // A change 10 ms after the frame waits for the next mark, 33.3 ms after the frame: the loop
    // sleeps until then (rounded up to the millisecond) rather than waiting up to a whole frame
    // wait for the screen to change again, and then takes what the screen holds at once.
    auto quick = image_step(64, 48, 2);
    quick.wait = std::chrono::milliseconds(10);
    ASSERT_TRUE(displays->screen.step(quick));
    EXPECT_TRUE(drain(receiver).empty());
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(sleeps.empty());
        EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(24));
    }
    EXPECT_EQ(clock.now() - first, std::chrono::milliseconds(34));
    EXPECT_EQ(displays->screen.timeouts.back(), std::chrono::milliseconds(0));

    // Nothing else changes: the waiting change is encoded there, at the mark.
    DuplicationStep still;
    still.wait = std::chrono::milliseconds(200);
    ASSERT_TRUE(displays->screen.step(still));
    ASSERT_EQ(drain(receiver).size(), 1u);
    ASSERT_EQ(encoded_at.size(), 2u);
    EXPECT_EQ(encoded_at[1] - first, std::chrono::milliseconds(34));
    // Its sample time is the mark itself (in whole microseconds, as units of 100 ns).
    ASSERT_EQ(encoder->input_times.size(), 2u);
    EXPECT_EQ(encoder->input_times[1] - encoder->input_times[0], 333'330);
}

TEST_F(Capture, FramesKeepToTheScheduleWhateverTheEncoderTakes) {
    // A screen that changes 60 times a second for one second after the first frame, with an
    // encoder that takes `cost` of the clock per frame. Up to a frame's interval the frames come
    // at every mark of the schedule, the marks never drifting from it; a slower encoder sets the
    // pace itself, never with two frames within one interval.
    struct Case {
        std::chrono::milliseconds cost;
        std::size_t frames_in_the_second;
        bool on_schedule;
    };
    const Case cases[] = {
        {std::chrono::milliseconds(0), 30, true},
        {std::chrono::milliseconds(20), 30, true},
        {std::chrono::milliseconds(30), 30, true},
        {std::chrono::milliseconds(50), 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cost.count());
        encoded_at.clear();
        encoder->input_times.clear();
        encode_cost = c.cost;
        encoder->on_input = [this] {
            encoded_at.push_back(clock.now());
            clock.advance(encode_cost);
        };
        auto receiver = subscribe(64);
        ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
        ASSERT_EQ(encoded_at.size(), 1u);
        const auto first = encoded_at[0];
        for (int k = 1; k <= 60; ++k) {
            auto change = image_step(64, 48, static_cast<std::uint8_t>(k + 1));
            change.at = first + std::chrono::milliseconds(k * 1000 / 60);
            displays->screen.push(change);
        }
        DuplicationStep still;
        still.wait = std::chrono::milliseconds(300);
        ASSERT_TRUE(displays->screen.step(still));

        const auto& times = encoder->input_times;
        ASSERT_EQ(times.size(), encoded_at.size());
        EXPECT_EQ(drain(receiver).size(), times.size());
        const auto in_the_second = std::count_if(encoded_at.begin(), encoded_at.end(), [&](auto t) {
            return t > first && t <= first + std::chrono::seconds(1);
        });
        EXPECT_EQ(static_cast<std::size_t>(in_the_second), c.frames_in_the_second);
        for (std::size_t k = 1; k < times.size(); ++k) {
            // Never two frames within one interval, in sample time or on the clock.
            EXPECT_GE(times[k] - times[k - 1], 333'330) << k;
            EXPECT_GE(encoded_at[k] - encoded_at[k - 1], std::chrono::milliseconds(33)) << k;
            if (c.on_schedule && k <= c.frames_in_the_second) {
                // Frame k sits on the k-th mark after the first frame (sample times in whole
                // microseconds), and is encoded within the millisecond after it.
                const std::int64_t mark_us = static_cast<std::int64_t>(k) * 33'333'333 / 1000;
                EXPECT_EQ(times[k] - times[0], mark_us * 10) << k;
                EXPECT_EQ(encoded_at[k] - first, std::chrono::ceil<std::chrono::milliseconds>(
                                                     std::chrono::nanoseconds(k * 33'333'333)))
                    << k;
            }
        }
        streams.clear();
        displays->screen.set_free_run();
        ASSERT_TRUE(source->wait_until_idle(std::chrono::seconds(20)));
        displays->screen.set_free_run(false);
    }
}

TEST_F(Capture, TheNextFrameIsTakenWhileOneEncodesButNoFurtherFrame) {
    // The encoder on a thread of its own, holding the first frame until the test lets it go.
    // Meanwhile the loop takes and converts the second frame, then waits for the encoder: the
    // third is taken only once the first is done, and every frame reaches the subscriber in
    // order, one interval apart in sample time.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int entered = 0, finished = 0;
        std::vector<int> finished_at_take;  // finished encodes as the loop took each step
    };
    auto gate = std::make_shared<Gate>();
    auto beside = environment;
    beside.encode_beside_capture = true;
    source = make_source(beside);
    encoder->on_input = [gate] {
        std::unique_lock lock(gate->mutex);
        ++gate->entered;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        ++gate->finished;
    };
    displays->screen.on_take = [gate] {
        std::lock_guard lock(gate->mutex);
        gate->finished_at_take.push_back(gate->finished);
        gate->changed.notify_all();
    };
    auto receiver = subscribe();
    for (int k = 1; k <= 4; ++k)
        displays->screen.push(image_step(64, 48, static_cast<std::uint8_t>(k * 50)));
    bool second_taken = false;
    {
        std::unique_lock lock(gate->mutex);
        second_taken = gate->changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return gate->entered == 1 && gate->finished_at_take.size() >= 2;
        });
    }
    // Room for a loop that did not wait for the encoder to take the third frame as well; a
    // correct one is waiting for the encoder by now and stays there.
    if (second_taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    }
    ASSERT_TRUE(second_taken) << "the second frame was not taken while the first one encoded";
    std::vector<Received> frames;
    while (frames.size() < 4) {
        auto bytes = receiver.receive_for(std::chrono::seconds(20));
        ASSERT_TRUE(bytes.has_value());
        frames.push_back(parse(*bytes));
    }
    EXPECT_TRUE(frames[0].keyframe);
    std::lock_guard lock(gate->mutex);
    ASSERT_EQ(gate->finished_at_take.size(), 4u);
    // The second frame was taken while the first one encoded.
    EXPECT_EQ(gate->finished_at_take[1], 0);
    // Frame k + 1 only once frame k - 1 is done.
    for (std::size_t k = 2; k < 4; ++k)
        EXPECT_GE(gate->finished_at_take[k], static_cast<int>(k) - 1) << k;
    ASSERT_EQ(encoder->input_times.size(), 4u);
    for (std::size_t k = 1; k < 4; ++k)
        EXPECT_GE(encoder->input_times[k] - encoder->input_times[k - 1], 333'330) << k;
    // Each frame encoded is the image taken for it, not the one converted meanwhile.
    const auto& luma = encoder->input_first_bytes;
    ASSERT_EQ(luma.size(), 4u);
    for (std::size_t k = 1; k < 4; ++k) EXPECT_GT(luma[k], luma[k - 1] + 20) << k;
}

TEST_F(Capture, FrameSizeFollowsRotationAndDownscale) {
    struct Case {
        std::uint32_t width, height, rotation;
        const char* line;
    };
    const Case cases[] = {
        {1920, 1080, platform::mode_rotation::rotate90, "encoding display 1 at 1080x1920"},
        {1920, 1080, platform::mode_rotation::rotate180, "encoding display 1 at 1920x1080"},
        {3840, 2160, platform::mode_rotation::identity, "encoding display 1 at 1920x1080"},
        {2560, 1440, platform::mode_rotation::identity, "encoding display 1 at 2560x1440"},
        {2561, 1000, platform::mode_rotation::identity, "encoding display 1 at 1280x500"},
        {1367, 769, platform::mode_rotation::identity, "encoding display 1 at 1366x768"},
    };
    for (const auto& c : cases) {
        displays->screen.description = {c.width, c.height, c.rotation};
        auto receiver = subscribe();
        ASSERT_TRUE(displays->screen.step(image_step(c.width, c.height, 0x80)));
        auto frames = drain(receiver);
        ASSERT_EQ(frames.size(), 1u) << c.line;
        auto lines = log();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with(c.line)) << lines.back();
        streams.clear();
        displays->screen.set_free_run();
        ASSERT_TRUE(source->wait_until_idle(std::chrono::seconds(20)));
        displays->screen.set_free_run(false);
    }
    EXPECT_EQ(downscale_factor(5121), 2u);
    EXPECT_EQ(downscale_factor(5122), 4u);
    EXPECT_EQ(downscale_factor(10243), 4u);
    EXPECT_EQ(downscale_factor(10244), 8u);
}

TEST_F(Capture, ThePointerIsDrawnIntoTheFrameButNeverIntoTheKeptImage) {
    auto receiver = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 0x00)));
    ASSERT_EQ(drain(receiver).size(), 1u);
    const base::Bytes plain = encoder->last_input;

    // A masked-colour shape of 2 × 2 replacing pixels with white, then a monochrome one that
    // inverts, each at (10, 4).
    struct Shape {
        std::uint32_t type, width, height, pitch;
        base::Bytes bytes;
    };
    const Shape shapes[] = {
        {platform::pointer_shape_type::masked_color, 2, 2, 8, base::Bytes(16, 0xFF)},
        {platform::pointer_shape_type::monochrome, 2, 4, 1, {0xC0, 0xC0, 0xC0, 0xC0}},
    };
    for (const auto& shape : shapes) {
        DuplicationStep step;
        step.wait = std::chrono::milliseconds(34);
        step.pointer = platform::PointerPosition{true, 10, 4};
        step.shape = {{shape.type, shape.width, shape.height, shape.pitch, 0, 0}, shape.bytes};
        ASSERT_TRUE(displays->screen.step(step));
        ASSERT_EQ(drain(receiver).size(), 1u);
        const auto& drawn = encoder->last_input;
        ASSERT_EQ(drawn.size(), plain.size());
        for (std::uint32_t y = 0; y < 48; ++y) {
            for (std::uint32_t x = 0; x < 64; ++x) {
                const bool under = x >= 10 && x < 12 && y >= 4 && y < 6;
                ASSERT_EQ(drawn[y * 64 + x], under ? 235 : 16) << x << "," << y;
            }
        }
        idle_for(std::chrono::milliseconds(40));
    }
    // Hidden again: the frame is the plain image.
    DuplicationStep hide;
    hide.wait = std::chrono::milliseconds(34);
    hide.pointer = platform::PointerPosition{false, 10, 4};
    ASSERT_TRUE(displays->screen.step(hide));
    ASSERT_EQ(drain(receiver).size(), 1u);
    EXPECT_EQ(encoder->last_input, plain);
}

TEST_F(Capture, RotatedImagesAreTurnedUprightBeforeConverting) {
    displays->screen.description = {4, 2, platform::mode_rotation::rotate90};
    auto receiver = subscribe();
    // Left column white, the rest black: a quarter turn clockwise puts it on top.
    auto step = image_step(4, 2, 0);
    for (int y = 0; y < 2; ++y)
        for (int k = 0; k < 4; ++k) (*step.image)[y * 16 + k] = 0xFF;
    ASSERT_TRUE(displays->screen.step(step));
    ASSERT_EQ(drain(receiver).size(), 1u);
    // The 2 × 4 frame: top row white, the others black.
    EXPECT_EQ(base::Bytes(encoder->last_input.begin(), encoder->last_input.begin() + 8),
              (base::Bytes{235, 235, 16, 16, 16, 16, 16, 16}));
}

TEST_F(Capture, AnHdrDesktopIsLoggedOnceAndRetriedUntilItIsBgraAgain) {
    auto receiver = subscribe();
    for (int i = 0; i < 3; ++i) {
        auto hdr = image_step(64, 48, 0x10);
        hdr.format = 10;
        ASSERT_TRUE(displays->screen.step(hdr));
    }
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 0x20)));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "capture of display 1 stopped (the desktop isn't 8-bit BGRA (HDR isn't "
                         "supported yet) (0x887A0004)); starting it again",
                         "capturing display 1 again",
                         "encoding display 1 at 64x48 with H.264 (Scripted H264)",
                     }));
    EXPECT_EQ(displays->screen.opens, 4);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(200)), 3);
    EXPECT_EQ(drain(receiver).size(), 1u);
}

TEST_F(Capture, LosingAccessRestartsQuietlyAndBringsAKeyframe) {
    auto receiver = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    idle_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 2)));
    EXPECT_EQ(drain(receiver).size(), 2u);
    DuplicationStep lost;
    lost.error = MediaError::from_code(media_code::access_lost);
    ASSERT_TRUE(displays->screen.step(lost));
    EXPECT_EQ(displays->screen.opens, 2);
    // The still image is re-encoded as a keyframe once the restart's 500 ms spacing allows.
    idle_for(std::chrono::milliseconds(120));
    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_EQ(log().size(), 1u);  // only the encoder's line
}

TEST_F(Capture, AFailingDuplicationIsLoggedOnceUntilItWorksAgain) {
    displays->screen.open_failures = {MediaError::from_code(media_code::access_denied),
                                      MediaError::from_code(media_code::access_denied)};
    auto receiver = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    auto lines = log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "can't capture display 1 (Access is denied. (0x80070005)); the sign-in or UAC "
              "screen may be showing. Trying again");
    EXPECT_EQ(lines[1], "capturing display 1 again");
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(500)), 2);

    // Another failure after the recovery is logged again; one without access denied has no
    // suffix. A display missing from the list counts as not found.
    streams.clear();
    displays->screen.set_free_run();
    ASSERT_TRUE(source->wait_until_idle(std::chrono::seconds(20)));
    {
        displays->screen.set_free_run(false);
        std::lock_guard lock(displays->screen.mutex);
        displays->screen.open_failures = {MediaError{0x887A0001, "Bad call."}};
    }
    auto again = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    EXPECT_EQ(log()[3], "can't capture display 1 (Bad call. (0x887A0001)). Trying again");
}

TEST_F(Capture, WithoutMediaTheCaptureEndsAndTheNextSubscriberStartsAnother) {
    media_starts = false;
    auto receiver = subscribe();
    ASSERT_TRUE(source->wait_until_idle(std::chrono::seconds(20)));
    EXPECT_EQ(log(), (std::vector<std::string>{"Media Foundation didn't start; no video"}));
    EXPECT_EQ(displays->screen.opens, 0);
    media_starts = true;
    auto next = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    EXPECT_EQ(drain(next).size(), 1u);
    EXPECT_TRUE(drain(receiver).empty());
}

TEST_F(Capture, NoWorkingEncoderIsLoggedOnceAndRetriedEveryTwoSeconds) {
    catalog->offers.clear();
    auto receiver = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    idle_for(std::chrono::milliseconds(4100));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "no video encoder works for 64x48 (No suitable transform was found to "
                         "encode the content. (0xC00D5212)); trying again"}));
    // At 0, 2 and 4 seconds, each asking for the software H.264 encoders.
    EXPECT_EQ(catalog->asked.size(), 3u);
    EXPECT_TRUE(drain(receiver).empty());
}

TEST_F(Capture, AnEncoderThatFailsIsBarredAndTheNextOneTakesOver) {
    auto backup = catalog->offer(software, platform::VideoSubtype::h264, u"Backup H264");
    backup->auto_output = true;
    auto receiver = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    encoder->input_failure = MediaError{0x80004005, "Unspecified error"};
    idle_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 2)));
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 3)));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "encoding display 1 at 64x48 with H.264 (Scripted H264)",
                         "Scripted H264 failed (Unspecified error (0x80004005)); trying another "
                         "encoder",
                         "encoding display 1 at 64x48 with H.264 (Backup H264)",
                         "encoding display 1 again",
                     }));
    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[1].keyframe);
}

TEST_F(Capture, ASubscriberWhoseChannelFillsUpWaitsForTheNextKeyframe) {
    auto slow = subscribe(1);
    auto fast = subscribe(16);
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    for (std::uint8_t v = 2; v < 6; ++v) {
        auto step = image_step(64, 48, v);
        step.wait = std::chrono::milliseconds(34);
        ASSERT_TRUE(displays->screen.step(step));
    }
    EXPECT_EQ(drain(fast).size(), 5u);
    // The slow one kept its first frame and missed the rest; its miss asks for a keyframe,
    // which comes once 500 ms have passed since the last forced one.
    auto first = drain(slow);
    ASSERT_EQ(first.size(), 1u);
    idle_for(std::chrono::milliseconds(400));
    auto recovered = drain(slow);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(recovered[0].keyframe);
}

TEST_F(Capture, TwoKeyframeRequestsAreServedHalfASecondApart) {
    auto receiver = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    idle_for(std::chrono::milliseconds(600));
    drain(receiver);
    streams[0].request_keyframe();
    ASSERT_TRUE(displays->screen.step(DuplicationStep{}));
    ASSERT_EQ(drain(receiver).size(), 1u);
    const auto first_forced = clock.now();
    streams[0].request_keyframe();
    idle_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(drain(receiver).empty());
    idle_for(std::chrono::milliseconds(140));
    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_GE(clock.now() - first_forced, std::chrono::milliseconds(500));
}

TEST_F(Capture, UnknownDisplaysAreRefusedAndTheirChannelClosed) {
    for (std::uint32_t n : {0u, 2u}) {
        auto [sender, receiver] = make_bounded_channel<base::Bytes>(4);
        auto stream = source->start_screen_stream(n, std::move(sender));
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), "no screen " + std::to_string(n));
        EXPECT_TRUE(receiver.closed());
    }
    displays->outputs.clear();
    auto [sender, receiver] = make_bounded_channel<base::Bytes>(4);
    EXPECT_EQ(source->start_screen_stream(1, std::move(sender)).error(), "no screen 1");
    EXPECT_TRUE(source->list_displays().empty());
    EXPECT_FALSE(source->get_display_geometry(1));
}

TEST_F(Capture, TheLastStreamLeavingEndsTheThreadAndANewOneStartsAfresh) {
    auto receiver = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    // A keyframe request on a handle whose entry is gone still raises the flag.
    ScreenStream orphan(std::make_shared<ScreenCapture>(), 99);
    orphan.request_keyframe();
    streams.clear();
    displays->screen.set_free_run();
    ASSERT_TRUE(source->wait_until_idle(std::chrono::seconds(20)));
    EXPECT_EQ(displays->screen.opens, 1);
    { displays->screen.set_free_run(false); }
    auto again = subscribe();
    ASSERT_TRUE(displays->screen.step(image_step(64, 48, 1)));
    EXPECT_EQ(displays->screen.opens, 2);
    auto frames = drain(again);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].keyframe);
}

TEST_F(Capture, ThePerUserProcessPausesQuietlyWhileAnotherDesktopTakesInput) {
    {
        std::lock_guard lock(mutex);
        input_desktop = "Winlogon";
    }
    // The flag is for the life of the process: the per-user process is a child.
    pid_t child = ::fork();
    if (child == 0) {
        set_user_desktop_only();
        auto receiver = subscribe();
        auto waited = [&] {
            std::lock_guard lock(mutex);
            return std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(100));
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waited() < 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bool paused = waited() >= 5 && displays->screen.opens == 0 && log().empty();
        {
            std::lock_guard lock(mutex);
            input_desktop = "Default";
        }
        bool resumed = displays->screen.step(image_step(64, 48, 1)) && drain(receiver).size() == 1;
        streams.clear();
        displays->screen.set_free_run();
        source->wait_until_idle(std::chrono::seconds(20));
        ::_exit(paused && resumed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace lumenvale::host
