// What phones hear of the PC: loopback sound of the default playback device, turned into 48 kHz
// stereo 16-bit samples and encoded to AAC, offered frame by frame to every listening session.
//
// One "sound" thread serves all listeners of a `SoundSource`. It starts with the first listener,
// ends within 100 ms of the last one leaving, follows a change of the default playback device
// (checked every 2 s), and after a failure retries every 2 s, logging each different failure
// once. Frames are offered without waiting: a listener that does not keep up misses frames.
//
// The sound and encoder interfaces, the clock, the sleeps and the thread start come in a
// `SoundSystem`, so that tests drive the thread with a scripted device and a manual clock; the
// helper uses `system_sound()`. `SoundSource`'s operations may be called from any thread; every
// platform object lives and dies on the sound thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/src/common/bounded_channel.h"
#include "host/src/common/log_sink.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/aac_encoder.h"
#include "platform/src/loopback_sound.h"

namespace lumenvale::host {

// The stream phones receive.
inline constexpr std::uint32_t sound_sample_rate = 48000;
inline constexpr std::uint32_t sound_channels = 2;
inline constexpr std::uint32_t aac_average_bytes_per_second = 16000;
inline constexpr std::uint32_t aac_profile_level = 0x29;
// Frames per encoded block, and the block's duration in 100-ns units.
inline constexpr std::size_t aac_block_frames = 1024;
inline constexpr std::int64_t aac_block_duration = 213333;
// The loopback buffer, in 100-ns units.
inline constexpr std::int64_t loopback_buffer_duration = 2'000'000;

// The error a device gets when its mix format cannot be converted here.
inline constexpr std::uint32_t unsupported_format_code = 0x88890008;
inline constexpr std::string_view unreadable_format_text =
    "the playback device's format can't be read";
inline constexpr std::string_view no_aac_encoder_text =
    "Windows has no AAC encoder (an N edition needs the Media Feature Pack)";

// How the capture loop reads the device. Mode 2: the sound server converts to 48 kHz stereo
// 16-bit; mode 0: converted here, stereo from the first two channels; mode 1: converted here
// with the centre channel mixed into both sides.
struct CaptureFormat {
    int mode = 2;
    std::uint16_t centre = 2;
    std::uint16_t channels = 2;
    std::uint16_t bytes_per_sample = 2;
    std::uint32_t frame_size = 4;
    std::uint32_t sample_rate = sound_sample_rate;
    bool is_float = false;
};

// Linear interpolation between consecutive input frames, carried across packets.
struct ResamplerState {
    double phase = 0;
    bool has_previous = false;
    float previous_left = 0;
    float previous_right = 0;
};

// Judges a device's mix format: how to convert it here, or none when it cannot be read.
std::optional<CaptureFormat> judge_mix_format(const platform::WaveFormat& format);

// Appends one captured packet to `samples` as 48 kHz interleaved stereo 16-bit samples.
void append_packet(const CaptureFormat& format, ResamplerState& resampler,
                   const platform::CapturePacket& packet, std::vector<std::int16_t>& samples);

// A sample in [-1, 1] as a 16-bit sample: clamped, scaled by 32767, truncated toward zero.
std::int16_t to_16_bits(double value);

// "capturing sound at 44100 Hz, 2 channels, 32 bits float, converted here"
std::string capture_format_line(const CaptureFormat& format);

// The text a failure is logged with: its description and its code in hexadecimal.
std::string sound_error_text(const platform::AudioError& error);

// One delivered frame: the presentation time in microseconds (8 bytes, big-endian), then the
// raw AAC access unit.
std::vector<std::uint8_t> aac_frame(std::uint64_t time_microseconds,
                                    std::span<const std::uint8_t> access_unit);

// The platform services behind a `SoundSource`.
struct SoundSystem {
    // Opens the sound server; a failure is the error of every attempt of that thread.
    std::function<std::expected<std::unique_ptr<platform::AudioEndpoints>, platform::AudioError>()>
        open_endpoints;
    std::function<std::expected<std::vector<std::unique_ptr<platform::AudioTransformActivation>>,
                                platform::AudioError>()>
        enumerate_encoders;
    const base::Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Starts a detached thread with the given name; the error is the system's text.
    std::function<std::expected<void, std::string>(const char* name, std::function<void()>)>
        start_thread;
};

// The PulseAudio server (`server`, or the user's default), libavcodec's AAC encoder, the
// system clock, real sleeps and real threads.
SoundSystem system_sound(std::optional<std::string> server = std::nullopt);

// An opened AAC encoder: the transform, the activation that made it, and the frames given so
// far (for the input times). Closing tells the transform the stream ended and shuts the
// activation down.
class AacEncoder {
  public:
    AacEncoder(std::unique_ptr<platform::AudioTransformActivation> activation,
               std::unique_ptr<platform::AudioTransform> transform);
    ~AacEncoder();
    AacEncoder(AacEncoder&&) noexcept = default;
    AacEncoder& operator=(AacEncoder&&) noexcept = default;

