// The sound path's own logic: judging a device's mix format, converting packets to 48 kHz
// stereo 16-bit (centre mix, linear resampling, silence), the AAC frame layout and input times,
// the sound thread's error log rules, device changes and listeners. The device and the encoder
// are scripted; the thread runs on a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "host/src/sound/sound_source.h"
#include "host/tests/support/recorders.h"
#include "host/tests/support/scripted_sound.h"

namespace lumenvale::host {
namespace {

using platform::AudioError;
using platform::WaveFormat;
using testing::eventually;
using testing::FrameCollector;
using testing::LogRecorder;
using testing::pcm_packet;
using testing::ScriptedPacket;
using testing::SoundScript;

// Formats.

WaveFormat plain(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                 std::uint16_t block = 0) {
    WaveFormat f;
    f.tag = tag;
    f.channels = channels;
    f.samples_per_second = rate;
    f.bits_per_sample = bits;
    f.block_align = block != 0 ? block : static_cast<std::uint16_t>(channels * bits / 8);
    f.average_bytes_per_second = f.block_align * rate;
    return f;
}

WaveFormat extensible(std::uint32_t sub_tag, std::uint16_t channels, std::uint32_t rate,
                      std::uint16_t bits, std::uint32_t mask) {
    WaveFormat f = plain(platform::wave_format_extensible, channels, rate, bits);
    f.extra_size = 22;
    f.valid_bits_per_sample = bits;
    f.channel_mask = mask;
    for (int i = 0; i < 4; ++i)
        f.sub_format[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sub_tag >> (8 * i));
    // {xxxxxxxx-0000-0010-8000-00AA00389B71}
    const std::uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                   0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(f.sub_format.data() + 4, tail, sizeof tail);
    return f;
}

struct JudgeCase {
    const char* name;
    WaveFormat format;
    std::optional<CaptureFormat>
        expected;  // mode, centre, channels, bytes, frame size, rate, float
};

CaptureFormat capture(int mode, std::uint16_t channels, std::uint16_t bytes, std::uint32_t frame,
                      std::uint32_t rate, bool is_float) {
    return CaptureFormat{mode, 2, channels, bytes, frame, rate, is_float};
}

TEST(SoundFormat, MixFormatJudgements) {
    WaveFormat short_extra = extensible(1, 2, 48000, 16, 3);
    short_extra.extra_size = 21;
    WaveFormat other_guid = extensible(1, 2, 48000, 16, 3);
    other_guid.sub_format[15] = 0x72;
    WaveFormat padded = plain(1, 2, 48000, 16, 8);  // frames wider than their samples
    const JudgeCase cases[] = {
        {"44.1 kHz float stereo", extensible(3, 2, 44100, 32, 3), capture(0, 2, 4, 8, 44100, true)},
        {"5.1 with front centre mixes", extensible(1, 6, 48000, 16, 0x3F),
         capture(1, 6, 2, 12, 48000, false)},
        {"quad without centre does not", extensible(1, 4, 48000, 16, 0x33),
         capture(0, 4, 2, 8, 48000, false)},
        {"three channels, mask lacking right", extensible(1, 3, 48000, 16, 0x5),
         capture(0, 3, 2, 6, 48000, false)},
        {"24-bit", extensible(1, 2, 48000, 24, 3), capture(0, 2, 3, 6, 48000, false)},
        {"32-bit integer", extensible(1, 2, 96000, 32, 3), capture(0, 2, 4, 8, 96000, false)},
        {"plain PCM mono", plain(1, 1, 22050, 16), capture(0, 1, 2, 2, 22050, false)},
        {"plain tag, three channels mix", plain(1, 3, 48000, 16),
         capture(1, 3, 2, 6, 48000, false)},
        {"plain float", plain(3, 2, 48000, 32), capture(0, 2, 4, 8, 48000, true)},
        {"padded frames", padded, capture(0, 2, 2, 8, 48000, false)},
        {"extensible with short extra", short_extra, std::nullopt},
        {"other sub-format GUID", other_guid, std::nullopt},
        {"sub-format whose first 32 bits are not 1", extensible(0x00010001, 2, 48000, 16, 3),
         std::nullopt},
        {"8-bit PCM", plain(1, 2, 48000, 8), std::nullopt},
        {"64-bit float", plain(3, 2, 48000, 64), std::nullopt},
        {"16-bit float", plain(3, 2, 48000, 16), std::nullopt},
        {"ADPCM", plain(2, 2, 48000, 16), std::nullopt},
        {"no channels", plain(1, 0, 48000, 16, 4), std::nullopt},
        {"rate 0", plain(1, 2, 0, 16), std::nullopt},
        {"block smaller than a frame", plain(1, 2, 48000, 16, 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto judged = judge_mix_format(c.format);
        ASSERT_EQ(judged.has_value(), c.expected.has_value());
        if (!judged) continue;
        EXPECT_EQ(judged->mode, c.expected->mode);
        EXPECT_EQ(judged->centre, 2);
        EXPECT_EQ(judged->channels, c.expected->channels);
        EXPECT_EQ(judged->bytes_per_sample, c.expected->bytes_per_sample);
        EXPECT_EQ(judged->frame_size, c.expected->frame_size);
        EXPECT_EQ(judged->sample_rate, c.expected->sample_rate);
        EXPECT_EQ(judged->is_float, c.expected->is_float);
    }
}

TEST(SoundFormat, CaptureLineNamesTheDeviceFormat) {
    EXPECT_EQ(capture_format_line(capture(0, 2, 4, 8, 44100, true)),
              "capturing sound at 44100 Hz, 2 channels, 32 bits float, converted here");
    EXPECT_EQ(capture_format_line(capture(1, 6, 3, 18, 48000, false)),
              "capturing sound at 48000 Hz, 6 channels, 24 bits, converted here");
}

// Conversion.

std::vector<std::uint8_t> le16(std::initializer_list<int> samples) {
    std::vector<std::uint8_t> bytes;
    for (int s : samples) {
        bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    return bytes;
}

std::vector<std::int16_t> convert(const CaptureFormat& format,
                                  const std::vector<std::uint8_t>& bytes, std::uint32_t frames,
                                  std::uint32_t flags = 0) {
    ResamplerState state;
    std::vector<std::int16_t> out;
    append_packet(format, state, platform::CapturePacket{bytes.data(), frames, flags}, out);
    return out;
}

TEST(SoundConversion, From44100ToAt48000Interpolates) {
    // Three stereo frames: (0, 0), (0.5, -0.5), (0.25, 0.25); the phase steps by 0.91875.
    const auto out =
        convert(capture(0, 2, 2, 4, 44100, false), le16({0, 0, 16384, -16384, 8192, 8192}), 3);
    // Frame 0 gives two outputs (phase 0 and 0.91875), frames 1 and 2 one each (phases 0.8375
    // and 0.75625): 0.41875 × 32767 = 13721.2, 0.3109375 × 32767 = 10188.3,
    // 0.0671875 × 32767 = 2201.5, each truncated.
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 0, 0, 13721, -13721, 10188, 2201}));
}

TEST(SoundConversion, OneSecondAt44100BecomesOneSecondAt48000AcrossPackets) {
    const CaptureFormat format = capture(0, 2, 4, 8, 44100, true);
    std::vector<std::uint8_t> bytes(44100 * 8);
    for (std::size_t f = 0; f < 44100; ++f) {
        const float v =
            static_cast<float>(std::sin(2 * 3.14159265358979 * 440 * f / 44100.0)) * 0.5f;
        std::memcpy(&bytes[f * 8], &v, 4);
        std::memcpy(&bytes[f * 8 + 4], &v, 4);
    }
    const auto whole = convert(format, bytes, 44100);
    EXPECT_NEAR(static_cast<double>(whole.size()) / 2, 48000, 1);

    // The same sound in uneven packets gives the same samples: the phase and the previous frame
    // carry over from one packet to the next.
    ResamplerState state;
    std::vector<std::int16_t> pieces;
    std::size_t at = 0;
    for (std::uint32_t size : {1u, 441u, 999u, 7u, 20000u}) {
        append_packet(format, state, platform::CapturePacket{bytes.data() + at * 8, size, 0},
                      pieces);
        at += size;
    }
    append_packet(
        format, state,
        platform::CapturePacket{bytes.data() + at * 8, static_cast<std::uint32_t>(44100 - at), 0},
        pieces);
    EXPECT_EQ(pieces, whole);
}

TEST(SoundConversion, ChannelsAndSampleWidths) {
    auto le24 = [](std::initializer_list<int> samples) {
        std::vector<std::uint8_t> bytes;
        for (int s : samples)
            for (int i = 0; i < 3; ++i) bytes.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
        return bytes;
    };
    auto le32 = [](std::initializer_list<std::int64_t> samples) {
        std::vector<std::uint8_t> bytes;
        for (auto s : samples)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
        return bytes;
    };
    auto f32 = [](std::initializer_list<float> samples) {
        std::vector<std::uint8_t> bytes(samples.size() * 4);
        std::memcpy(bytes.data(), std::data(samples), bytes.size());
        return bytes;
    };
    struct Case {
        const char* name;
        CaptureFormat format;
        std::vector<std::uint8_t> frame;
        std::vector<std::int16_t> expected;
    };
    const Case cases[] = {
        // 0.25 + 0.5 × 0.70710677 = 0.6035534 → 19776; −0.25 + 0.3535534 = 0.1035534 → 3393.
        {"5.1 mixes the centre into both sides",
         capture(1, 6, 2, 12, 48000, false),
         le16({8192, -8192, 16384, 32767, 32767, 32767}),
         {19776, 3393}},
        {"quad without centre takes the first two",
         capture(0, 4, 2, 8, 48000, false),
         le16({8192, -8192, 16384, 16384}),
         {8191, -8191}},
        {"mono gives left = right",
         capture(0, 1, 2, 2, 48000, false),
         le16({16384}),
         {16383, 16383}},
        {"mono in centre mode mixes itself in",
         capture(1, 1, 2, 2, 48000, false),
         le16({8192}),
         {13984, 13984}},
        {"24-bit", capture(0, 2, 3, 6, 48000, false), le24({0x400000, 0xC00000}), {16383, -16383}},
        {"32-bit",
         capture(0, 2, 4, 8, 48000, false),
         le32({0x40000000, -0x40000000}),
         {16383, -16383}},
        {"float", capture(0, 2, 4, 8, 48000, true), f32({0.75f, -1.0f}), {24575, -32767}},
        {"centre pushes past full scale: clamped",
         capture(1, 3, 2, 6, 48000, false),
         le16({32767, -32768, 32767}),
         {32767, -9597}},
        {"float beyond full scale: clamped",
         capture(0, 2, 4, 8, 48000, true),
         f32({3.0f, -7.5f}),
         {32767, -32767}},
        {"padded frames skip the padding",
         capture(0, 2, 2, 8, 48000, false),
         le16({16384, 8192, 999, 999}),
         {16383, 8191}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert(c.format, c.frame, 1), c.expected);
    }
}

TEST(SoundConversion, SilentPacketsGiveZeros) {
    const auto loud = le16({1000, -1000, 2000, -2000});
    // The server-converted form copies samples as they are.
    EXPECT_EQ(convert(CaptureFormat{}, loud, 2),
              (std::vector<std::int16_t>{1000, -1000, 2000, -2000}));
    EXPECT_EQ(convert(CaptureFormat{}, loud, 2, platform::audio_buffer_silent),
              (std::vector<std::int16_t>(4, 0)));
    std::vector<std::int16_t> out;
    ResamplerState state;
    append_packet(CaptureFormat{}, state, platform::CapturePacket{nullptr, 3, 0}, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>(6, 0)));
    // Converted here: silence still runs through the resampler (44.1 kHz: 2 frames give 3).
    EXPECT_EQ(convert(capture(0, 2, 2, 4, 44100, false), loud, 2, platform::audio_buffer_silent),
              (std::vector<std::int16_t>(6, 0)));
}

TEST(SoundConversion, SixteenBitConversion) {
    const std::pair<double, std::int16_t> cases[] = {
        {0.0, 0},       {1.0, 32767},
        {-1.0, -32767}, {2.0, 32767},
        {-2.0, -32767}, {0.5, 16383},
        {-0.5, -16383}, {0.99999, 32766},
        {-0.00001, 0},  {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (auto [value, expected] : cases) EXPECT_EQ(to_16_bits(value), expected) << value;
}

TEST(SoundFormat, ErrorTextsAndFrameLayout) {
    EXPECT_EQ(sound_error_text({0x88890008, "the playback device's format can't be read"}),
              "the playback device's format can't be read (0x88890008)");
    EXPECT_EQ(sound_error_text({0x80070005, ""}), "0x80070005");
    EXPECT_EQ(sound_error_text({0x6, "Connection refused"}), "Connection refused (0x6)");

    const std::uint8_t unit[] = {0x21, 0x10};
    EXPECT_EQ(aac_frame(0x0102030405060708, unit),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0x21, 0x10}));
}

// The encoder.

struct TransformRecord {
    std::vector<platform::AudioMediaType> types;
    int shutdowns = 0;
};

class StepTransform final : public platform::AudioTransform {
  public:
    StepTransform(TransformRecord& record, int fail_at) : record_(record), fail_at_(fail_at) {}
    std::expected<void, AudioError> set_input_type(const platform::AudioMediaType& t) override {
        record_.types.push_back(t);
        return step(1);
    }
    std::expected<void, AudioError> set_output_type(const platform::AudioMediaType& t) override {
        record_.types.push_back(t);
        return step(2);
    }
    std::expected<void, AudioError> begin_streaming() override { return step(3); }
    std::expected<void, AudioError> process_input(std::span<const std::uint8_t>, std::int64_t,
                                                  std::int64_t) override {
        return {};
    }
    std::expected<platform::EncodedSample, AudioError> process_output() override {
        return std::unexpected(AudioError{platform::encoder_needs_more_input, ""});
    }
    void end_of_stream() override {}

