// The video encoder of a capture thread: chooses an encoder (hardware before software, HEVC
// before H.264, filtered by a preference), sets it up for low-latency constant-bitrate streaming
// at 30 frames a second, feeds it one NV12 frame at a time (synchronously, or through an
// asynchronous encoder's events), and turns its output into `EncodedFrame`s.
//
// The preference is "h264" in the per-user process, else the environment variable
// LUMENVALE_ENCODER: containing "software" skips hardware encoders, "hevc" skips H.264 ones,
// "h264" skips HEVC ones.
//
// Only the capture thread touches an encoder. Time and waiting come from the environment, so the
// asynchronous path's deadlines run on a test's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/src/common/log_sink.h"
#include "host/src/screen/annexb.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/encoder_transform.h"

namespace lumenvale::host {

// What the encoder needs of its surroundings.
struct EncoderEnvironment {
    std::shared_ptr<platform::EncoderCatalog> catalog;
    const base::Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
    // The preference text (see `encoder_preference`).
    std::string preference;
};

// The environment of the real machine: its encoders, the system clock, real sleeps and the
// process's preference.
EncoderEnvironment system_encoder_environment();

// "h264" in the per-user process; else LUMENVALE_ENCODER when set and valid UTF-8; else "".
std::string encoder_preference();

// Bits per second for a frame size: width × height × 30 / 8, kept within 2 and 20 million.
std::uint32_t encoder_bitrate(std::uint32_t width, std::uint32_t height);

struct VideoEncoder {
    explicit VideoEncoder(bool is_h264) : parameter_sets(is_h264), is_h264(is_h264) {}
    VideoEncoder(VideoEncoder&&) = default;
    VideoEncoder& operator=(VideoEncoder&&) = default;
    ~VideoEncoder();

    ParameterSetSlots parameter_sets;
    bool is_h264;
    std::string name;
    std::unique_ptr<platform::EncoderActivate> activate;
    std::unique_ptr<platform::EncoderTransform> transform;
    platform::CodecApi* codec_api = nullptr;
    platform::TransformEvents* events = nullptr;  // set exactly for an asynchronous encoder
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pending_inputs = 0;
    std::uint32_t input_stream_id = 0;
    std::uint32_t output_stream_id = 0;
    std::uint32_t output_buffer_size = 0;
    bool provides_samples = false;
    bool sequence_header_read = false;
    bool format_changed = false;
};

// The first encoder, in the candidates' order, that is not barred and can be set up for
// width × height; each one that fails is logged and the next tried. The error is the last
// failure's, or `media_code::codec_not_found` when no candidate got as far as set-up.
std::expected<VideoEncoder, platform::MediaError> open_video_encoder(
    std::uint32_t width, std::uint32_t height, const std::set<std::string>& failed_encoders,
    const LogSink& log, EncoderEnvironment& environment);

// Encodes one frame (width × height × 3 / 2 bytes) at `time` (units of 100 ns), as a keyframe
// when `force`; the frames that came out, in order.
std::expected<std::vector<EncodedFrame>, platform::MediaError> encode_frame(
    VideoEncoder& encoder, base::ByteView nv12, std::int64_t time, bool force,
    EncoderEnvironment& environment);

// An asynchronous encoder's finished frames (none for a synchronous one).
std::expected<std::vector<EncodedFrame>, platform::MediaError> take_encoder_output(
    VideoEncoder& encoder);

// Ends the encoder and releases everything it holds; safe to call twice.
void shutdown_encoder(VideoEncoder& encoder);

}  // namespace lumenvale::host