    platform::AudioTransform& transform() { return *transform_; }
    std::uint64_t frames_submitted = 0;

  private:
    std::unique_ptr<platform::AudioTransformActivation> activation_;
    std::unique_ptr<platform::AudioTransform> transform_;
};

// Tries each encoder the system offers, in order, until one takes 48 kHz stereo 16-bit PCM in
// and raw AAC-LC at 16000 bytes a second out.
std::expected<AacEncoder, platform::AudioError> open_aac_encoder(const SoundSystem& system);

// The frames the encoder has ready now.
std::expected<std::vector<std::vector<std::uint8_t>>, platform::AudioError> encode_aac(
    AacEncoder& encoder);

// Whether an AAC encoder can be opened at all.
bool aac_encoder_available(const SoundSystem& system);

class SoundSource;

// One delivered frame (see `aac_frame`), and the sending end of a listener's bounded channel.
using SoundFrame = std::vector<std::uint8_t>;
using SoundListener = ChannelSender<SoundFrame>;

// One listener's subscription; dropping it removes the listener.
class SoundStream {
  public:
    SoundStream(std::shared_ptr<SoundSource> source, std::uint64_t id)
        : source_(std::move(source)), id_(id) {}
    ~SoundStream();
    SoundStream(SoundStream&& other) noexcept : source_(std::move(other.source_)), id_(other.id_) {}
    SoundStream& operator=(SoundStream&& other) noexcept;
    SoundStream(const SoundStream&) = delete;
    SoundStream& operator=(const SoundStream&) = delete;

    std::uint64_t id() const { return id_; }

  private:
    std::shared_ptr<SoundSource> source_;
    std::uint64_t id_ = 0;
};

struct AudioFormatAnswer {
    std::uint32_t channels = sound_channels;
    std::uint32_t sample_rate = sound_sample_rate;
};

class SoundSource : public std::enable_shared_from_this<SoundSource> {
  public:
    SoundSource(LogSink log, SoundSystem system);

    // The sound interface, in slot order.
    AudioFormatAnswer audio_format() const { return {}; }
    // Adds the listener and starts the sound thread when none runs. The error reads
    // "can't start capturing sound: " and the system's text.
    std::expected<SoundStream, std::string> start_sound_stream(SoundListener listener);

    // Removes every listener with this id, dropping its sending end.
    void remove_sound_listener(std::uint64_t id);
    // Drops listeners whose channel closed; when none is left, clears `running` and answers
    // true (the thread must then end).
    bool no_sound_listeners();
    // Whether a sound thread exists.
    bool running() const;

  private:
    friend void run_sound_thread(const std::shared_ptr<SoundSource>& source);

    // Offers a copy of the frame to each listener, in the order they were added.
    void deliver(const std::vector<std::uint8_t>& frame);

    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, SoundListener>> listeners_;
    bool running_ = false;
    std::atomic<std::uint64_t> next_listener_id_{1};
    LogSink log_;
    SoundSystem system_;
};

// The body of the "sound" thread: attempts, capture, encoding and delivery until no listener is
// left.
void run_sound_thread(const std::shared_ptr<SoundSource>& source);

std::shared_ptr<SoundSource> new_sound_source(LogSink log, SoundSystem system = system_sound());

}  // namespace lumenvale::host
