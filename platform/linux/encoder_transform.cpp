// Video encoder transforms on libavcodec: libx265 and libx264 in software, the VAAPI encoders
// where a render node exists.
#include "platform/src/encoder_transform.h"
#include "platform/src/leak_checks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace lumenvale::platform {

namespace {

MediaError av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return {static_cast<std::uint32_t>(code), text};
}

MediaError invalid_type(const char* what) {
    // The code of a media type the transform does not take.
    return {0xC00D36B4,
            std::string("The data specified for the media type is invalid (") + what + ")."};
}

void quiet_library_logs() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// The first render node, through which VAAPI reaches a graphics processor.
std::optional<std::string> render_node() {
    for (int minor = 128; minor < 192; ++minor) {
        std::string path = "/dev/dri/renderD" + std::to_string(minor);
        std::error_code error;
        if (std::filesystem::exists(path, error)) return path;
    }
    return std::nullopt;
}

// The processors the calling thread may run on, when the system says.
std::optional<cpu_set_t> current_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    return set;
}

// libx265 moves each of its threads onto every processor of its NUMA node as the thread starts
// (through libnuma), which takes it off the processors this process was confined to (taskset,
// a service's CPU affinity). Every thread of the process that may run outside `allowed` is
// brought back inside it; threads already inside are left alone.
void keep_threads_within(const cpu_set_t& allowed) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long tid = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || *end != '\0') continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0) continue;
        cpu_set_t inside;
        CPU_AND(&inside, &set, &allowed);
        if (CPU_EQUAL(&inside, &set)) continue;
        if (CPU_COUNT(&inside) == 0) inside = allowed;
        (void)::sched_setaffinity(static_cast<pid_t>(tid), sizeof inside, &inside);
    }
}

// libx265's thread pool for a process that may run on `allowed` only. Left to itself, libx265
// starts a worker for every processor of the machine (of each NUMA node), whatever the process's
// affinity: on 2 allowed processors of 8, eight workers take turns on two, which costs CPU and
// time a frame. The pool is sized to the allowed processors instead; nothing is set when every
// processor is allowed. The frame threads stay as low latency sets them (one): with more, a
// frame comes out only when later ones go in, and a screen that stops changing would keep its
// last pictures inside the encoder.
std::string x265_thread_params(const cpu_set_t& allowed) {
    const int count = CPU_COUNT(&allowed);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (count <= 0 || online <= 0 || count >= online) return {};
    return ":pools=" + std::to_string(count);
}

// How many frames after an encoder opens its threads are checked: they take their processors
// as they first run, which on a busy machine can be a few frames after the open.
constexpr int frames_to_confine = 30;

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct BufferDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};

class LibavTransform;

class LibavCodecApi final : public CodecApi {
  public:
    std::expected<void, MediaError> set_value(CodecSetting setting, std::uint32_t value) override {
        switch (setting) {
            case CodecSetting::low_latency_mode:
                low_latency = value != 0;
                break;
            case CodecSetting::rate_control_mode:
                constant_rate = value == 0;
                break;
            case CodecSetting::mean_bit_rate:
                mean_bit_rate = value;
                break;
            case CodecSetting::b_picture_count:
                b_pictures = value;
                break;
            case CodecSetting::gop_size:
                gop_size = value;
                break;
            case CodecSetting::force_key_frame:
                force_key_frame = value != 0;
                break;
        }
        return {};
    }

    bool low_latency = false;
    bool constant_rate = false;
    std::uint32_t mean_bit_rate = 0;
    std::uint32_t b_pictures = 0;
    std::uint32_t gop_size = 0;
    bool force_key_frame = false;
};

class LibavTransform final : public EncoderTransform {
  public:
    LibavTransform(const AVCodec* codec, VideoSubtype subtype, std::optional<std::string> device)
        : codec_(codec), subtype_(subtype), device_(std::move(device)) {}

    std::expected<std::optional<bool>, MediaError> async_attribute() override { return false; }
    std::expected<void, MediaError> unlock_async() override { return {}; }
    TransformEvents* events() override { return nullptr; }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> stream_ids() override {
        return std::nullopt;
    }
    CodecApi* codec_api() override { return &settings_; }

    std::expected<void, MediaError> set_output_type(std::uint32_t, const MediaType& type) override {
        if (type.subtype != subtype_) return std::unexpected(invalid_type("output subtype"));
        if (type.width == 0 || type.height == 0 || type.width % 2 || type.height % 2)
            return std::unexpected(invalid_type("frame size"));
        output_ = type;
        return {};
    }

    std::expected<void, MediaError> set_input_type(std::uint32_t, const MediaType& type) override {
        if (!output_) return std::unexpected(invalid_type("no output type yet"));
        if (type.subtype != VideoSubtype::nv12) return std::unexpected(invalid_type("input"));
        if (type.width != output_->width || type.height != output_->height)
            return std::unexpected(invalid_type("input frame size"));
        return open();
    }

