// A scripted loopback device and AAC encoder for the sound thread's tests: what a real sound
// server cannot be made to do on demand (a mix format of any shape, a refused conversion, silent
// packets, failures at any step, a device that changes) and an encoder that records what it was
// given and answers what the test scripts. The test changes the script while the thread runs;
// every access goes through the script's mutex.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/src/sound/sound_source.h"
#include "lumenvale-base/src/clock.h"

namespace lumenvale::host::testing {

using platform::AudioError;

struct ScriptedPacket {
    std::vector<std::uint8_t> bytes;  // empty with `null_data` for a packet without data
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    bool null_data = false;
};

struct SoundScript {
    std::mutex mutex;

    // The device.
    std::string device_id = "speakers";
    std::optional<AudioError> endpoint_error;
    std::optional<AudioError> convert_error;  // the converting initialize fails with it
    platform::WaveFormat mix;
    std::optional<AudioError> mix_initialize_error;
    std::deque<ScriptedPacket> packets;
    std::optional<AudioError> packet_error;
    std::vector<std::uint32_t> initialize_flags;
    int started = 0;
    int stopped = 0;

    // The encoder.
    bool no_encoder = false;
    int encoders_opened = 0;
    int encoders_closed = 0;
    std::vector<std::int64_t> input_times;
    std::vector<std::size_t> input_sizes;
    std::vector<std::int16_t> input_samples;  // every sample given, in order
    int refuse_inputs = 0;                    // this many inputs answer "not accepting"
    // What each output carries; by default the input's time, and 3 bytes.
    std::deque<platform::EncodedSample> pending;
    bool echo_inputs = true;
};

class ScriptedClient final : public platform::LoopbackClient {
  public:
    explicit ScriptedClient(std::shared_ptr<SoundScript> script) : script_(std::move(script)) {}
    std::expected<void, AudioError> initialize(std::uint32_t flags, std::int64_t,
                                               const platform::WaveFormat&) override {
        std::lock_guard lock(script_->mutex);
        script_->initialize_flags.push_back(flags);
        if ((flags & platform::audio_stream_autoconvert_pcm) != 0) {
            if (script_->convert_error) return std::unexpected(*script_->convert_error);
        } else if (script_->mix_initialize_error) {
            return std::unexpected(*script_->mix_initialize_error);
        }
        return {};
    }
    std::expected<platform::WaveFormat, AudioError> mix_format() override {
        std::lock_guard lock(script_->mutex);
        return script_->mix;
    }
    std::expected<void, AudioError> start() override {
        std::lock_guard lock(script_->mutex);
        ++script_->started;
        return {};
    }
    void stop() override {
        std::lock_guard lock(script_->mutex);
        ++script_->stopped;
    }
    std::expected<std::uint32_t, AudioError> next_packet_size() override {
        std::lock_guard lock(script_->mutex);
        if (script_->packet_error) return std::unexpected(*script_->packet_error);
        return script_->packets.empty() ? 0 : script_->packets.front().frames;
    }
    std::expected<platform::CapturePacket, AudioError> get_buffer() override {
        std::lock_guard lock(script_->mutex);
        current_ = script_->packets.front();
        script_->packets.pop_front();
        return platform::CapturePacket{current_.null_data ? nullptr : current_.bytes.data(),
                                       current_.frames, current_.flags};
    }
    std::expected<void, AudioError> release_buffer(std::uint32_t) override { return {}; }

  private:
    std::shared_ptr<SoundScript> script_;
    ScriptedPacket current_;
};

class ScriptedDevice final : public platform::PlaybackDevice {
  public:
    ScriptedDevice(std::shared_ptr<SoundScript> script, std::string id)
        : script_(std::move(script)), id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::expected<std::unique_ptr<platform::LoopbackClient>, AudioError> activate() override {
        return std::make_unique<ScriptedClient>(script_);
    }

  private:
    std::shared_ptr<SoundScript> script_;
    std::string id_;
};

class ScriptedEndpoints final : public platform::AudioEndpoints {
  public:
    explicit ScriptedEndpoints(std::shared_ptr<SoundScript> script) : script_(std::move(script)) {}
    std::expected<std::unique_ptr<platform::PlaybackDevice>, AudioError> default_render_endpoint()
        override {
        std::lock_guard lock(script_->mutex);
        if (script_->endpoint_error) return std::unexpected(*script_->endpoint_error);
        return std::make_unique<ScriptedDevice>(script_, script_->device_id);
    }

