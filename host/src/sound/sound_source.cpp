#include "host/src/sound/sound_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/src/threads.h"

namespace lumenvale::host {

namespace {

using platform::AudioError;
using std::chrono::milliseconds;

constexpr float centre_weight = 0.70710677f;
constexpr std::size_t block_samples = aac_block_frames * 2;
constexpr milliseconds poll_interval{10};
constexpr milliseconds retry_step{100};
constexpr int retry_steps = 20;
constexpr auto device_check_interval = std::chrono::seconds{2};

constexpr platform::WaveFormat wanted_capture_format() {
    platform::WaveFormat format;
    format.tag = platform::wave_format_pcm;
    format.channels = 2;
    format.samples_per_second = sound_sample_rate;
    format.average_bytes_per_second = 192000;
    format.block_align = 4;
    format.bits_per_sample = 16;
    return format;
}

std::string hex_code(std::uint32_t code) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[code & 0xF]);
        code >>= 4;
    } while (code != 0);
    return "0x" + text;
}

// One sample of a device frame as a float in [-1, 1].
float read_sample(const std::uint8_t* at, const CaptureFormat& format) {
    if (format.is_float) {
        float value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    switch (format.bytes_per_sample) {
        case 2: {
            auto v = static_cast<std::int16_t>(at[0] | at[1] << 8);
            return static_cast<float>(v) * 0x1p-15f;
        }
        case 3: {
            std::int32_t v = at[0] | at[1] << 8 | at[2] << 16;
            if ((v & 0x800000) != 0) v -= 0x1000000;
            return static_cast<float>(v) * 0x1p-23f;
        }
        default: {
            auto v = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24);
            return static_cast<float>(v) * 0x1p-31f;
        }
    }
}

// How one attempt ended.
struct NoListeners {};
struct DeviceChanged {};
using AttemptEnd = std::variant<NoListeners, DeviceChanged, AudioError>;

platform::AudioMediaType pcm_input_type() {
    platform::AudioMediaType type;
    type.subtype = platform::AudioSubtype::pcm;
    type.bits_per_sample = 16;
    type.samples_per_second = sound_sample_rate;
    type.channels = sound_channels;
    type.block_align = 4;
    type.average_bytes_per_second = 192000;
    return type;
}

platform::AudioMediaType aac_output_type() {
    platform::AudioMediaType type;
    type.subtype = platform::AudioSubtype::aac;
    type.bits_per_sample = 16;
    type.samples_per_second = sound_sample_rate;
    type.channels = sound_channels;
    type.average_bytes_per_second = aac_average_bytes_per_second;
    type.aac_payload_type = 0;
    type.aac_profile_level = aac_profile_level;
    return type;
}

}  // namespace

std::optional<CaptureFormat> judge_mix_format(const platform::WaveFormat& format) {
    std::uint32_t tag = format.tag;
    bool centre_mix = false;
    if (format.tag == platform::wave_format_extensible) {
        if (format.extra_size < 22 ||
            !std::equal(platform::wave_sub_format_tail.begin(),
                        platform::wave_sub_format_tail.end(), format.sub_format.begin() + 4))
            return std::nullopt;
        tag = static_cast<std::uint32_t>(format.sub_format[0]) |
              static_cast<std::uint32_t>(format.sub_format[1]) << 8 |
              static_cast<std::uint32_t>(format.sub_format[2]) << 16 |
              static_cast<std::uint32_t>(format.sub_format[3]) << 24;
        constexpr std::uint32_t front_three = platform::speaker_front_left |
                                              platform::speaker_front_right |
                                              platform::speaker_front_center;
        centre_mix = format.channels >= 3 && (format.channel_mask & front_three) == front_three;
    } else {
        centre_mix = format.channels >= 3;
    }
    CaptureFormat capture;
    capture.bytes_per_sample = static_cast<std::uint16_t>(format.bits_per_sample / 8);
    if (tag == platform::wave_format_pcm) {
        if (capture.bytes_per_sample < 2 || capture.bytes_per_sample > 4) return std::nullopt;
        capture.is_float = false;
    } else if (tag == platform::wave_format_ieee_float) {
        if (capture.bytes_per_sample != 4) return std::nullopt;
        capture.is_float = true;
    } else {
        return std::nullopt;
    }
    if (format.channels == 0 || format.samples_per_second == 0 ||
        format.block_align < static_cast<std::uint32_t>(capture.bytes_per_sample) * format.channels)
        return std::nullopt;
    capture.mode = centre_mix ? 1 : 0;
    capture.channels = format.channels;
    capture.frame_size = format.block_align;
    capture.sample_rate = format.samples_per_second;
    return capture;
}

