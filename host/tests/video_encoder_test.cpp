// Choosing, setting up and driving video encoders, over scripted encoders (synchronous and
// asynchronous) and over this machine's real software encoders.
#include "host/src/screen/video_encoder.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "host/tests/support/scripted_encoders.h"
#include "host/tests/support/video_decoding.h"
#include "platform/src/encoder_transform.h"

namespace lumenvale::host {
namespace {

using platform::CodecSetting;
using platform::VideoSubtype;
using testing::ScriptedCatalog;
using testing::TransformScript;
namespace media_code = platform::media_code;

constexpr std::uint32_t hardware = 0x46, software = 0x41;

struct Fixture {
    Fixture() {
        environment.catalog = catalog;
        environment.clock = &clock;
        environment.sleep = [this](std::chrono::milliseconds pause) {
            ++sleeps;
            clock.advance(pause);
        };
    }
    std::expected<VideoEncoder, platform::MediaError> open(std::uint32_t w = 1920,
                                                           std::uint32_t h = 1080,
                                                           std::set<std::string> barred = {}) {
        return open_video_encoder(
            w, h, barred, [this](std::string_view line) { lines.emplace_back(line); }, environment);
    }

    std::shared_ptr<ScriptedCatalog> catalog = std::make_shared<ScriptedCatalog>();
    base::ManualClock clock;
    EncoderEnvironment environment;
    std::vector<std::string> lines;
    int sleeps = 0;
};

// Encodes `count` 320 × 240 pictures, each different from the one before, 30 a second; the
// error text of the first that fails to encode, or "".
std::string encode_changing_pictures(Fixture& f, VideoEncoder& encoder, int count) {
    base::Bytes nv12(320 * 240 * 3 / 2, 128);
    for (int i = 0; i < count; ++i) {
        for (std::size_t p = 0; p < 320 * 240; ++p)
            nv12[p] = static_cast<std::uint8_t>((p * 3 + i * 11) % 220 + 16);
        if (auto out = encode_frame(encoder, nv12, i * 333'333, false, f.environment); !out)
            return out.error().text();
    }
    return "";
}

base::Bytes annexb(std::initializer_list<std::initializer_list<int>> units) {
    base::Bytes out;
    for (const auto& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        for (int byte : unit) out.push_back(static_cast<std::uint8_t>(byte));
    }
    return out;
}

TEST(VideoEncoder, BitrateTable) {
    EXPECT_EQ(encoder_bitrate(1920, 1080), 7'776'000u);
    EXPECT_EQ(encoder_bitrate(640, 480), 2'000'000u);
    EXPECT_EQ(encoder_bitrate(2560, 2160), 20'000'000u);
    EXPECT_EQ(encoder_bitrate(65535, 65535), 20'000'000u);
}

TEST(VideoEncoder, PreferenceMatrix) {
    struct Case {
        const char* preference;
        bool hardware_hevc_present;
        const char* chosen;  // nullptr: none
    };
    const Case cases[] = {
        {"", true, "HW HEVC"},         {"software", true, "SW HEVC"},
        {"hevc", true, "HW HEVC"},     {"hevc", false, "SW HEVC"},
        {"h264", true, "HW H264"},     {"software h264", true, "SW H264"},
        {"SOFTWARE", true, "HW HEVC"},  // the tests are case-sensitive
        {"h264 hevc", true, nullptr},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.environment.preference = c.preference;
        if (c.hardware_hevc_present) f.catalog->offer(hardware, VideoSubtype::hevc, u"HW HEVC");
        f.catalog->offer(hardware, VideoSubtype::h264, u"HW H264");
        f.catalog->offer(software, VideoSubtype::hevc, u"SW HEVC");
        f.catalog->offer(software, VideoSubtype::h264, u"SW H264");
        auto encoder = f.open();
        if (!c.chosen) {
            ASSERT_FALSE(encoder) << c.preference;
            EXPECT_EQ(encoder.error().code, media_code::codec_not_found);
            EXPECT_TRUE(f.catalog->asked.empty());
            EXPECT_TRUE(f.lines.empty());
            continue;
        }
        ASSERT_TRUE(encoder) << c.preference;
        EXPECT_EQ(encoder->name, c.chosen) << c.preference;
        EXPECT_EQ(encoder->is_h264, std::string(c.chosen).ends_with("H264"));
        EXPECT_EQ(encoder->parameter_sets.count(), encoder->is_h264 ? 2u : 3u);
    }
}

TEST(VideoEncoder, FailedCandidatesAreLoggedAndTheNextIsTriedInTheSameCall) {
    Fixture f;
    auto hevc = f.catalog->offer(hardware, VideoSubtype::hevc, u"Vendor HEVC Encoder");
    hevc->output_type_failure = platform::MediaError::from_code(0xC00D36B4);
    auto nameless = f.catalog->offer(hardware, VideoSubtype::h264, u"");
    nameless->name.reset();
    nameless->activate_failure = platform::MediaError{0x80004005, "Unspecified error"};
    auto barred = f.catalog->offer(software, VideoSubtype::hevc, u"Barred");
    auto chosen = f.catalog->offer(software, VideoSubtype::h264, u"Software H264");
    auto encoder = f.open(1920, 1080, {"Barred"});
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->name, "Software H264");
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "Vendor HEVC Encoder can't encode 1920x1080: 0xC00D36B4",
                           "an encoder can't encode 1920x1080: Unspecified error (0x80004005)",
                       }));
    EXPECT_EQ(hevc->shutdown_objects, 1);
    EXPECT_EQ(nameless->shutdown_objects, 1);
    // Only the activate is shut down after a failed set-up; the stream was never begun.
    EXPECT_EQ(hevc->calls, (std::vector<std::string>{"output type"}));
    EXPECT_TRUE(barred->calls.empty());

