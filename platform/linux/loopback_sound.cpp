// Loopback capture through PulseAudio: the default sink's monitor source, read by a record
// stream on a main loop of our own that every call steps without blocking (or, while connecting,
// with a deadline).
#include "platform/src/loopback_sound.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace lumenvale::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long connecting, asking the server and setting a stream up may take.
constexpr auto server_answer_limit = std::chrono::seconds{5};
// The record stream hands over data at least this often.
constexpr std::uint32_t fragment_milliseconds = 10;

// Codes for failures that PulseAudio itself has no code for.
constexpr std::uint32_t no_default_sink_code = PA_ERR_NOENTITY;
constexpr std::uint32_t bad_call_code = PA_ERR_BADSTATE;

AudioError pulse_error(int code) {
    return AudioError{static_cast<std::uint32_t>(code), pa_strerror(code)};
}

// One connection to the server: a main loop and a context on it. Shared by the endpoints and
// every device and client made from it, so it outlives them all.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_mainloop_free(loop_);
    }

    std::expected<void, AudioError> connect(const std::optional<std::string>& server) {
        loop_ = pa_mainloop_new();
        if (loop_ == nullptr) return std::unexpected(pulse_error(PA_ERR_INTERNAL));
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "lumenvale-host");
        if (context_ == nullptr) return std::unexpected(pulse_error(PA_ERR_INTERNAL));
        if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0)
            return std::unexpected(error());
        bool settled = run_until([&] {
            auto state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
        if (!settled) return std::unexpected(pulse_error(PA_ERR_TIMEOUT));
        return std::unexpected(error());
    }

    bool usable() const {
        return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
    }
    pa_context* context() const { return context_; }
    AudioError error() const {
        int code = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
        return pulse_error(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
    }

    // Runs the loop until `done` answers true, the connection fails or the time limit passes;
    // answers whether `done` came true.
    bool run_until(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + server_answer_limit;
        while (!done()) {
            auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            if (pa_mainloop_prepare(
                    loop_, static_cast<int>(std::min<std::int64_t>(left.count(), 100'000))) < 0 ||
                pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
                return false;
            if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
                return done();
        }
        return true;
    }

    // Handles whatever is pending now without waiting.
    void step() {
        for (int i = 0; i < 64 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
        }
    }

    // Waits for an introspection or stream operation to finish.
    bool finish(pa_operation* operation) {
        if (operation == nullptr) return false;
        bool done =
            run_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done && usable();
    }

  private:
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// What the server says of one sink.
struct SinkFacts {
    std::string name;
    std::string monitor_source;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// Speaker bits for the channel positions a wave format can name.
std::uint32_t speaker_bit(pa_channel_position_t position) {
    switch (position) {
        case PA_CHANNEL_POSITION_FRONT_LEFT:
            return 0x1;
        case PA_CHANNEL_POSITION_FRONT_RIGHT:
            return 0x2;
        case PA_CHANNEL_POSITION_MONO:
        case PA_CHANNEL_POSITION_FRONT_CENTER:
            return 0x4;
        case PA_CHANNEL_POSITION_LFE:
            return 0x8;
        case PA_CHANNEL_POSITION_REAR_LEFT:
            return 0x10;
        case PA_CHANNEL_POSITION_REAR_RIGHT:
            return 0x20;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
            return 0x40;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
            return 0x80;
        case PA_CHANNEL_POSITION_REAR_CENTER:
            return 0x100;
        case PA_CHANNEL_POSITION_SIDE_LEFT:
            return 0x200;
        case PA_CHANNEL_POSITION_SIDE_RIGHT:
            return 0x400;
        case PA_CHANNEL_POSITION_TOP_CENTER:
            return 0x800;
        case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
            return 0x1000;
        case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
            return 0x2000;
        case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
            return 0x4000;
        case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
            return 0x8000;
        case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
            return 0x10000;
        case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
            return 0x20000;
        default:
            return 0;
    }
}

// The sample formats that read back as they are; any other is captured as 32-bit float, which
// the server converts to.
pa_sample_format_t capture_sample_format(pa_sample_format_t device) {
    switch (device) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_FLOAT32LE:
            return device;
        default:
            return PA_SAMPLE_FLOAT32LE;
    }
}

// The mix format of a sink: its rate and channel count, its sample format where that reads back
// as it is, and its channels in the order wave formats use.
struct MixFormat {
    WaveFormat wave;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

MixFormat mix_format_of(const SinkFacts& sink) {
    MixFormat mix;
    mix.spec = sink.spec;
    mix.spec.format = capture_sample_format(sink.spec.format);
    pa_channel_map_init_extend(&mix.map, sink.spec.channels, PA_CHANNEL_MAP_WAVEEX);
    const bool is_float = mix.spec.format == PA_SAMPLE_FLOAT32LE;
    const auto bits = static_cast<std::uint16_t>(pa_sample_size_of_format(mix.spec.format) * 8);
    WaveFormat& w = mix.wave;
    w.tag = wave_format_extensible;
    w.channels = mix.spec.channels;
    w.samples_per_second = mix.spec.rate;
    w.block_align = static_cast<std::uint16_t>(pa_frame_size(&mix.spec));
    w.average_bytes_per_second = w.block_align * mix.spec.rate;
    w.bits_per_sample = bits;
    w.extra_size = 22;
    w.valid_bits_per_sample = bits;
    for (unsigned i = 0; i < mix.map.channels; ++i) w.channel_mask |= speaker_bit(mix.map.map[i]);
    const std::uint16_t sub_tag = is_float ? wave_format_ieee_float : wave_format_pcm;
    w.sub_format[0] = static_cast<std::uint8_t>(sub_tag & 0xFF);
    w.sub_format[1] = static_cast<std::uint8_t>(sub_tag >> 8);
    std::memcpy(w.sub_format.data() + 4, wave_sub_format_tail.data(), wave_sub_format_tail.size());
    return mix;
}

// The PulseAudio sample spec for a wanted PCM format; none when it cannot be asked for.
std::optional<pa_sample_spec> spec_for(const WaveFormat& format) {
    std::uint16_t tag = format.tag;
    if (tag == wave_format_extensible && format.extra_size >= 22)
        tag = static_cast<std::uint16_t>(format.sub_format[0] | format.sub_format[1] << 8);
    pa_sample_spec spec{};
    if (tag == wave_format_pcm && format.bits_per_sample == 16)
        spec.format = PA_SAMPLE_S16LE;
    else if (tag == wave_format_pcm && format.bits_per_sample == 24)
        spec.format = PA_SAMPLE_S24LE;
    else if (tag == wave_format_pcm && format.bits_per_sample == 32)
        spec.format = PA_SAMPLE_S32LE;
    else if (tag == wave_format_ieee_float && format.bits_per_sample == 32)
        spec.format = PA_SAMPLE_FLOAT32LE;
    else
        return std::nullopt;
    spec.rate = format.samples_per_second;
    spec.channels = static_cast<std::uint8_t>(format.channels);
    if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) return std::nullopt;
    return spec;
}

class PulseLoopbackClient final : public LoopbackClient {
  public:
    PulseLoopbackClient(std::shared_ptr<Connection> connection, SinkFacts sink)
        : connection_(std::move(connection)), sink_(std::move(sink)), mix_(mix_format_of(sink_)) {}

    ~PulseLoopbackClient() override {
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    std::expected<void, AudioError> initialize(std::uint32_t flags, std::int64_t buffer_duration,
                                               const WaveFormat& format) override {
        if (stream_ != nullptr) return std::unexpected(pulse_error(bad_call_code));
        if (!connection_->usable()) return std::unexpected(connection_->error());
        pa_sample_spec spec{};
        pa_channel_map map{};
        if ((flags & audio_stream_autoconvert_pcm) != 0) {
            auto wanted = spec_for(format);
            if (!wanted) return std::unexpected(pulse_error(PA_ERR_NOTSUPPORTED));
            spec = *wanted;
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
        } else {
            if (format.channels != mix_.wave.channels ||
                format.samples_per_second != mix_.wave.samples_per_second ||
                format.bits_per_sample != mix_.wave.bits_per_sample ||
                format.block_align != mix_.wave.block_align)
                return std::unexpected(pulse_error(PA_ERR_NOTSUPPORTED));
            spec = mix_.spec;
            map = mix_.map;
        }
        stream_ = pa_stream_new(connection_->context(), "loopback", &spec, &map);
        if (stream_ == nullptr) return std::unexpected(connection_->error());
        frame_size_ = pa_frame_size(&spec);

        // The buffer holds the asked duration; data is handed over in 10 ms fragments.
        const auto bytes_per_second = pa_bytes_per_second(&spec);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(
            bytes_per_second *
            static_cast<std::uint64_t>(std::max<std::int64_t>(buffer_duration, 0)) / 10'000'000);
        attr.maxlength =
            std::max<std::uint32_t>(attr.maxlength, frame_size_) / frame_size_ * frame_size_;
        attr.fragsize =
            static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_milliseconds * 1000, &spec));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        const auto stream_flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, sink_.monitor_source.c_str(), &attr, stream_flags) <
            0)
            return std::unexpected(connection_->error());
        bool settled = connection_->run_until([&] {
            auto state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
        if (!settled && connection_->usable()) return std::unexpected(pulse_error(PA_ERR_TIMEOUT));
        return std::unexpected(connection_->error());
    }

    std::expected<WaveFormat, AudioError> mix_format() override { return mix_.wave; }

    std::expected<void, AudioError> start() override { return cork(false); }

    void stop() override {
        if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) (void)cork(true);
    }

    std::expected<std::uint32_t, AudioError> next_packet_size() override {
        if (stream_ == nullptr) return std::unexpected(pulse_error(bad_call_code));
        if (peeked_) return peeked_frames_;
        // The stream's and the connection's states change only while the main loop runs, so
        // they are looked at after running it. (Every libpulse call costs a system call of its
        // own: the fewer, the cheaper each round of polling.)
        std::size_t readable = pa_stream_readable_size(stream_);
        // What the server sent is read off the socket once per round of polling: while fragments
        // read in this round wait, and right after they were all taken, there is nothing to ask.
        if (readable == 0 && Clock::now() - last_step_ >= std::chrono::milliseconds(1)) {
            connection_->step();
            last_step_ = Clock::now();
            if (auto ready = ensure_ready(); !ready) return std::unexpected(ready.error());
            readable = pa_stream_readable_size(stream_);
        }
        if (readable == static_cast<std::size_t>(-1)) return std::unexpected(connection_->error());
        if (readable == 0) return 0;
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0)
            return std::unexpected(connection_->error());
        if (bytes == 0) return 0;  // nothing buffered after all (no fragment to drop)
        peeked_ = true;
        peeked_data_ = static_cast<const std::uint8_t*>(data);
        peeked_frames_ = static_cast<std::uint32_t>(bytes / frame_size_);
        return peeked_frames_;
    }

    std::expected<CapturePacket, AudioError> get_buffer() override {
        if (!peeked_) {
            auto frames = next_packet_size();
            if (!frames) return std::unexpected(frames.error());
        }
        CapturePacket packet;
        packet.data = peeked_ ? peeked_data_ : nullptr;
        packet.frames = peeked_ ? peeked_frames_ : 0;
        // A hole in the stream (no data) is silence.
        packet.flags = packet.data == nullptr ? audio_buffer_silent : 0;
        return packet;
    }

    std::expected<void, AudioError> release_buffer(std::uint32_t) override {
        if (!peeked_) return {};
        peeked_ = false;
        peeked_data_ = nullptr;
        peeked_frames_ = 0;
        if (pa_stream_drop(stream_) < 0) return std::unexpected(connection_->error());
        return {};
    }

  private:
    std::expected<void, AudioError> ensure_ready() {
        if (stream_ == nullptr) return std::unexpected(pulse_error(bad_call_code));
        if (!connection_->usable()) return std::unexpected(connection_->error());
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return std::unexpected(pulse_error(PA_ERR_NOENTITY));
        return {};
    }

    std::expected<void, AudioError> cork(bool on) {
        if (auto ready = ensure_ready(); !ready) return std::unexpected(ready.error());
        if (!connection_->finish(pa_stream_cork(stream_, on ? 1 : 0, nullptr, nullptr)))
            return std::unexpected(connection_->error());
        return {};
    }

    std::shared_ptr<Connection> connection_;
    SinkFacts sink_;
    MixFormat mix_;
    pa_stream* stream_ = nullptr;
    std::size_t frame_size_ = 1;
    Clock::time_point last_step_;
    bool peeked_ = false;
    const std::uint8_t* peeked_data_ = nullptr;
    std::uint32_t peeked_frames_ = 0;
};

class PulseDevice final : public PlaybackDevice {
  public:
    PulseDevice(std::shared_ptr<Connection> connection, SinkFacts sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    std::string id() const override { return sink_.name; }

    std::expected<std::unique_ptr<LoopbackClient>, AudioError> activate() override {
        if (!connection_->usable()) return std::unexpected(connection_->error());
        return std::make_unique<PulseLoopbackClient>(connection_, sink_);
    }

  private:
    std::shared_ptr<Connection> connection_;
    SinkFacts sink_;
};

class PulseEndpoints final : public AudioEndpoints {
  public:
    explicit PulseEndpoints(std::optional<std::string> server) : server_(std::move(server)) {}

    std::expected<void, AudioError> connect() {
        auto connection = std::make_shared<Connection>();
        if (auto connected = connection->connect(server_); !connected)
            return std::unexpected(connected.error());
        connection_ = std::move(connection);
        return {};
    }

    std::expected<std::unique_ptr<PlaybackDevice>, AudioError> default_render_endpoint() override {
        // A connection that broke (the server restarted) is made again.
        if (!connection_ || !connection_->usable()) {
            if (auto connected = connect(); !connected) return std::unexpected(connected.error());
        }
        std::string default_sink;
        bool answered = false;
        auto on_server = [](pa_context*, const pa_server_info* info, void* out) {
            auto* self = static_cast<std::pair<std::string*, bool*>*>(out);
            if (info != nullptr && info->default_sink_name != nullptr)
                *self->first = info->default_sink_name;
            *self->second = true;
        };
        std::pair<std::string*, bool*> server_out{&default_sink, &answered};
        if (!connection_->finish(
                pa_context_get_server_info(connection_->context(), on_server, &server_out)) ||
            !answered)
            return std::unexpected(connection_->error());
        if (default_sink.empty())
            return std::unexpected(AudioError{no_default_sink_code, "there is no playback device"});

        std::optional<SinkFacts> facts;
        auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* out) {
            if (eol != 0 || info == nullptr) return;
            auto& facts = *static_cast<std::optional<SinkFacts>*>(out);
            facts =
                SinkFacts{info->name, info->monitor_source_name ? info->monitor_source_name : "",
                          info->sample_spec, info->channel_map};
        };
        if (!connection_->finish(pa_context_get_sink_info_by_name(
                connection_->context(), default_sink.c_str(), on_sink, &facts)))
            return std::unexpected(connection_->error());
        if (!facts || facts->monitor_source.empty())
            return std::unexpected(AudioError{no_default_sink_code, "there is no playback device"});
        return std::make_unique<PulseDevice>(connection_, std::move(*facts));
    }

  private:
    std::optional<std::string> server_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace

std::expected<std::unique_ptr<AudioEndpoints>, AudioError> open_audio_endpoints(
    std::optional<std::string> server) {
    // Connecting waits for the first device query, so that a server that comes up later is
    // still found.
    return std::make_unique<PulseEndpoints>(std::move(server));
}

}  // namespace lumenvale::platform