std::int16_t to_16_bits(double value) {
    // A value that is not a number stays out of both comparisons; it becomes 0.
    double clamped = std::isnan(value) ? 0.0 : std::clamp(value, -1.0, 1.0);
    double scaled = std::clamp(clamped * 32767.0, -32768.0, 32767.0);
    return static_cast<std::int16_t>(std::trunc(scaled));
}

void append_packet(const CaptureFormat& format, ResamplerState& resampler,
                   const platform::CapturePacket& packet, std::vector<std::int16_t>& samples) {
    const bool silent =
        (packet.flags & platform::audio_buffer_silent) != 0 || packet.data == nullptr;
    if (format.mode == 2) {
        const std::size_t count = static_cast<std::size_t>(packet.frames) * 2;
        const std::size_t at = samples.size();
        samples.resize(at + count, 0);
        if (!silent) {
            for (std::size_t i = 0; i < count; ++i)
                samples[at + i] =
                    static_cast<std::int16_t>(packet.data[2 * i] | packet.data[2 * i + 1] << 8);
        }
        return;
    }
    const double step = static_cast<double>(format.sample_rate) / sound_sample_rate;
    const std::uint16_t centre_channel =
        std::min<std::uint16_t>(format.centre, static_cast<std::uint16_t>(format.channels - 1));
    for (std::uint32_t f = 0; f < packet.frames; ++f) {
        float left = 0, right = 0;
        if (!silent) {
            const std::uint8_t* frame =
                packet.data + static_cast<std::size_t>(f) * format.frame_size;
            auto channel = [&](std::uint16_t c) {
                return read_sample(frame + static_cast<std::size_t>(c) * format.bytes_per_sample,
                                   format);
            };
            const float c = format.mode == 1 ? channel(centre_channel) * centre_weight : 0.0f;
            left = channel(0) + c;
            right = (format.channels > 1 ? channel(1) : channel(0)) + c;
        }
        if (!resampler.has_previous) {
            resampler.previous_left = left;
            resampler.previous_right = right;
        }
        while (resampler.phase < 1) {
            const double pl = resampler.previous_left, pr = resampler.previous_right;
            samples.push_back(to_16_bits(pl + (left - pl) * resampler.phase));
            samples.push_back(to_16_bits(pr + (right - pr) * resampler.phase));
            resampler.phase += step;
        }
        resampler.phase -= 1;
        resampler.has_previous = true;
        resampler.previous_left = left;
        resampler.previous_right = right;
    }
}

std::string capture_format_line(const CaptureFormat& format) {
    return "capturing sound at " + std::to_string(format.sample_rate) + " Hz, " +
           std::to_string(format.channels) + " channels, " +
           std::to_string(format.bytes_per_sample * 8) + " bits" +
           (format.is_float ? " float" : "") + ", converted here";
}

std::string sound_error_text(const AudioError& error) {
    if (error.description.empty()) return hex_code(error.code);
    return error.description + " (" + hex_code(error.code) + ")";
}

