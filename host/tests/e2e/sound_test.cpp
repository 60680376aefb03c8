// What phones hear, end to end: a private PulseAudio server plays a tone into its default sink,
// the sound source captures the sink's monitor and encodes AAC, and libavcodec's AAC decoder
// turns the frames back into samples whose pitch and level are those that were played.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <fstream>
#include <numbers>

#include "host/src/sound/sound_source.h"
#include "host/tests/support/recorders.h"
#include "platform/tests/support/pulse_server.h"

namespace lumenvale::host {
namespace {

using platform::testing::PulseServer;
using testing::eventually;
using testing::FrameCollector;
using testing::LogRecorder;

constexpr double tone_hz = 1000;
constexpr double tone_amplitude = 0.5;

// A raw 48 kHz stereo 16-bit file of the tone.
std::filesystem::path write_tone(const std::filesystem::path& folder, double seconds) {
    const auto path = folder / "tone.raw";
    std::ofstream out(path, std::ios::binary);
    const int frames = static_cast<int>(seconds * 48000);
    for (int i = 0; i < frames; ++i) {
        const double v = tone_amplitude * std::sin(2 * std::numbers::pi * tone_hz * i / 48000.0);
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
        const char bytes[4] = {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF),
                               static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF)};
        out.write(bytes, 4);
    }
    return path;
}

std::uint64_t frame_time(const std::vector<std::uint8_t>& frame) {
    std::uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = t << 8 | frame[static_cast<std::size_t>(i)];
    return t;
}

// Decodes raw AAC-LC access units (48 kHz stereo) into the left channel's samples.
std::vector<float> decode_left(const std::vector<std::vector<std::uint8_t>>& frames) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // AudioSpecificConfig: object type 2 (LC), frequency index 3 (48 kHz), channel config 2.
    static constexpr std::uint8_t config[] = {0x11, 0x90};
    context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(sizeof config + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, config, sizeof config);
    context->extradata_size = sizeof config;
    context->sample_rate = 48000;
    av_channel_layout_default(&context->ch_layout, 2);
    std::vector<float> left;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (const auto& f : frames) {
            std::vector<std::uint8_t> unit(f.begin() + 8, f.end());
            unit.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE);
            packet->data = unit.data();
            packet->size = static_cast<int>(f.size() - 8);
            if (avcodec_send_packet(context, packet) < 0) continue;
            while (avcodec_receive_frame(context, frame) == 0) {
                EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
                const auto* samples = reinterpret_cast<const float*>(frame->data[0]);
                left.insert(left.end(), samples, samples + frame->nb_samples);
            }
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    avcodec_free_context(&context);
    return left;
}

// The power of one frequency in the window (Goertzel).
double power_at(std::span<const float> window, double hz) {
    const double w = 2 * std::numbers::pi * hz / 48000;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : window) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