  private:
    std::expected<void, AudioError> step(int n) {
        if (n == fail_at_)
            return std::unexpected(AudioError{static_cast<std::uint32_t>(0x100 + n), "step"});
        return {};
    }
    TransformRecord& record_;
    int fail_at_;
};

class StepActivation final : public platform::AudioTransformActivation {
  public:
    StepActivation(TransformRecord& record, int fail_at) : record_(record), fail_at_(fail_at) {}
    std::expected<std::unique_ptr<platform::AudioTransform>, AudioError> activate() override {
        if (fail_at_ == 0) return std::unexpected(AudioError{0x100, "activate"});
        return std::make_unique<StepTransform>(record_, fail_at_);
    }
    void shutdown() override { ++record_.shutdowns; }

  private:
    TransformRecord& record_;
    int fail_at_;
};

SoundSystem encoders_failing_at(std::vector<int> steps, std::vector<TransformRecord>& records) {
    SoundSystem system = system_sound();
    records.resize(steps.size());
    system.enumerate_encoders = [steps, &records]()
        -> std::expected<std::vector<std::unique_ptr<platform::AudioTransformActivation>>,
                         AudioError> {
        std::vector<std::unique_ptr<platform::AudioTransformActivation>> list;
        for (std::size_t i = 0; i < steps.size(); ++i)
            list.push_back(std::make_unique<StepActivation>(records[i], steps[i]));
        return list;
    };
    return system;
}

TEST(SoundEncoder, TriesEachEncoderUntilOneTakesTheTypes) {
    std::vector<TransformRecord> records;
    // The first refuses the output type, the second opens (step 9 never comes).
    SoundSystem system = encoders_failing_at({2, 9, 9}, records);
    {
        auto encoder = open_aac_encoder(system);
        ASSERT_TRUE(encoder.has_value());
        EXPECT_EQ(records[0].shutdowns, 1);
        EXPECT_EQ(records[1].shutdowns, 0);
        EXPECT_TRUE(records[2].types.empty());  // never activated
        ASSERT_EQ(records[1].types.size(), 2u);
        const auto& in = records[1].types[0];
        EXPECT_EQ(in.subtype, platform::AudioSubtype::pcm);
        EXPECT_EQ(in.bits_per_sample, 16u);
        EXPECT_EQ(in.samples_per_second, 48000u);
        EXPECT_EQ(in.channels, 2u);
        EXPECT_EQ(in.block_align, 4u);
        EXPECT_EQ(in.average_bytes_per_second, 192000u);
        const auto& out = records[1].types[1];
        EXPECT_EQ(out.subtype, platform::AudioSubtype::aac);
        EXPECT_EQ(out.bits_per_sample, 16u);
        EXPECT_EQ(out.samples_per_second, 48000u);
        EXPECT_EQ(out.channels, 2u);
        EXPECT_EQ(out.average_bytes_per_second, 16000u);
        EXPECT_EQ(out.aac_payload_type, 0u);
        EXPECT_EQ(out.aac_profile_level, 0x29u);
    }
    EXPECT_EQ(records[1].shutdowns, 1);  // closing the encoder shuts its activation down

    std::vector<TransformRecord> failing;
    auto none = open_aac_encoder(encoders_failing_at({0, 1, 3}, failing));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), (AudioError{0x103, "step"}));  // the last attempt's error
    EXPECT_EQ(failing[2].shutdowns, 1);

    std::vector<TransformRecord> empty;
    auto missing = open_aac_encoder(encoders_failing_at({}, empty));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(
        sound_error_text(missing.error()),
        "Windows has no AAC encoder (an N edition needs the Media Feature Pack) (0xc00d5212)");
    EXPECT_FALSE(aac_encoder_available(encoders_failing_at({}, empty)));
    EXPECT_TRUE(aac_encoder_available(encoders_failing_at({9}, empty)));
}

