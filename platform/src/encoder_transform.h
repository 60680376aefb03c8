// Video encoder transforms: what the system offers to turn NV12 frames into H.264 or HEVC
// access units, and the operations a transform takes, in the shape the video encoder module
// drives them (types, codec settings, input, output, events).
//
// `EncoderCatalog::enumerate` lists the encoders of one kind (hardware or software, by the
// enumeration flags) for one output codec, best first; each `EncoderActivate` makes its
// transform. A transform is synchronous (input, then drain every output) or asynchronous (it
// asks for input and announces output through events polled with `get_event`).
//
// On Linux the encoders come from libavcodec: the software candidates are libx265 (HEVC) and
// libx264 (H.264), the hardware candidates the VAAPI encoders, offered only where a render node
// (/dev/dri/renderD*) exists. All of them are synchronous and hand out their own output
// samples. They are set up for low latency without B-frames or scene-cut keyframes, at the rate
// and group of pictures the codec settings give, and mark their streams BT.709 limited range.
//
// A transform and its activate belong to one thread (the capture thread).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "platform/src/media_error.h"

namespace lumenvale::platform {

enum class VideoSubtype { nv12, h264, hevc };

// Enumeration flags.
namespace encoder_flags {
inline constexpr std::uint32_t sync = 0x01;
inline constexpr std::uint32_t async = 0x02;
inline constexpr std::uint32_t hardware = 0x04;
inline constexpr std::uint32_t sort_and_filter = 0x40;
}  // namespace encoder_flags

// Messages to a transform.
namespace transform_message {
inline constexpr std::uint32_t begin_streaming = 0x10000000;
inline constexpr std::uint32_t end_streaming = 0x10000002;
inline constexpr std::uint32_t start_of_stream = 0x10000003;
}  // namespace transform_message

// Events of an asynchronous transform.
namespace transform_event {
inline constexpr std::uint32_t need_input = 601;
inline constexpr std::uint32_t have_output = 602;
}  // namespace transform_event

// Output stream flags.
namespace output_stream_flags {
inline constexpr std::uint32_t provides_samples = 0x100;
inline constexpr std::uint32_t can_provide_samples = 0x200;
}  // namespace output_stream_flags

struct MediaType {
    VideoSubtype subtype = VideoSubtype::nv12;
    std::uint32_t average_bitrate = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_rate_numerator = 0;
    std::uint32_t frame_rate_denominator = 0;
    std::uint32_t pixel_aspect_numerator = 0;
    std::uint32_t pixel_aspect_denominator = 0;
    std::uint32_t interlace_mode = 0;     // 2: progressive
    std::uint32_t profile = 0;            // H.264: 77 Main; HEVC: 1 Main; 0 unset
    std::uint32_t yuv_matrix = 0;         // 1: BT.709
    std::uint32_t nominal_range = 0;      // 2: 16 to 235
    std::uint32_t primaries = 0;          // 2: BT.709
    std::uint32_t transfer_function = 0;  // 5: BT.709
    // The parameter sets of the stream in Annex B form, when the transform has them.
    std::optional<base::Bytes> sequence_header;
};

struct OutputStreamInfo {
    std::uint32_t flags = 0;
    std::uint32_t buffer_size = 0;
};

// An encoded sample: the access unit's bytes and its time in units of 100 ns.
struct OutputSample {
    base::Bytes bytes;
    std::int64_t time = 0;
};

// Codec settings a transform may take.
enum class CodecSetting {
    low_latency_mode,
    rate_control_mode,  // 0: constant bit rate
    mean_bit_rate,
    b_picture_count,
    gop_size,
    force_key_frame,
};

class CodecApi {
  public:
    virtual ~CodecApi() = default;
    virtual std::expected<void, MediaError> set_value(CodecSetting setting,
                                                      std::uint32_t value) = 0;
};

class TransformEvents {
  public:
    virtual ~TransformEvents() = default;
    // The next event's type without waiting; none when no event is waiting.
    virtual std::expected<std::optional<std::uint32_t>, MediaError> get_event() = 0;
};

class EncoderTransform {
  public:
    virtual ~EncoderTransform() = default;

    // Whether the transform works asynchronously; the error when its attributes cannot be
    // reached, none when the attribute cannot be read.
    virtual std::expected<std::optional<bool>, MediaError> async_attribute() = 0;
    // Lets an asynchronous transform be used.
    virtual std::expected<void, MediaError> unlock_async() = 0;
    // The event source of an asynchronous transform; null when it has none.
    virtual TransformEvents* events() = 0;
    // The input and output stream ids; none when the transform uses fixed ids (0, 0).
    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> stream_ids() = 0;
    // Null when the transform takes no codec settings.
    virtual CodecApi* codec_api() = 0;

    virtual std::expected<void, MediaError> set_output_type(std::uint32_t stream,
                                                            const MediaType& type) = 0;
    virtual std::expected<void, MediaError> set_input_type(std::uint32_t stream,
                                                           const MediaType& type) = 0;
    virtual std::expected<OutputStreamInfo, MediaError> output_stream_info(
        std::uint32_t stream) = 0;
    virtual std::expected<void, MediaError> process_message(std::uint32_t message) = 0;

    // One NV12 frame (width × height × 3 / 2 bytes) with its time and duration in 100 ns
    // units; `media_code::not_accepting` when the transform wants its output taken first.
    virtual std::expected<void, MediaError> process_input(std::uint32_t stream, base::ByteView nv12,
                                                          std::int64_t time,
                                                          std::int64_t duration) = 0;
    // One output. `buffer` is the caller's buffer for a transform that does not provide its
    // own samples (null otherwise). No sample (none) is a success without output;
    // `media_code::need_more_input` and `media_code::stream_change` are told as errors.
    virtual std::expected<std::optional<OutputSample>, MediaError> process_output(
        std::uint32_t stream, base::Bytes* buffer) = 0;
    virtual std::expected<MediaType, MediaError> output_available_type(std::uint32_t stream,
                                                                       std::uint32_t index) = 0;
    virtual std::expected<MediaType, MediaError> current_output_type(std::uint32_t stream) = 0;
    // Ends an asynchronous transform's work.
    virtual void shutdown() = 0;
};

class EncoderActivate {
  public:
    virtual ~EncoderActivate() = default;
    // The encoder's name for people; none when it cannot be read.
    virtual std::optional<std::u16string> friendly_name() = 0;
    virtual std::expected<std::unique_ptr<EncoderTransform>, MediaError> activate() = 0;
    virtual void shutdown_object() = 0;
};

struct EncoderList {
    std::vector<std::unique_ptr<EncoderActivate>> activates;
    // Why a kind of encoder is not offered on this machine (empty when nothing to say).
    std::string unavailable;
};

class EncoderCatalog {
  public:
    virtual ~EncoderCatalog() = default;
    // The encoders of the kind `flags` selects that take NV12 and give `output`; an error when
    // the system cannot be asked.
    virtual std::expected<EncoderList, MediaError> enumerate(std::uint32_t flags,
                                                             VideoSubtype output) = 0;
};

// This machine's encoders.
std::shared_ptr<EncoderCatalog> system_encoders();

}  // namespace lumenvale::platform