    // When every candidate fails, the last error is the answer.
    Fixture g;
    auto only = g.catalog->offer(software, VideoSubtype::h264, u"Only");
    only->input_type_failure = platform::MediaError{0x1234, "bad input"};
    auto failed = g.open(640, 480);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "bad input (0x00001234)");
}

TEST(VideoEncoder, SetUpAsksForLowLatencyConstantRateStreaming) {
    Fixture f;
    auto script = f.catalog->offer(software, VideoSubtype::h264, u"H264");
    auto encoder = f.open(1920, 1080);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(script->settings, (std::map<CodecSetting, std::uint32_t>{
                                    {CodecSetting::low_latency_mode, 1},
                                    {CodecSetting::rate_control_mode, 0},
                                    {CodecSetting::mean_bit_rate, 7'776'000},
                                    {CodecSetting::b_picture_count, 0},
                                    {CodecSetting::gop_size, 300},
                                }));
    const auto& out = *script->output_type;
    EXPECT_EQ(out.subtype, VideoSubtype::h264);
    EXPECT_EQ(out.average_bitrate, 7'776'000u);
    EXPECT_EQ(out.width, 1920u);
    EXPECT_EQ(out.height, 1080u);
    EXPECT_EQ(out.frame_rate_numerator, 30u);
    EXPECT_EQ(out.frame_rate_denominator, 1u);
    EXPECT_EQ(out.pixel_aspect_numerator, 1u);
    EXPECT_EQ(out.interlace_mode, 2u);
    EXPECT_EQ(out.profile, 77u);
    EXPECT_EQ(std::tie(out.yuv_matrix, out.nominal_range, out.primaries, out.transfer_function),
              std::make_tuple(1u, 2u, 2u, 5u));
    const auto& in = *script->input_type;
    EXPECT_EQ(in.subtype, VideoSubtype::nv12);
    EXPECT_EQ(in.yuv_matrix, 1u);
    EXPECT_EQ(in.nominal_range, 2u);
    EXPECT_EQ(script->calls, (std::vector<std::string>{"output type", "input type",
                                                       "message 268435456", "message 268435459"}));
    shutdown_encoder(*encoder);
    EXPECT_EQ(script->calls.back(), "message 268435458");
    EXPECT_EQ(script->shutdown_objects, 1);
}