    std::expected<OutputStreamInfo, MediaError> output_stream_info(std::uint32_t) override {
        return OutputStreamInfo{output_stream_flags::provides_samples, 0};
    }

    std::expected<void, MediaError> process_message(std::uint32_t) override { return {}; }

    std::expected<void, MediaError> process_input(std::uint32_t, base::ByteView nv12,
                                                  std::int64_t time, std::int64_t) override {
        if (!context_) return std::unexpected(MediaError::from_code(media_code::not_accepting));
        const std::size_t luma = std::size_t{output_->width} * output_->height;
        if (nv12.size() < luma * 3 / 2) return std::unexpected(invalid_type("frame bytes"));
        if (settings_.force_key_frame && refilled_since(time)) {
            if (auto reopened = open(); !reopened) return reopened;
        }
        std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
        frame->format = AV_PIX_FMT_NV12;
        frame->width = static_cast<int>(output_->width);
        frame->height = static_cast<int>(output_->height);
        // The frame borrows the caller's bytes; the encoders copy a picture in before
        // `avcodec_receive_packet` returns, which the caller runs before the bytes change.
        frame->buf[0] = av_buffer_create(
            const_cast<std::uint8_t*>(nv12.data()), nv12.size(), [](void*, std::uint8_t*) {},
            nullptr, AV_BUFFER_FLAG_READONLY);
        frame->data[0] = const_cast<std::uint8_t*>(nv12.data());
        frame->linesize[0] = static_cast<int>(output_->width);
        if (planar_chroma_) {
            // The encoder takes the chroma in two planes: U and V are separated, the luma is
            // still borrowed.
            const std::size_t quarter = luma / 4;
            chroma_planes_.resize(quarter * 2);
            const std::uint8_t* pairs = nv12.data() + luma;
            for (std::size_t i = 0; i < quarter; ++i) {
                chroma_planes_[i] = pairs[2 * i];
                chroma_planes_[quarter + i] = pairs[2 * i + 1];
            }
            frame->format = AV_PIX_FMT_YUV420P;
            frame->data[1] = chroma_planes_.data();
            frame->data[2] = chroma_planes_.data() + quarter;
            frame->linesize[1] = frame->linesize[2] = static_cast<int>(output_->width / 2);
        } else {
            frame->data[1] = frame->data[0] + luma;
            frame->linesize[1] = static_cast<int>(output_->width);
        }
        frame->pts = time;
        frame->color_range = AVCOL_RANGE_MPEG;
        frame->colorspace = AVCOL_SPC_BT709;
        frame->color_primaries = AVCOL_PRI_BT709;
        frame->color_trc = AVCOL_TRC_BT709;
        if (settings_.force_key_frame) {
            frame->pict_type = AV_PICTURE_TYPE_I;
            settings_.force_key_frame = false;
        }
        AVFrame* send = frame.get();
        std::unique_ptr<AVFrame, FrameDeleter> uploaded;
        if (hardware_frames_) {
            uploaded.reset(av_frame_alloc());
            if (int e = av_hwframe_get_buffer(hardware_frames_.get(), uploaded.get(), 0); e < 0)
                return std::unexpected(av_error(e));
            if (int e = av_hwframe_transfer_data(uploaded.get(), frame.get(), 0); e < 0)
                return std::unexpected(av_error(e));
            av_frame_copy_props(uploaded.get(), frame.get());
            send = uploaded.get();
        }
        int sent = avcodec_send_frame(context_.get(), send);
        if (sent >= 0) {
            ++in_flight_;
            last_time_ = time;
        }
        if (confine_frames_left_ > 0 && allowed_processors_) {
            --confine_frames_left_;
            keep_threads_within(*allowed_processors_);
        }
        if (sent == AVERROR(EAGAIN))
            return std::unexpected(MediaError::from_code(media_code::not_accepting));
        if (sent < 0) return std::unexpected(av_error(sent));
        return {};
    }