// The sound thread on a scripted device.

class SoundThread : public ::testing::Test {
  protected:
    void TearDown() override {
        streams.clear();
        EXPECT_TRUE(eventually([&] { return !source->running(); }));
    }

    std::shared_ptr<FrameCollector> listen(std::size_t capacity = 1 << 20) {
        auto listener = std::make_shared<FrameCollector>(capacity);
        auto stream = source->start_sound_stream(listener->sender());
        listener->drop_sender();
        EXPECT_TRUE(stream.has_value());
        if (stream) streams.push_back(std::move(*stream));
        return listener;
    }
    FrameCollector& collector(const std::shared_ptr<FrameCollector>& l) { return *l; }

    void feed(ScriptedPacket packet) {
        std::lock_guard lock(script->mutex);
        script->packets.push_back(std::move(packet));
    }
    template <typename F>
    auto with_script(F f) {
        std::lock_guard lock(script->mutex);
        return f(*script);
    }
    std::size_t blocks_encoded() {
        return with_script([](SoundScript& s) { return s.input_times.size(); });
    }

    std::shared_ptr<SoundScript> script = std::make_shared<SoundScript>();
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
    LogRecorder log;
    std::shared_ptr<SoundSource> source =
        new_sound_source(log.sink(), testing::scripted_sound_system(script, clock));
    std::vector<SoundStream> streams;
};