  private:
    std::shared_ptr<SoundScript> script_;
};

class ScriptedAudioTransform final : public platform::AudioTransform {
  public:
    explicit ScriptedAudioTransform(std::shared_ptr<SoundScript> script)
        : script_(std::move(script)) {}
    std::expected<void, AudioError> set_input_type(const platform::AudioMediaType&) override {
        return {};
    }
    std::expected<void, AudioError> set_output_type(const platform::AudioMediaType&) override {
        return {};
    }
    std::expected<void, AudioError> begin_streaming() override { return {}; }
    std::expected<void, AudioError> process_input(std::span<const std::uint8_t> pcm,
                                                  std::int64_t time, std::int64_t) override {
        std::lock_guard lock(script_->mutex);
        if (script_->refuse_inputs > 0) {
            --script_->refuse_inputs;
            return std::unexpected(AudioError{platform::encoder_not_accepting, ""});
        }
        script_->input_times.push_back(time);
        script_->input_sizes.push_back(pcm.size());
        for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
            script_->input_samples.push_back(static_cast<std::int16_t>(pcm[i] | pcm[i + 1] << 8));
        if (script_->echo_inputs)
            script_->pending.push_back(platform::EncodedSample{time, {0xA0, 0xA1, 0xA2}});
        return {};
    }
    std::expected<platform::EncodedSample, AudioError> process_output() override {
        std::lock_guard lock(script_->mutex);
        if (script_->pending.empty())
            return std::unexpected(AudioError{platform::encoder_needs_more_input, ""});
        auto sample = std::move(script_->pending.front());
        script_->pending.pop_front();
        return sample;
    }
    void end_of_stream() override {}

  private:
    std::shared_ptr<SoundScript> script_;
};

class ScriptedActivation final : public platform::AudioTransformActivation {
  public:
    explicit ScriptedActivation(std::shared_ptr<SoundScript> script) : script_(std::move(script)) {}
    std::expected<std::unique_ptr<platform::AudioTransform>, AudioError> activate() override {
        std::lock_guard lock(script_->mutex);
        ++script_->encoders_opened;
        return std::make_unique<ScriptedAudioTransform>(script_);
    }
    void shutdown() override {
        std::lock_guard lock(script_->mutex);
        ++script_->encoders_closed;
    }

  private:
    std::shared_ptr<SoundScript> script_;
};

// A sound system over the script, on a manual clock that each sleep advances (with a short real
// pause, so the test thread gets its turn).
inline SoundSystem scripted_sound_system(std::shared_ptr<SoundScript> script,
                                         std::shared_ptr<base::ManualClock> clock) {
    SoundSystem system = system_sound();
    system.open_endpoints =
        [script]() -> std::expected<std::unique_ptr<platform::AudioEndpoints>, AudioError> {
        return std::make_unique<ScriptedEndpoints>(script);
    };
    system.enumerate_encoders = [script]()
        -> std::expected<std::vector<std::unique_ptr<platform::AudioTransformActivation>>,
                         AudioError> {
        std::vector<std::unique_ptr<platform::AudioTransformActivation>> list;
        std::lock_guard lock(script->mutex);
        if (!script->no_encoder) list.push_back(std::make_unique<ScriptedActivation>(script));
        return list;
    };
    system.clock = clock.get();
    system.sleep = [clock](std::chrono::milliseconds duration) {
        clock->advance(duration);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    // The clock must outlive the thread: the sleep function keeps it.
    return system;
}

// A packet of 48 kHz stereo 16-bit frames, all with the same left and right sample.
inline ScriptedPacket pcm_packet(std::uint32_t frames, std::int16_t left, std::int16_t right) {
    ScriptedPacket packet;
    packet.frames = frames;
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::int16_t v : {left, right}) {
            packet.bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
            packet.bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
    }
    return packet;
}

}  // namespace lumenvale::host::testing