    std::expected<std::optional<OutputSample>, MediaError> process_output(std::uint32_t,
                                                                          base::Bytes*) override {
        if (!context_) return std::unexpected(MediaError::from_code(media_code::need_more_input));
        int got = avcodec_receive_packet(context_.get(), packet_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return std::unexpected(MediaError::from_code(media_code::need_more_input));
        if (got < 0) return std::unexpected(av_error(got));
        if (in_flight_ > 0) --in_flight_;
        OutputSample sample;
        sample.bytes.assign(packet_->data, packet_->data + packet_->size);
        sample.time = packet_->pts;
        av_packet_unref(packet_.get());
        return sample;
    }

    std::expected<MediaType, MediaError> output_available_type(std::uint32_t,
                                                               std::uint32_t index) override {
        if (!output_ || index != 0)
            return std::unexpected(MediaError::from_code(0xC00D36B9));  // no more types
        return *output_;
    }

    std::expected<MediaType, MediaError> current_output_type(std::uint32_t) override {
        if (!output_) return std::unexpected(invalid_type("no output type"));
        MediaType type = *output_;
        if (context_ && context_->extradata_size > 0)
            type.sequence_header =
                base::Bytes(context_->extradata, context_->extradata + context_->extradata_size);
        return type;
    }

    void shutdown() override {}

  private:
    // The encoders' rate control counts frames, not time: it takes every frame to last one
    // interval of the frame rate, and refills its rate buffer by that much a frame. A still
    // screen sends no frames, so a keyframe asked for after a pause would be charged against a
    // buffer that in truth refilled meanwhile, and each keyframe of an unchanged screen would
    // come out coarser than the one before (at 720p: 33, 28, 26, then 22 dB). After a pause at
    // least as long as the buffer, a keyframe starts the rate control afresh, as a full buffer
    // would have it: the keyframe refers to nothing before it, so a new encoder loses nothing,
    // and with no frame still inside the encoder no output is dropped.
    bool refilled_since(std::int64_t time) const {
        if (!last_time_ || in_flight_ != 0) return false;
        const AVCodecContext* c = context_.get();
        if (c->rc_buffer_size <= 0 || c->bit_rate <= 0) return false;
        // The buffer's span in the 100 ns units of the frame times.
        const std::int64_t span = static_cast<std::int64_t>(static_cast<double>(c->rc_buffer_size) /
                                                            static_cast<double>(c->bit_rate) * 1e7);
        return time - *last_time_ >= span;
    }

    bool takes_format(AVPixelFormat format) const {
        for (const AVPixelFormat* f = codec_->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f) {
            if (*f == format) return true;
        }
        return false;
    }

    std::expected<void, MediaError> open() {
        quiet_library_logs();
        context_.reset(avcodec_alloc_context3(codec_));
        if (!context_) return std::unexpected(av_error(AVERROR(ENOMEM)));
        AVCodecContext* c = context_.get();
        c->width = static_cast<int>(output_->width);
        c->height = static_cast<int>(output_->height);
        c->time_base = AVRational{1, 10'000'000};
        c->framerate = AVRational{static_cast<int>(output_->frame_rate_numerator),
                                  static_cast<int>(output_->frame_rate_denominator)};
        c->sample_aspect_ratio = AVRational{static_cast<int>(output_->pixel_aspect_numerator),
                                            static_cast<int>(output_->pixel_aspect_denominator)};
        c->pix_fmt = AV_PIX_FMT_NV12;
        planar_chroma_ = !takes_format(AV_PIX_FMT_NV12) && takes_format(AV_PIX_FMT_YUV420P);
        if (planar_chroma_) c->pix_fmt = AV_PIX_FMT_YUV420P;
        const std::uint32_t rate =
            settings_.mean_bit_rate ? settings_.mean_bit_rate : output_->average_bitrate;
        c->bit_rate = rate;
        if (settings_.constant_rate) {
            c->rc_max_rate = rate;
            c->rc_min_rate = rate;
            c->rc_buffer_size = static_cast<int>(rate / 2);
        }
        c->max_b_frames = static_cast<int>(settings_.b_pictures);
        if (settings_.gop_size) c->gop_size = static_cast<int>(settings_.gop_size);
        c->color_range = output_->nominal_range == 2 ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG;
        if (output_->yuv_matrix == 1) c->colorspace = AVCOL_SPC_BT709;
        if (output_->primaries == 2) c->color_primaries = AVCOL_PRI_BT709;
        if (output_->transfer_function == 5) c->color_trc = AVCOL_TRC_BT709;

        const std::string name = codec_->name;
        const bool is_h264 = subtype_ == VideoSubtype::h264;
        const std::string keyint = std::to_string(settings_.gop_size ? settings_.gop_size : 300);
        if (name == "libx264") {
            av_opt_set(c->priv_data, "preset", "veryfast", 0);
            if (settings_.low_latency) av_opt_set(c->priv_data, "tune", "zerolatency", 0);
            if (output_->profile == 77) av_opt_set(c->priv_data, "profile", "main", 0);
            av_opt_set(c->priv_data, "forced-idr", "1", 0);
            av_opt_set(c->priv_data, "x264-params", "scenecut=0", 0);
        } else if (name == "libx265") {
            av_opt_set(c->priv_data, "preset", "ultrafast", 0);
            if (settings_.low_latency) av_opt_set(c->priv_data, "tune", "zerolatency", 0);
            if (output_->profile == 1) av_opt_set(c->priv_data, "profile", "main", 0);
            av_opt_set(c->priv_data, "forced-idr", "1", 0);
            std::string params = "log-level=error:scenecut=0:repeat-headers=1:keyint=" + keyint +
                                 ":bframes=" + std::to_string(settings_.b_pictures);
            allowed_processors_ = current_processors();
            if (allowed_processors_) params += x265_thread_params(*allowed_processors_);
            av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
        } else if (device_) {
            // VAAPI: frames are uploaded to the device's surfaces.
            if (settings_.constant_rate) av_opt_set(c->priv_data, "rc_mode", "CBR", 0);
            if (is_h264 && output_->profile == 77) c->profile = FF_PROFILE_H264_MAIN;
            if (!is_h264 && output_->profile == 1) c->profile = FF_PROFILE_HEVC_MAIN;
            AVBufferRef* device = nullptr;
            if (int e = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, device_->c_str(),
                                               nullptr, 0);
                e < 0) {
                context_.reset();
                return std::unexpected(av_error(e));
            }
            hardware_device_.reset(device);
            hardware_frames_.reset(av_hwframe_ctx_alloc(device));
            auto* frames = reinterpret_cast<AVHWFramesContext*>(hardware_frames_->data);
            frames->format = AV_PIX_FMT_VAAPI;
            frames->sw_format = AV_PIX_FMT_NV12;
            frames->width = c->width;
            frames->height = c->height;
            frames->initial_pool_size = 4;
            if (int e = av_hwframe_ctx_init(hardware_frames_.get()); e < 0) {
                context_.reset();
                return std::unexpected(av_error(e));
            }
            c->pix_fmt = AV_PIX_FMT_VAAPI;
            c->hw_frames_ctx = av_buffer_ref(hardware_frames_.get());
        }
        if (int e = avcodec_open2(c, codec_, nullptr); e < 0) {
            context_.reset();
            return std::unexpected(av_error(e));
        }
        if (allowed_processors_) {
            keep_threads_within(*allowed_processors_);
            confine_frames_left_ = frames_to_confine;
        }
        packet_.reset(av_packet_alloc());
        in_flight_ = 0;
        return {};
    }

