#include "host/src/screen/video_encoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/screen/desktop_input.h"

namespace lumenvale::host {

namespace {

using platform::MediaError;
using platform::VideoSubtype;
namespace media_code = platform::media_code;

constexpr std::int64_t frame_duration_100ns = 333'333;
constexpr std::uint32_t gop_frames = 300;
constexpr std::uint32_t profile_h264_main = 77;
constexpr std::uint32_t profile_hevc_main = 1;
constexpr auto async_input_deadline = std::chrono::seconds(1);
constexpr auto async_output_wait = std::chrono::milliseconds(30);
constexpr auto poll_pause = std::chrono::milliseconds(1);
constexpr std::uint32_t no_interface = 0x80004002;

struct Candidate {
    VideoSubtype subtype;
    bool hardware;
    bool is_h264;
    std::uint32_t flags;
};

constexpr std::array<Candidate, 4> candidates{{
    {VideoSubtype::hevc, true, false, 0x46},
    {VideoSubtype::h264, true, true, 0x46},
    {VideoSubtype::hevc, false, false, 0x41},
    {VideoSubtype::h264, false, true, 0x41},
}};

// Says once per process why a kind of encoder is missing on this machine.
void note_unavailable(const LogSink& log, const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    if (said.insert(text).second && log) log(text);
}

void set_colour_attributes(platform::MediaType& type) {
    type.yuv_matrix = 1;
    type.nominal_range = 2;
    type.primaries = 2;
    type.transfer_function = 5;
}

platform::MediaType video_type(VideoSubtype subtype, std::uint32_t width, std::uint32_t height) {
    platform::MediaType type;
    type.subtype = subtype;
    type.width = width;
    type.height = height;
    type.frame_rate_numerator = 30;
    type.frame_rate_denominator = 1;
    type.pixel_aspect_numerator = 1;
    type.pixel_aspect_denominator = 1;
    type.interlace_mode = 2;
    return type;
}

std::expected<void, MediaError> set_up(VideoEncoder& encoder, const Candidate& candidate) {
    auto transform = encoder.activate->activate();
    if (!transform) return std::unexpected(transform.error());
    encoder.transform = std::move(*transform);
    auto& t = *encoder.transform;
    if (candidate.hardware) {
        auto async = t.async_attribute();
        if (!async) return std::unexpected(async.error());
        if (async->value_or(false)) {
            if (auto unlocked = t.unlock_async(); !unlocked)
                return std::unexpected(unlocked.error());
            encoder.events = t.events();
            if (!encoder.events) return std::unexpected(MediaError::from_code(no_interface));
        }
    }
    if (auto ids = t.stream_ids()) {
        encoder.input_stream_id = ids->first;
        encoder.output_stream_id = ids->second;
    }
    const std::uint32_t bitrate = encoder_bitrate(encoder.width, encoder.height);
    encoder.codec_api = t.codec_api();
    if (auto* api = encoder.codec_api) {
        using platform::CodecSetting;
        (void)api->set_value(CodecSetting::low_latency_mode, 1);
        (void)api->set_value(CodecSetting::rate_control_mode, 0);
        (void)api->set_value(CodecSetting::mean_bit_rate, bitrate);
        (void)api->set_value(CodecSetting::b_picture_count, 0);
        (void)api->set_value(CodecSetting::gop_size, gop_frames);
    }
    auto output = video_type(candidate.subtype, encoder.width, encoder.height);
    output.average_bitrate = bitrate;
    output.profile = candidate.is_h264 ? profile_h264_main : profile_hevc_main;
    set_colour_attributes(output);
    if (auto set = t.set_output_type(encoder.output_stream_id, output); !set)
        return std::unexpected(set.error());
    auto input = video_type(VideoSubtype::nv12, encoder.width, encoder.height);
    set_colour_attributes(input);
    if (auto set = t.set_input_type(encoder.input_stream_id, input); !set)
        return std::unexpected(set.error());
    auto info = t.output_stream_info(encoder.output_stream_id);
    if (!info) return std::unexpected(info.error());
    encoder.provides_samples =
        (info->flags & (platform::output_stream_flags::provides_samples |
                        platform::output_stream_flags::can_provide_samples)) != 0;
    encoder.output_buffer_size =
        std::max<std::uint32_t>(info->buffer_size, encoder.width * encoder.height * 3 / 2);
    for (auto message : {platform::transform_message::begin_streaming,
                         platform::transform_message::start_of_stream}) {
        if (auto sent = t.process_message(message); !sent) return std::unexpected(sent.error());
    }
    return {};
}

enum class DrainResult { frame_or_nothing, need_input, format_changed };

// One output request.
std::expected<DrainResult, MediaError> drain_encoder_output(VideoEncoder& encoder,
                                                            std::vector<EncodedFrame>& frames) {
    auto& t = *encoder.transform;
    base::Bytes buffer;
    if (!encoder.provides_samples) buffer.resize(encoder.output_buffer_size);
    auto output =
        t.process_output(encoder.output_stream_id, encoder.provides_samples ? nullptr : &buffer);
    if (!output) {
        if (output.error().code == media_code::need_more_input) return DrainResult::need_input;
        if (output.error().code == media_code::stream_change) {
            auto type = t.output_available_type(encoder.output_stream_id, 0);
            if (!type) return std::unexpected(type.error());
            if (auto set = t.set_output_type(encoder.output_stream_id, *type); !set)
                return std::unexpected(set.error());
            encoder.sequence_header_read = false;
            encoder.format_changed = true;
            return DrainResult::format_changed;
        }
        return std::unexpected(output.error());
    }
    if (!encoder.sequence_header_read) {
        encoder.sequence_header_read = true;
        auto type = t.current_output_type(encoder.output_stream_id);
        if (type && type->sequence_header)
            collect_parameter_sets(encoder.parameter_sets, *type->sequence_header);
    }
    if (!*output) return DrainResult::frame_or_nothing;
    const std::int64_t time = std::max<std::int64_t>((*output)->time, 0) / 10;
    if (auto frame = to_length_prefixed(
            encoder.parameter_sets, (*output)->bytes, static_cast<std::uint64_t>(time),
            static_cast<std::uint16_t>(encoder.width), static_cast<std::uint16_t>(encoder.height)))
        frames.push_back(std::move(*frame));
    return DrainResult::frame_or_nothing;
}

std::expected<void, MediaError> drain_sync_encoder(VideoEncoder& encoder,
                                                   std::vector<EncodedFrame>& frames) {
    while (true) {
        auto result = drain_encoder_output(encoder, frames);
        if (!result) return std::unexpected(result.error());
        if (*result == DrainResult::need_input) return {};
    }
}

// One event of an asynchronous encoder; false when none was waiting.
std::expected<bool, MediaError> pump_encoder_events(VideoEncoder& encoder,
                                                    std::vector<EncodedFrame>& frames) {
    auto event = encoder.events->get_event();
    if (!event) {
        if (event.error().code == media_code::no_events_available) return false;
        return std::unexpected(event.error());
    }
    if (!*event) return false;
    if (**event == platform::transform_event::need_input) {
        ++encoder.pending_inputs;
    } else if (**event == platform::transform_event::have_output) {
        while (true) {
            auto result = drain_encoder_output(encoder, frames);
            if (!result) return std::unexpected(result.error());
            if (*result != DrainResult::format_changed) break;
        }
    }
    return true;
}

}  // namespace

VideoEncoder::~VideoEncoder() {
    shutdown_encoder(*this);
}

std::string encoder_preference() {
    if (user_desktop_only()) return "h264";
    const char* value = std::getenv("LUMENVALE_ENCODER");
    if (value == nullptr || !is_valid_utf8(value)) return {};
    return value;
}

EncoderEnvironment system_encoder_environment() {
    return {platform::system_encoders(), &base::system_clock(),
            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
            encoder_preference()};
}

std::uint32_t encoder_bitrate(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t bits = std::uint64_t{width} * height * 30 / 8;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bits, 2'000'000, 20'000'000));
}