TEST(VideoEncoder, SynchronousEncodingDrainsAfterEachInputAndRetriesARefusedOne) {
    Fixture f;
    auto script = f.catalog->offer(software, VideoSubtype::h264, u"H264");
    script->inputs_before_full = 1;
    script->sequence_header = annexb({{0x67, 0x01}, {0x68, 0x02}});
    auto encoder = f.open(64, 48);
    ASSERT_TRUE(encoder);
    base::Bytes nv12(64 * 48 * 3 / 2);

    // The first frame's output is not ready yet; the transform keeps holding its input.
    auto first = encode_frame(*encoder, nv12, 0, true, f.environment);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(script->settings[CodecSetting::force_key_frame], 1u);

    // So the next input is refused until the output is taken, then taken again.
    script->outputs.push_back(platform::OutputSample{annexb({{0x65, 0xAA}}), 10'000'000});
    script->outputs.push_back(platform::OutputSample{annexb({{0x41, 0xBB}}), -5});
    auto second = encode_frame(*encoder, nv12, 333'333, false, f.environment);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ(std::count(script->calls.begin(), script->calls.end(), "input refused"), 1);
    EXPECT_EQ(script->input_times, (std::vector<std::int64_t>{0, 333'333}));
    const auto& key = (*second)[0];
    EXPECT_TRUE(key.keyframe);
    EXPECT_EQ(key.timestamp, 1'000'000u);
    EXPECT_EQ(key.width, 64);
    EXPECT_EQ(key.height, 48);
    // The parameter sets came from the sequence header of the output type.
    EXPECT_EQ(key.parameter_sets, (std::vector<base::Bytes>{{0x67, 0x01}, {0x68, 0x02}}));
    EXPECT_FALSE((*second)[1].keyframe);
    EXPECT_EQ((*second)[1].timestamp, 0u);  // a negative sample time counts as 0

    // Any other input failure is the frame's error.
    script->input_failure = platform::MediaError{0x80004005, "Unspecified error"};
    EXPECT_FALSE(encode_frame(*encoder, nv12, 666'666, false, f.environment));
    EXPECT_TRUE(take_encoder_output(*encoder)->empty());
}

TEST(VideoEncoder, AnAsynchronousEncoderThatStopsAskingFailsTheFrameAfterOneSecond) {
    Fixture f;
    auto script = f.catalog->offer(hardware, VideoSubtype::hevc, u"Async HEVC");
    script->async = true;
    auto encoder = f.open(640, 360);
    ASSERT_TRUE(encoder);
    EXPECT_NE(encoder->events, nullptr);
    EXPECT_EQ(script->calls.front(), "unlock");
    base::Bytes nv12(640 * 360 * 3 / 2);
    const auto started = f.clock.now();
    auto failed = encode_frame(*encoder, nv12, 0, false, f.environment);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "the encoder stopped asking for frames (0xC00D36B5)");
    EXPECT_GE(f.clock.now() - started, std::chrono::seconds(1));
    EXPECT_LE(f.clock.now() - started, std::chrono::milliseconds(1002));
    EXPECT_GE(f.sleeps, 1000);
    shutdown_encoder(*encoder);
    EXPECT_NE(std::find(script->calls.begin(), script->calls.end(), "shutdown"),
              script->calls.end());
}

TEST(VideoEncoder, AnAsynchronousEncoderFollowsAStreamChangeAndHandsOutputLater) {
    Fixture f;
    auto script = f.catalog->offer(hardware, VideoSubtype::hevc, u"Async HEVC");
    script->async = true;
    script->sequence_header = annexb({{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}});
    auto encoder = f.open(640, 360);
    ASSERT_TRUE(encoder);
    base::Bytes nv12(640 * 360 * 3 / 2);

    // Asked for input; its output comes after a change of output format.
    script->events = {platform::transform_event::need_input,
                      platform::transform_event::have_output};
    script->outputs = {media_code::stream_change,
                       platform::OutputSample{annexb({{0x26, 0x01, 0xAA}}), 0}};
    auto first = encode_frame(*encoder, nv12, 0, true, f.environment);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_TRUE((*first)[0].keyframe);
    EXPECT_EQ((*first)[0].parameter_sets.size(), 3u);
    EXPECT_TRUE(encoder->format_changed);
    EXPECT_NE(std::find(script->calls.begin(), script->calls.end(), "available type"),
              script->calls.end());

    // The next input's output is not ready within 30 ms; it is collected on a later pass.
    script->events = {platform::transform_event::need_input};
    const auto before = f.clock.now();
    auto second = encode_frame(*encoder, nv12, 333'333, false, f.environment);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    EXPECT_GE(f.clock.now() - before, std::chrono::milliseconds(30));
    script->events = {platform::transform_event::have_output};
    script->outputs = {platform::OutputSample{annexb({{0x02, 0x01, 0xBB}}), 333'333}};
    auto later = take_encoder_output(*encoder);
    ASSERT_TRUE(later);
    ASSERT_EQ(later->size(), 1u);
    EXPECT_FALSE((*later)[0].keyframe);
    EXPECT_EQ((*later)[0].timestamp, 33'333u);
}

TEST(VideoEncoder, TheRealSoftwareEncodersMakeKeyframesWithTheirParameterSets) {
    for (const char* preference : {"software hevc", "software h264"}) {
        Fixture f;
        f.environment.catalog = platform::system_encoders();
        f.environment.preference = preference;
        auto encoder = f.open(320, 240);
        ASSERT_TRUE(encoder) << preference << ": " << encoder.error().text();
        base::Bytes nv12(320 * 240 * 3 / 2, 128);
        std::vector<EncodedFrame> frames;
        for (int i = 0; i < 4; ++i) {
            for (std::size_t p = 0; p < 320 * 240; ++p)
                nv12[p] = static_cast<std::uint8_t>((p + i * 7) % 220 + 16);
            auto out = encode_frame(*encoder, nv12, i * 333'333, i == 3, f.environment);
            ASSERT_TRUE(out) << out.error().text();
            frames.insert(frames.end(), out->begin(), out->end());
        }
        ASSERT_EQ(frames.size(), 4u) << preference;
        EXPECT_TRUE(frames[0].keyframe);
        EXPECT_FALSE(frames[1].keyframe);
        EXPECT_TRUE(frames[3].keyframe) << "a forced keyframe";
        EXPECT_EQ(frames[3].parameter_sets.size(), encoder->is_h264 ? 2u : 3u);
        EXPECT_EQ(frames[3].timestamp, 99'999u);
        EXPECT_EQ(frames[3].width, 320);
        EXPECT_EQ(frames[3].height, 240);
    }
}

// The ids of this process's threads.
std::set<long> thread_ids() {
    std::set<long> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stol(entry.path().filename().string()));
    return ids;
}

// A process confined to some processors (taskset, a service's CPU affinity) keeps the encoders'
// threads on them too: libx265 would otherwise move its threads onto every processor of the
// machine's NUMA node as they start.
TEST(VideoEncoder, TheRealEncodersThreadsStayOnTheProcessorsOfTheThreadThatOpenedThem) {
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    int first = 0;
    while (!CPU_ISSET(first, &own)) ++first;
    for (const char* preference : {"software hevc", "software h264"}) {
        std::set<long> before, escaped;
        std::string failure;
        std::thread([&] {
            // The encoder is opened and fed from a thread that may use one processor only.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            if (::sched_setaffinity(0, sizeof one, &one) != 0) {
                failure = "can't confine the thread";
                return;
            }
            before = thread_ids();
            Fixture f;
            f.environment.catalog = platform::system_encoders();
            f.environment.preference = preference;
            auto encoder = f.open(320, 240);
            if (!encoder) {
                failure = encoder.error().text();
                return;
            }
            // Past the frames in which the encoder's threads start and take their processors.
            failure = encode_changing_pictures(f, *encoder, 40);
            if (!failure.empty()) return;
            for (long id : thread_ids()) {
                if (before.contains(id)) continue;
                cpu_set_t set;
                CPU_ZERO(&set);
                if (::sched_getaffinity(static_cast<pid_t>(id), sizeof set, &set) != 0) continue;
                cpu_set_t outside;
                CPU_XOR(&outside, &set, &one);
                CPU_AND(&outside, &outside, &set);
                if (CPU_COUNT(&outside) > 0) escaped.insert(id);
            }
        }).join();
        EXPECT_EQ(failure, "") << preference;
        EXPECT_TRUE(escaped.empty()) << preference << ": " << escaped.size()
                                     << " of the encoder's threads run on other processors";
    }
}

// libx265 would start a worker for every processor of the machine; in a process that may use
// only some of them, its pool has one worker for each of those (beside its one frame thread),
// not eight workers taking turns on two processors.
TEST(VideoEncoder, TheHevcEncodersPoolHasAWorkerForEachProcessorTheProcessMayUse) {
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    if (CPU_COUNT(&own) < 3) GTEST_SKIP() << "needs three processors to confine a thread to two";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &own)) CPU_SET(cpu, &two);
    std::size_t started = 0;
    std::string failure;
    std::thread([&] {
        if (::sched_setaffinity(0, sizeof two, &two) != 0) {
            failure = "can't confine the thread";
            return;
        }
        const auto before = thread_ids();
        Fixture f;
        f.environment.catalog = platform::system_encoders();
        f.environment.preference = "software hevc";
        auto encoder = f.open(320, 240);
        if (!encoder) {
            failure = encoder.error().text();
            return;
        }
        failure = encode_changing_pictures(f, *encoder, 5);
        if (!failure.empty()) return;
        for (long id : thread_ids()) started += before.contains(id) ? 0 : 1;
    }).join();
    ASSERT_EQ(failure, "");
    EXPECT_GE(started, 2u);
    EXPECT_LE(started, 3u) << "threads the encoder started on two processors";
}

// A desktop-like NV12 picture: lines of small dark glyphs on a light page beside a coloured
// panel. Its keyframe is several times what the rate allows a frame.
base::Bytes desktop_picture(std::uint32_t width, std::uint32_t height) {
    base::Bytes nv12(std::size_t{width} * height * 3 / 2, 128);
    std::uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t value = x < width / 4 ? static_cast<std::uint8_t>(60 + y % 97) : 235;
            nv12[std::size_t{y} * width + x] = value;
        }
    }
    // Glyphs of 6 × 10 pixels, each a random pattern of 2 × 2 dots, on lines 24 pixels apart.
    for (std::uint32_t line = 8; line + 10 < height; line += 24) {
        for (std::uint32_t x = width / 4 + 8; x + 6 < width * 3 / 4; x += 8) {
            if (next() % 9 == 0) continue;  // a space between words
            const std::uint32_t dots = next();
            for (std::uint32_t dot = 0; dot < 15; ++dot) {
                if (!((dots >> dot) & 1)) continue;
                const std::uint32_t dx = dot % 3 * 2, dy = dot / 3 * 2;
                for (std::uint32_t py = 0; py < 2; ++py)
                    for (std::uint32_t px = 0; px < 2; ++px)
                        nv12[std::size_t{line + dy + py} * width + x + dx + px] = 30;
            }
        }
    }
    for (std::size_t i = std::size_t{width} * height; i < nv12.size(); i += 2) {
        const std::size_t row = (i - std::size_t{width} * height) / width;
        nv12[i] = static_cast<std::uint8_t>(100 + row % 60);
        nv12[i + 1] = static_cast<std::uint8_t>(150 - row % 40);
    }
    return nv12;
}

// A still screen sends no frames; keyframes asked for on it (a viewer that joins, one whose
// decoder starts again) come seconds or half-seconds apart. Each must come out as fine as the
// first, while keyframes one frame apart still share the rate and come out coarser.
TEST(VideoEncoder, KeyframesOfAStillScreenAfterAPauseAreAsFineAsTheFirst) {
    constexpr std::uint32_t width = 1280, height = 720;
    const base::Bytes picture = desktop_picture(width, height);
    const testing::LumaPicture source{
        int{width}, int{height},
        base::Bytes(picture.begin(), picture.begin() + std::size_t{width} * height)};
    struct Case {
        const char* preference;
        std::int64_t spacing;  // 100 ns units
        bool as_fine;
    };
    for (const Case& c :
         {Case{"software h264", 5'000'000, true}, Case{"software hevc", 5'000'000, true},
          Case{"software h264", 30'000'000, true}, Case{"software h264", 333'333, false}}) {
        SCOPED_TRACE(std::string(c.preference) + ", keyframes " +
                     std::to_string(c.spacing / 10'000) + " ms apart");
        Fixture f;
        f.environment.catalog = platform::system_encoders();
        f.environment.preference = c.preference;
        auto encoder = f.open(width, height);
        ASSERT_TRUE(encoder) << encoder.error().text();
        // One decoder for the whole stream, as a viewer has.
        testing::VideoDecoder decoder(encoder->is_h264);
        std::vector<double> quality;
        for (int i = 0; i < 4; ++i) {
            auto out = encode_frame(*encoder, picture, i * c.spacing, true, f.environment);
            ASSERT_TRUE(out) << out.error().text();
            ASSERT_EQ(out->size(), 1u);
            ASSERT_TRUE(out->front().keyframe);
            auto parsed = testing::parse_video_frame(encode_video_frame(out->front()));
            ASSERT_TRUE(parsed);
            auto pictures = decoder.decode(parsed->annexb);
            ASSERT_EQ(pictures.size(), 1u);
            quality.push_back(testing::luma_psnr(pictures.front(), source));
        }
        EXPECT_EQ(decoder.errors, 0);
        EXPECT_GT(quality[0], 28) << "the first keyframe";
        for (int i = 1; i < 4; ++i) {
            if (c.as_fine) {
                EXPECT_GT(quality[i], quality[0] - 0.5) << "keyframe " << i;
            } else {
                EXPECT_LT(quality[i], quality[0] - 0.5) << "keyframe " << i;
            }
        }
    }
}

}  // namespace
}  // namespace lumenvale::host