std::uint64_t frame_time(const std::vector<std::uint8_t>& frame) {
    std::uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = t << 8 | frame[static_cast<std::size_t>(i)];
    return t;
}

TEST_F(SoundThread, BlocksCarryTheirSampleTimesAndFramesTheEncoderTimes) {
    auto listener = listen();
    // Four blocks and a part: the part waits for more samples.
    feed(pcm_packet(3000, 100, -100));
    feed(pcm_packet(1200, 5, 6));
    ASSERT_TRUE(collector(listener).wait_for(4, std::chrono::seconds(5)));
    with_script([](SoundScript& s) {
        EXPECT_EQ(s.input_times, (std::vector<std::int64_t>{0, 213333, 426666, 640000}));
        EXPECT_EQ(s.input_sizes, (std::vector<std::size_t>(4, 4096)));
        EXPECT_EQ(s.input_samples.size(), 4u * 2048);
        EXPECT_EQ(s.input_samples[0], 100);
        EXPECT_EQ(s.input_samples[1], -100);
        EXPECT_EQ(s.input_samples[6000], 5);  // frame 3000, the second packet's first
        EXPECT_EQ(s.initialize_flags, (std::vector<std::uint32_t>{0x88020000}));
    });
    const auto frames = collector(listener).frames();
    ASSERT_EQ(frames.size(), 4u);
    const std::uint64_t microseconds[] = {0, 21333, 42666, 64000};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frame_time(frames[i]), microseconds[i]);
        EXPECT_EQ(std::vector<std::uint8_t>(frames[i].begin() + 8, frames[i].end()),
                  (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2}));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SoundThread, EncoderOutputTimesAreClampedAndEmptyOutputsDropped) {
    with_script([](SoundScript& s) {
        s.echo_inputs = false;
        s.pending = {{1234567, {1}}, {-5, {2}}, {std::nullopt, {3}}, {99, {}}, {1230, {4}}};
    });
    auto listener = listen();
    feed(pcm_packet(1024, 0, 0));
    ASSERT_TRUE(collector(listener).wait_for(4, std::chrono::seconds(5)));
    const auto frames = collector(listener).frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0],
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0x01, 0xE2, 0x40, 1}));  // 123456
    EXPECT_EQ(frames[1], (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(frames[2], (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(frames[3], (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 123, 4}));
}

TEST_F(SoundThread, AFullEncoderIsDrainedAndGivenTheBlockAgain) {
    with_script([](SoundScript& s) {
        s.refuse_inputs = 1;
        s.pending = {{7'000'000, {9}}};  // output waiting before the first block
    });
    auto listener = listen();
    feed(pcm_packet(1024, 0, 0));
    ASSERT_TRUE(collector(listener).wait_for(2, std::chrono::seconds(5)));
    const auto frames = collector(listener).frames();
    EXPECT_EQ(frame_time(frames[0]), 700000u);  // drained first
    EXPECT_EQ(frame_time(frames[1]), 0u);       // then the block's own
    EXPECT_EQ(blocks_encoded(), 1u);
    EXPECT_TRUE(log.lines().empty());

    // Refused twice in a row: the attempt fails with that error.
    with_script([](SoundScript& s) { s.refuse_inputs = 2; });
    feed(pcm_packet(1024, 0, 0));
    EXPECT_TRUE(eventually([&] { return log.count("no sound for phones: 0xc00d36b5") == 1; }));
}

TEST_F(SoundThread, EachDifferentFailureIsLoggedOnceAndADeviceChangeForgetsIt) {
    const AudioError x{0x80070490, "Element not found."};
    const AudioError y{0x8889000a, "device in use"};
    const std::string x_line = "no sound for phones: Element not found. (0x80070490)";
    const std::string y_line = "no sound for phones: device in use (0x8889000a)";
    const std::string changed = "the playback device changed: capturing the new one";
    auto queries = [&] { return with_script([](SoundScript& s) { return s.started; }); };

    with_script([&](SoundScript& s) { s.endpoint_error = x; });
    auto listener = listen();
    ASSERT_TRUE(eventually([&] { return log.lines().size() == 1; }));
    // Retries every 2 s go on; the same text is not written again.
    const auto before = clock->now();
    ASSERT_TRUE(eventually([&] { return clock->now() - before > std::chrono::seconds(7); }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{x_line});

    with_script([&](SoundScript& s) { s.endpoint_error = y; });
    ASSERT_TRUE(eventually([&] { return log.lines().size() == 2; }));
    with_script([&](SoundScript& s) { s.endpoint_error = x; });
    ASSERT_TRUE(eventually([&] { return log.lines().size() == 3; }));

    // The device comes back and captures; then it cannot be read any more: that is a change,
    // which forgets the last failure, so the same failure is written again.
    with_script([&](SoundScript& s) { s.endpoint_error.reset(); });
    ASSERT_TRUE(eventually([&] { return queries() == 1; }));
    with_script([&](SoundScript& s) { s.endpoint_error = x; });
    ASSERT_TRUE(eventually([&] { return log.lines().size() == 5; }));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{x_line, y_line, x_line, changed, x_line}));
    EXPECT_EQ(collector(listener).count(), 0u);
}

TEST_F(SoundThread, UnreadableMixFormatsAndRefusedInitialisation) {
    const std::string unreadable =
        "no sound for phones: the playback device's format can't be read (0x88890008)";
    with_script([](SoundScript& s) {
        s.convert_error = AudioError{0x80070057, "refused"};
        s.mix = extensible(1, 2, 48000, 16, 3);
        s.mix.extra_size = 10;
    });
    auto listener = listen();
    ASSERT_TRUE(eventually([&] { return log.lines().size() == 1; }));
    EXPECT_EQ(log.lines()[0], unreadable);
    with_script([](SoundScript& s) {
        EXPECT_EQ(s.initialize_flags[0], 0x88020000u);
        EXPECT_EQ(s.initialize_flags[1], 0x20000u);  // the mix format, loopback only
        EXPECT_EQ(s.started, 0);
        // An initialisation refused with the mix format is that error instead.
        s.mix_initialize_error = AudioError{0x88890002, "not initialized"};
    });
    ASSERT_TRUE(eventually([&] { return log.lines().size() == 2; }));
    EXPECT_EQ(log.lines()[1], "no sound for phones: not initialized (0x88890002)");
}

TEST_F(SoundThread, FloatDeviceAt44100IsConvertedHere) {
    with_script([](SoundScript& s) {
        s.convert_error = AudioError{0x80070057, "refused"};
        s.mix = extensible(3, 2, 44100, 32, 3);
    });
    auto listener = listen();
    ASSERT_TRUE(eventually([&] { return log.lines().size() == 1; }));
    EXPECT_EQ(log.lines()[0],
              "capturing sound at 44100 Hz, 2 channels, 32 bits float, converted here");
    // One second of 0.5 at 44.1 kHz: 48000 frames out, 46 whole blocks.
    ScriptedPacket second;
    second.frames = 44100;
    second.bytes.resize(44100 * 8);
    const float half = 0.5f;
    for (std::size_t i = 0; i < 44100 * 2; ++i) std::memcpy(&second.bytes[i * 4], &half, 4);
    feed(second);
    ASSERT_TRUE(collector(listener).wait_for(46, std::chrono::seconds(5)));
    with_script([](SoundScript& s) {
        EXPECT_EQ(s.input_times.size(), 46u);
        EXPECT_EQ(s.input_samples[10], 16383);
    });
}

TEST_F(SoundThread, ADeviceChangeStartsANewEncoderFromTimeZero) {
    auto listener = listen();
    feed(pcm_packet(2048, 1, 1));
    ASSERT_TRUE(collector(listener).wait_for(2, std::chrono::seconds(5)));
    with_script([](SoundScript& s) { s.device_id = "headphones"; });
    ASSERT_TRUE(eventually(
        [&] { return log.count("the playback device changed: capturing the new one") == 1; }));
    ASSERT_TRUE(
        eventually([&] { return with_script([](SoundScript& s) { return s.started == 2; }); }));
    feed(pcm_packet(2048, 2, 2));
    ASSERT_TRUE(collector(listener).wait_for(4, std::chrono::seconds(5)));
    with_script([](SoundScript& s) {
        EXPECT_EQ(s.input_times, (std::vector<std::int64_t>{0, 213333, 0, 213333}));
        EXPECT_EQ(s.encoders_opened, 2);
        EXPECT_EQ(s.encoders_closed, 1);
        EXPECT_EQ(s.stopped, 1);
    });
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(SoundThread, ListenersComeAndGo) {
    // A listener with room for one frame that does not take it misses the rest; the other gets
    // every one.
    auto small = listen(1);
    auto large = listen();
    feed(pcm_packet(3072, 0, 0));
    ASSERT_TRUE(collector(large).wait_for(3, std::chrono::seconds(5)));
    EXPECT_EQ(collector(small).waiting(), 1u);
    EXPECT_EQ(frame_time(collector(small).frames().at(0)), 0u);  // the first, not a later one

    // The last one leaving ends the thread; a new listener starts a new one.
    streams.clear();
    ASSERT_TRUE(eventually([&] { return !source->running(); }));
    auto again = listen();
    EXPECT_TRUE(source->running());
    feed(pcm_packet(1024, 0, 0));
    ASSERT_TRUE(collector(again).wait_for(1, std::chrono::seconds(5)));
    EXPECT_EQ(with_script([](SoundScript& s) { return s.encoders_opened; }), 2);

    // A listener whose session went away (closed channel) is dropped; the thread then ends even
    // though its stream handle is still held.
    collector(again).close();
    EXPECT_TRUE(eventually([&] { return !source->running(); }));
}

TEST_F(SoundThread, AThreadThatCannotStartIsReported) {
    SoundSystem system = testing::scripted_sound_system(script, clock);
    system.start_thread = [](const char*,
                             std::function<void()>) -> std::expected<void, std::string> {
        return std::unexpected("Resource temporarily unavailable");
    };
    auto failing = new_sound_source(log.sink(), system);
    FrameCollector listener;
    auto stream = failing->start_sound_stream(listener.sender());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), "can't start capturing sound: Resource temporarily unavailable");
    EXPECT_FALSE(failing->running());
    EXPECT_TRUE(failing->no_sound_listeners());  // the listener was taken out again
}

TEST_F(SoundThread, AMissingEncoderIsLogged) {
    with_script([](SoundScript& s) { s.no_encoder = true; });
    auto listener = listen();
    ASSERT_TRUE(eventually([&] { return log.lines().size() == 1; }));
    EXPECT_EQ(log.lines()[0],
              "no sound for phones: Windows has no AAC encoder (an N edition needs the Media "
              "Feature Pack) (0xc00d5212)");
    EXPECT_EQ(with_script([](SoundScript& s) { return s.started; }), 0);
}

}  // namespace
}  // namespace lumenvale::host