std::expected<VideoEncoder, MediaError> open_video_encoder(
    std::uint32_t width, std::uint32_t height, const std::set<std::string>& failed_encoders,
    const LogSink& log, EncoderEnvironment& environment) {
    MediaError last_error = MediaError::from_code(media_code::codec_not_found);
    const std::string& preference = environment.preference;
    for (const auto& candidate : candidates) {
        if (candidate.hardware && preference.find("software") != std::string::npos) continue;
        if (candidate.is_h264 && preference.find("hevc") != std::string::npos) continue;
        if (!candidate.is_h264 && preference.find("h264") != std::string::npos) continue;
        auto listed = environment.catalog->enumerate(candidate.flags, candidate.subtype);
        if (!listed) continue;
        if (!listed->unavailable.empty()) note_unavailable(log, listed->unavailable);
        for (auto& activate : listed->activates) {
            std::string name = "an encoder";
            if (auto units = activate->friendly_name())
                name = utf16_to_utf8(*units, true).value_or("");
            if (failed_encoders.contains(name)) continue;
            VideoEncoder encoder(candidate.is_h264);
            encoder.name = name;
            encoder.width = width;
            encoder.height = height;
            encoder.activate = std::move(activate);
            auto ready = set_up(encoder, candidate);
            if (ready) return encoder;
            if (log) {
                log(name + " can't encode " + std::to_string(width) + "x" + std::to_string(height) +
                    ": " + ready.error().text());
            }
            last_error = ready.error();
            // A candidate that failed set-up gets only its activate shut down.
            encoder.transform.reset();
            encoder.events = nullptr;
            encoder.codec_api = nullptr;
        }
    }
    return std::unexpected(last_error);
}