    const AVCodec* codec_;
    VideoSubtype subtype_;
    std::optional<std::string> device_;
    LibavCodecApi settings_;
    std::optional<MediaType> output_;
    bool planar_chroma_ = false;
    base::Bytes chroma_planes_;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    std::unique_ptr<AVBufferRef, BufferDeleter> hardware_device_;
    std::unique_ptr<AVBufferRef, BufferDeleter> hardware_frames_;
    // The processors the encoder's threads are kept on (libx265 only), and for how many more
    // frames they are checked.
    std::optional<cpu_set_t> allowed_processors_;
    int confine_frames_left_ = 0;
    // The time of the last frame handed to the encoder, and how many it holds that have not come
    // out yet.
    std::optional<std::int64_t> last_time_;
    int in_flight_ = 0;
};

class LibavActivate final : public EncoderActivate {
  public:
    LibavActivate(const AVCodec* codec, VideoSubtype subtype, std::optional<std::string> device)
        : codec_(codec), subtype_(subtype), device_(std::move(device)) {}

    std::optional<std::u16string> friendly_name() override {
        std::string name = codec_->name;
        return std::u16string(name.begin(), name.end());
    }
    std::expected<std::unique_ptr<EncoderTransform>, MediaError> activate() override {
        return std::make_unique<LibavTransform>(codec_, subtype_, device_);
    }
    void shutdown_object() override {}

  private:
    const AVCodec* codec_;
    VideoSubtype subtype_;
    std::optional<std::string> device_;
};

class LibavCatalog final : public EncoderCatalog {
  public:
    std::expected<EncoderList, MediaError> enumerate(std::uint32_t flags,
                                                     VideoSubtype output) override {
        EncoderList list;
        const bool hevc = output == VideoSubtype::hevc;
        if (output == VideoSubtype::nv12) return list;
        std::optional<std::string> device;
        const char* name = hevc ? "libx265" : "libx264";
        if (flags & encoder_flags::hardware) {
            device = render_node();
            if (!device) {
                list.unavailable =
                    "no render node (/dev/dri/renderD*); hardware video encoders "
                    "are not offered";
                return list;
            }
            name = hevc ? "hevc_vaapi" : "h264_vaapi";
        }
        if (const AVCodec* codec = avcodec_find_encoder_by_name(name))
            list.activates.push_back(std::make_unique<LibavActivate>(codec, output, device));
        return list;
    }
};

}  // namespace

std::shared_ptr<EncoderCatalog> system_encoders() {
    keep_leak_check_rules();
    static const auto catalog = std::make_shared<LibavCatalog>();
    return catalog;
}

}  // namespace lumenvale::platform