TEST(SoundEndToEnd, ToneThroughCaptureAndAacKeepsPitchAndLevel) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    const auto tone = write_tone(pulse.folder(), 2.0);

    LogRecorder log;
    auto source = new_sound_source(log.sink(), system_sound(pulse.server()));
    auto listener = std::make_shared<FrameCollector>();
    auto stream = source->start_sound_stream(listener->sender());
    listener->drop_sender();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    const pid_t player =
        pulse.start({"pacat", "--playback", "--raw", "--rate=48000", "--format=s16le",
                     "--channels=2", "--device=lvnull", tone.string()});
    // 1.25 s of sound is plenty; frames come every 21.3 ms.
    const bool enough = listener->wait_for(60, std::chrono::seconds(8));
    PulseServer::stop_client(player);
    stream = std::unexpected("dropped");
    EXPECT_TRUE(eventually([&] { return !source->running(); }, std::chrono::seconds(2)));
    ASSERT_TRUE(enough) << "frames: " << listener->count();
    for (const auto& line : log.lines()) ADD_FAILURE() << "unexpected log line: " << line;

    // Each frame's time follows the last by one block of 1024 samples (21333 µs, give or take
    // the rounding), once the encoder's first (priming) frames are past.
    const auto frames = listener->frames();
    for (std::size_t i = 3; i < frames.size(); ++i) {
        const auto step = frame_time(frames[i]) - frame_time(frames[i - 1]);
        EXPECT_TRUE(step == 21333 || step == 21334) << "frame " << i << " step " << step;
    }

    const std::vector<float> left = decode_left(frames);
    ASSERT_GT(left.size(), 24000u);
    // The tone starts after some silence: take a window well inside it.
    std::size_t start = 0;
    while (start < left.size() && std::fabs(left[start]) < 0.05f) ++start;
    start += 4800;
    constexpr std::size_t window_size = 16384;
    ASSERT_LE(start + window_size, left.size()) << "the tone was not captured long enough";
    std::span<const float> window(left.data() + start, window_size);

    double best_hz = 0, best_power = -1;
    for (double hz = 500; hz <= 2000; hz += 1) {
        const double p = power_at(window, hz);
        if (p > best_power) best_power = p, best_hz = hz;
    }
    EXPECT_NEAR(best_hz, tone_hz, 10);

    double sum = 0;
    for (float x : window) sum += static_cast<double>(x) * x;
    const double rms = std::sqrt(sum / window_size);
    const double played_rms = tone_amplitude / std::numbers::sqrt2;
    EXPECT_NEAR(20 * std::log10(rms / played_rms), 0.0, 3.0) << "rms " << rms;
}

TEST(SoundEndToEnd, FollowsTheNewDefaultPlaybackDevice) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    LogRecorder log;
    auto source = new_sound_source(log.sink(), system_sound(pulse.server()));
    auto listener = std::make_shared<FrameCollector>();
    auto stream = source->start_sound_stream(listener->sender());
    listener->drop_sender();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE(listener->wait_for(5, std::chrono::seconds(5)));

    ASSERT_TRUE(pulse.add_sink("lvother"));
    ASSERT_EQ(pulse.run({"pactl", "set-default-sink", "lvother"}), 0);
    const std::string changed = "the playback device changed: capturing the new one";
    EXPECT_TRUE(eventually([&] { return log.count(changed) == 1; }, std::chrono::seconds(4)));

    // Frames go on from the new device, from a new encoder whose times start again.
    const std::size_t before = listener->count();
    EXPECT_TRUE(listener->wait_for(before + 5, std::chrono::seconds(3)));
    const auto frames = listener->frames();
    bool restarted = false;
    for (std::size_t i = before; i < frames.size(); ++i)
        restarted = restarted || frame_time(frames[i]) < 100'000;
    EXPECT_TRUE(restarted);

    stream = std::unexpected("dropped");
    EXPECT_TRUE(eventually([&] { return !source->running(); }, std::chrono::seconds(2)));
    EXPECT_EQ(log.lines(), std::vector<std::string>{changed});
}

TEST(SoundEndToEnd, NoServerIsLoggedOnceAndRetried) {
    // A server address where nothing listens.
    LogRecorder log;
    auto source = new_sound_source(log.sink(), system_sound("unix:/nonexistent/lv-no-pulse"));
    auto listener = std::make_shared<FrameCollector>();
    auto stream = source->start_sound_stream(listener->sender());
    listener->drop_sender();
    ASSERT_TRUE(stream.has_value());
    EXPECT_TRUE(eventually([&] { return !log.lines().empty(); }, std::chrono::seconds(3)));
    listener->close();  // the session went away: the thread notices and ends
    EXPECT_TRUE(eventually([&] { return !source->running(); }, std::chrono::seconds(2)));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("no sound for phones: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(")")) << lines[0];
    EXPECT_EQ(listener->count(), 0u);
}

}  // namespace
}  // namespace lumenvale::host