std::expected<std::vector<EncodedFrame>, MediaError> encode_frame(VideoEncoder& encoder,
                                                                  base::ByteView nv12,
                                                                  std::int64_t time, bool force,
                                                                  EncoderEnvironment& environment) {
    std::vector<EncodedFrame> frames;
    auto& t = *encoder.transform;
    if (force && encoder.codec_api)
        (void)encoder.codec_api->set_value(platform::CodecSetting::force_key_frame, 1);
    if (encoder.events) {
        const base::Clock& clock = *environment.clock;
        const auto deadline = clock.now() + async_input_deadline;
        while (true) {
            if (encoder.pending_inputs > 0) {
                --encoder.pending_inputs;
                if (auto fed =
                        t.process_input(encoder.input_stream_id, nv12, time, frame_duration_100ns);
                    !fed)
                    return std::unexpected(fed.error());
                const auto started = clock.now();
                while (clock.now() - started < async_output_wait && frames.empty()) {
                    auto pumped = pump_encoder_events(encoder, frames);
                    if (!pumped) return std::unexpected(pumped.error());
                    if (!*pumped) environment.sleep(poll_pause);
                }
                while (true) {
                    auto pumped = pump_encoder_events(encoder, frames);
                    if (!pumped) return std::unexpected(pumped.error());
                    if (!*pumped) break;
                }
                return frames;
            }
            auto pumped = pump_encoder_events(encoder, frames);
            if (!pumped) return std::unexpected(pumped.error());
            if (*pumped) continue;
            if (clock.now() > deadline)
                return std::unexpected(
                    MediaError{media_code::not_accepting, "the encoder stopped asking for frames"});
            environment.sleep(poll_pause);
        }
    }
    auto fed = t.process_input(encoder.input_stream_id, nv12, time, frame_duration_100ns);
    if (!fed && fed.error().code == media_code::not_accepting) {
        if (auto drained = drain_sync_encoder(encoder, frames); !drained)
            return std::unexpected(drained.error());
        fed = t.process_input(encoder.input_stream_id, nv12, time, frame_duration_100ns);
    }
    if (!fed) return std::unexpected(fed.error());
    if (auto drained = drain_sync_encoder(encoder, frames); !drained)
        return std::unexpected(drained.error());
    return frames;
}

std::expected<std::vector<EncodedFrame>, MediaError> take_encoder_output(VideoEncoder& encoder) {
    std::vector<EncodedFrame> frames;
    if (!encoder.events) return frames;
    while (true) {
        auto pumped = pump_encoder_events(encoder, frames);
        if (!pumped) return std::unexpected(pumped.error());
        if (!*pumped) return frames;
    }
}

void shutdown_encoder(VideoEncoder& encoder) {
    if (encoder.transform) {
        (void)encoder.transform->process_message(platform::transform_message::end_streaming);
        if (encoder.events) encoder.transform->shutdown();
    }
    if (encoder.activate) encoder.activate->shutdown_object();
    encoder.transform.reset();
    encoder.activate.reset();
    encoder.codec_api = nullptr;
    encoder.events = nullptr;
}

}  // namespace lumenvale::host
