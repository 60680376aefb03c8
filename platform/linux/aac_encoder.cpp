// AAC through libavcodec's native encoder: 16-bit interleaved PCM in, raw AAC-LC access units
// out, with times in 100-ns units (the codec's time base) carried through from input to output.
#include "platform/src/aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cerrno>
#include <mutex>

namespace lumenvale::platform {
namespace {

constexpr std::uint32_t profile_level_aac_lc_level2 = 0x29;
constexpr std::uint32_t raw_aac_payload = 0;

AudioError av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return AudioError{static_cast<std::uint32_t>(code), text};
}

AudioError unsupported_type() {
    return av_error(AVERROR(EINVAL));
}

class LibavAacTransform final : public AudioTransform {
  public:
    explicit LibavAacTransform(const AVCodec* codec) : codec_(codec) {}
    ~LibavAacTransform() override { release(); }

    void release() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }

    std::expected<void, AudioError> set_input_type(const AudioMediaType& type) override {
        // Only the form the capture produces: 16-bit stereo, frames of 4 bytes.
        if (type.subtype != AudioSubtype::pcm || type.bits_per_sample != 16 || type.channels != 2 ||
            type.block_align != 4 || type.samples_per_second == 0 ||
            type.average_bytes_per_second != type.samples_per_second * 4)
            return std::unexpected(unsupported_type());
        input_ = type;
        return {};
    }

    std::expected<void, AudioError> set_output_type(const AudioMediaType& type) override {
        if (!input_ || type.subtype != AudioSubtype::aac ||
            type.samples_per_second != input_->samples_per_second ||
            type.channels != input_->channels || type.aac_payload_type != raw_aac_payload ||
            type.aac_profile_level != profile_level_aac_lc_level2 ||
            type.average_bytes_per_second == 0)
            return std::unexpected(unsupported_type());
        output_ = type;
        return {};
    }

    std::expected<void, AudioError> begin_streaming() override {
        if (!input_ || !output_) return std::unexpected(unsupported_type());
        if (context_ != nullptr) return {};
        context_ = avcodec_alloc_context3(codec_);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
            release();
            return std::unexpected(av_error(AVERROR(ENOMEM)));
        }
        context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        context_->sample_rate = static_cast<int>(output_->samples_per_second);
        av_channel_layout_default(&context_->ch_layout, static_cast<int>(output_->channels));
        context_->bit_rate = static_cast<std::int64_t>(output_->average_bytes_per_second) * 8;
        context_->profile = FF_PROFILE_AAC_LOW;
        // Times in and out are 100-ns units.
        context_->time_base = AVRational{1, 10'000'000};
        if (int opened = avcodec_open2(context_, codec_, nullptr); opened < 0) {
            AudioError error = av_error(opened);
            release();
            return std::unexpected(error);
        }
        // One frame buffer for the whole stream, refilled for each block.
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = context_->sample_rate;
        frame_->nb_samples = context_->frame_size;
        av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
        if (int got = av_frame_get_buffer(frame_, 0); got < 0) {
            AudioError error = av_error(got);
            release();
            return std::unexpected(error);
        }
        return {};
    }

    std::expected<void, AudioError> process_input(std::span<const std::uint8_t> pcm,
                                                  std::int64_t time, std::int64_t) override {
        if (context_ == nullptr) return std::unexpected(unsupported_type());
        const int frames = static_cast<int>(pcm.size() / 4);
        if (frames == 0 || pcm.size() % 4 != 0 || frames > context_->frame_size)
            return std::unexpected(unsupported_type());
        av_frame_unref(frame_);
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = context_->sample_rate;
        frame_->nb_samples = frames;
        av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
        if (int got = av_frame_get_buffer(frame_, 0); got < 0)
            return std::unexpected(av_error(got));
        // Interleaved 16-bit to one float plane per channel.
        auto* left = reinterpret_cast<float*>(frame_->data[0]);
        auto* right = reinterpret_cast<float*>(frame_->data[1]);
        for (int f = 0; f < frames; ++f) {
            const std::uint8_t* at = pcm.data() + static_cast<std::size_t>(f) * 4;
            auto l = static_cast<std::int16_t>(at[0] | at[1] << 8);
            auto r = static_cast<std::int16_t>(at[2] | at[3] << 8);
            left[f] = static_cast<float>(l) * (1.0f / 32768.0f);
            right[f] = static_cast<float>(r) * (1.0f / 32768.0f);
        }
        frame_->pts = time;
        int sent = avcodec_send_frame(context_, frame_);
        if (sent == AVERROR(EAGAIN))
            return std::unexpected(AudioError{encoder_not_accepting, "the encoder holds output"});
        if (sent < 0) return std::unexpected(av_error(sent));
        return {};
    }

    std::expected<EncodedSample, AudioError> process_output() override {
        if (context_ == nullptr) return std::unexpected(unsupported_type());
        int got = avcodec_receive_packet(context_, packet_);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return std::unexpected(AudioError{encoder_needs_more_input, "the encoder needs input"});
        if (got < 0) return std::unexpected(av_error(got));
        EncodedSample sample;
        if (packet_->pts != AV_NOPTS_VALUE) sample.time = packet_->pts;
        sample.bytes.assign(packet_->data, packet_->data + packet_->size);
        av_packet_unref(packet_);
        return sample;
    }

    void end_of_stream() override {
        // Nothing is drained: what the encoder still holds is given up with it.
    }

  private:
    const AVCodec* codec_;
    std::optional<AudioMediaType> input_;
    std::optional<AudioMediaType> output_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

class LibavAacActivation final : public AudioTransformActivation {
  public:
    explicit LibavAacActivation(const AVCodec* codec) : codec_(codec) {}

    std::expected<std::unique_ptr<AudioTransform>, AudioError> activate() override {
        return std::make_unique<LibavAacTransform>(codec_);
    }
    void shutdown() override {}

  private:
    const AVCodec* codec_;
};

}  // namespace

std::expected<std::vector<std::unique_ptr<AudioTransformActivation>>, AudioError>
enumerate_aac_encoders() {
    // The encoder's notes (its statistics when closing) would land in the host's log.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    });
    std::vector<std::unique_ptr<AudioTransformActivation>> found;
    // The native encoder, by name: other AAC encoders a build may carry are not used.
    if (const AVCodec* codec = avcodec_find_encoder_by_name("aac"); codec != nullptr)
        found.push_back(std::make_unique<LibavAacActivation>(codec));
    return found;
}

}  // namespace lumenvale::platform