std::vector<std::uint8_t> aac_frame(std::uint64_t time_microseconds,
                                    std::span<const std::uint8_t> access_unit) {
    std::vector<std::uint8_t> frame(8 + access_unit.size());
    for (int i = 0; i < 8; ++i)
        frame[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(time_microseconds >> (56 - 8 * i));
    std::copy(access_unit.begin(), access_unit.end(), frame.begin() + 8);
    return frame;
}

// The encoder.

AacEncoder::AacEncoder(std::unique_ptr<platform::AudioTransformActivation> activation,
                       std::unique_ptr<platform::AudioTransform> transform)
    : activation_(std::move(activation)), transform_(std::move(transform)) {}

AacEncoder::~AacEncoder() {
    if (transform_) transform_->end_of_stream();
    if (activation_) activation_->shutdown();
    transform_.reset();
    activation_.reset();
}

std::expected<AacEncoder, AudioError> open_aac_encoder(const SoundSystem& system) {
    auto activations = system.enumerate_encoders();
    if (!activations) return std::unexpected(activations.error());
    if (activations->empty())
        return std::unexpected(
            AudioError{platform::encoder_not_found, std::string(no_aac_encoder_text)});
    AudioError last;
    for (auto& activation : *activations) {
        auto attempt =
            [&]() -> std::expected<std::unique_ptr<platform::AudioTransform>, AudioError> {
            auto transform = activation->activate();
            if (!transform) return std::unexpected(transform.error());
            if (auto r = (*transform)->set_input_type(pcm_input_type()); !r)
                return std::unexpected(r.error());
            if (auto r = (*transform)->set_output_type(aac_output_type()); !r)
                return std::unexpected(r.error());
            if (auto r = (*transform)->begin_streaming(); !r) return std::unexpected(r.error());
            return std::move(*transform);
        };
        auto transform = attempt();
        if (transform) return AacEncoder(std::move(activation), std::move(*transform));
        last = transform.error();
        activation->shutdown();
        activation.reset();
    }
    return std::unexpected(last);
}

std::expected<std::vector<std::vector<std::uint8_t>>, AudioError> encode_aac(AacEncoder& encoder) {
    std::vector<std::vector<std::uint8_t>> frames;
    while (true) {
        auto sample = encoder.transform().process_output();
        if (!sample) {
            if (sample.error().code == platform::encoder_needs_more_input) return frames;
            return std::unexpected(sample.error());
        }
        std::int64_t time = std::max<std::int64_t>(sample->time.value_or(0), 0) / 10;
        if (!sample->bytes.empty())
            frames.push_back(aac_frame(static_cast<std::uint64_t>(time), sample->bytes));
    }
}

bool aac_encoder_available(const SoundSystem& system) {
    try {
        return open_aac_encoder(system).has_value();
    } catch (...) {
        return false;
    }
}

// The system's services.

SoundSystem system_sound(std::optional<std::string> server) {
    SoundSystem system;
    system.open_endpoints = [server] { return platform::open_audio_endpoints(server); };
    system.enumerate_encoders = [] { return platform::enumerate_aac_encoders(); };
    system.clock = &base::system_clock();
    system.sleep = [](milliseconds duration) { std::this_thread::sleep_for(duration); };
    system.start_thread = [](const char* name, std::function<void()> body) {
        return platform::start_detached_thread(name, std::move(body));
    };
    return system;
}

// The stream handle.

SoundStream::~SoundStream() {
    if (source_) source_->remove_sound_listener(id_);
}

SoundStream& SoundStream::operator=(SoundStream&& other) noexcept {
    if (this != &other) {
        if (source_) source_->remove_sound_listener(id_);
        source_ = std::move(other.source_);
        id_ = other.id_;
    }
    return *this;
}

// The source.

SoundSource::SoundSource(LogSink log, SoundSystem system)
    : log_(std::move(log)), system_(std::move(system)) {}

std::shared_ptr<SoundSource> new_sound_source(LogSink log, SoundSystem system) {
    return std::make_shared<SoundSource>(std::move(log), std::move(system));
}

std::expected<SoundStream, std::string> SoundSource::start_sound_stream(SoundListener listener) {
    const std::uint64_t id = next_listener_id_.fetch_add(1);
    std::unique_lock lock(mutex_);
    listeners_.emplace_back(id, std::move(listener));
    if (!running_) {
        running_ = true;
        auto self = shared_from_this();
        auto started = system_.start_thread("sound", [self] { run_sound_thread(self); });
        if (!started) {
            running_ = false;
            std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
            return std::unexpected("can't start capturing sound: " + started.error());
        }
    }
    return SoundStream(shared_from_this(), id);
}

void SoundSource::remove_sound_listener(std::uint64_t id) {
    std::vector<SoundListener> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if (it->first == id) {
                dropped.push_back(std::move(it->second));
                it = listeners_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The sending ends are let go outside the lock.
}

bool SoundSource::no_sound_listeners() {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [](const auto& entry) { return entry.second.is_closed(); });
    if (!listeners_.empty()) return false;
    running_ = false;
    return true;
}

bool SoundSource::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void SoundSource::deliver(const std::vector<std::uint8_t>& frame) {
    std::lock_guard lock(mutex_);
    for (auto& [id, listener] : listeners_) (void)listener.try_send(frame);
}

// The sound thread.

namespace {

// Everything one attempt holds, released in reverse order when it ends.
struct Capture {
    std::unique_ptr<platform::PlaybackDevice> device;
    std::string device_id;
    std::unique_ptr<platform::LoopbackClient> client;
    std::optional<AacEncoder> encoder;
    CaptureFormat format;
};

std::expected<Capture, AudioError> open_device(platform::AudioEndpoints& endpoints,
                                               const SoundSystem& system, const LogSink& log) {
    Capture capture;
    auto device = endpoints.default_render_endpoint();
    if (!device) return std::unexpected(device.error());
    capture.device = std::move(*device);
    capture.device_id = capture.device->id();

    auto client = capture.device->activate();
    if (!client) return std::unexpected(client.error());
    auto converted = (*client)->initialize(platform::audio_stream_loopback |
                                               platform::audio_stream_autoconvert_pcm |
                                               platform::audio_stream_src_default_quality,
                                           loopback_buffer_duration, wanted_capture_format());
    if (converted) {
        capture.client = std::move(*client);
        capture.format = CaptureFormat{};
    } else {
        client->reset();
        auto second = capture.device->activate();
        if (!second) return std::unexpected(second.error());
        auto mix = (*second)->mix_format();
        if (!mix) return std::unexpected(mix.error());
        auto judged = judge_mix_format(*mix);
        auto initialized =
            (*second)->initialize(platform::audio_stream_loopback, loopback_buffer_duration, *mix);
        if (!initialized) return std::unexpected(initialized.error());
        if (!judged)
            return std::unexpected(
                AudioError{unsupported_format_code, std::string(unreadable_format_text)});
        capture.client = std::move(*second);
        capture.format = *judged;
    }

    auto encoder = open_aac_encoder(system);
    if (!encoder) return std::unexpected(encoder.error());
    capture.encoder.emplace(std::move(*encoder));
    if (auto started = capture.client->start(); !started) return std::unexpected(started.error());
    if (capture.format.mode != 2) log(capture_format_line(capture.format));
    return capture;
}

}  // namespace

void run_sound_thread(const std::shared_ptr<SoundSource>& source) {
    const SoundSystem& system = source->system_;
    const LogSink& log = source->log_;

    // Encodes the first block of `samples` and offers what the encoder gives back.
    auto encode_block =
        [&](AacEncoder& encoder,
            std::span<const std::int16_t> block) -> std::expected<void, AudioError> {
        std::vector<std::uint8_t> bytes(block.size() * 2);
        for (std::size_t i = 0; i < block.size(); ++i) {
            auto v = static_cast<std::uint16_t>(block[i]);
            bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        const auto time =
            static_cast<std::int64_t>(encoder.frames_submitted * 10'000'000 / sound_sample_rate);
        encoder.frames_submitted += aac_block_frames;
        std::vector<std::vector<std::uint8_t>> frames;
        auto given = encoder.transform().process_input(bytes, time, aac_block_duration);
        if (!given && given.error().code == platform::encoder_not_accepting) {
            auto drained = encode_aac(encoder);
            if (!drained) return std::unexpected(drained.error());
            frames = std::move(*drained);
            given = encoder.transform().process_input(bytes, time, aac_block_duration);
        }
        if (!given) return std::unexpected(given.error());
        auto ready = encode_aac(encoder);
        if (!ready) return std::unexpected(ready.error());
        for (auto& frame : *ready) frames.push_back(std::move(frame));
        for (const auto& frame : frames) source->deliver(frame);
        return {};
    };

    auto capture_loopback = [&](platform::AudioEndpoints& endpoints,
                                Capture& capture) -> AttemptEnd {
        std::vector<std::int16_t> samples;
        samples.reserve(4096);
        ResamplerState resampler;
        auto last_check = system.clock->now();
        system.sleep(poll_interval);
        if (source->no_sound_listeners()) return NoListeners{};
        while (true) {
            const auto now = system.clock->now();
            if (now - last_check > device_check_interval) {
                last_check = now;
                auto current = endpoints.default_render_endpoint();
                if (!current || (*current)->id() != capture.device_id) {
                    log("the playback device changed: capturing the new one");
                    return DeviceChanged{};
                }
            }
            auto size = capture.client->next_packet_size();
            if (!size) return size.error();
            while (*size != 0) {
                auto packet = capture.client->get_buffer();
                if (!packet) return packet.error();
                append_packet(capture.format, resampler, *packet, samples);
                if (auto released = capture.client->release_buffer(packet->frames); !released)
                    return released.error();
                size = capture.client->next_packet_size();
                if (!size) return size.error();
            }
            std::size_t taken = 0;
            while (samples.size() - taken >= block_samples) {
                auto encoded = encode_block(
                    *capture.encoder,
                    std::span<const std::int16_t>(samples).subspan(taken, block_samples));
                if (!encoded) return encoded.error();
                taken += block_samples;
            }
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
            system.sleep(poll_interval);
            if (source->no_sound_listeners()) return NoListeners{};
        }
    };

    try {
        auto endpoints = system.open_endpoints();
        std::optional<std::string> last_error;
        while (true) {
            if (source->no_sound_listeners()) return;
            AttemptEnd end = [&]() -> AttemptEnd {
                if (!endpoints) return endpoints.error();
                auto capture = open_device(**endpoints, system, log);
                if (!capture) return capture.error();
                AttemptEnd ended = capture_loopback(**endpoints, *capture);
                capture->client->stop();
                return ended;
            }();
            if (std::holds_alternative<NoListeners>(end)) return;
            if (std::holds_alternative<DeviceChanged>(end)) {
                last_error.reset();
                continue;
            }
            std::string text = sound_error_text(std::get<AudioError>(end));
            if (text != last_error) {
                log("no sound for phones: " + text);
                last_error = std::move(text);
            }
            for (int step = 0; step < retry_steps; ++step) {
                if (source->no_sound_listeners()) return;
                system.sleep(retry_step);
            }
        }
    } catch (...) {
        // A fault ends the thread; the next listener starts a new one.
        std::lock_guard lock(source->mutex_);
        source->running_ = false;
    }
}

}  // namespace lumenvale::host
