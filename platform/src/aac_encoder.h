// The AAC encoders the system offers, as media transforms: enumerate them, activate one, give it
// its input and output types, then feed it PCM samples and take the encoded access units.
//
// On Linux the one encoder is libavcodec's native AAC encoder (AAC-LC, raw access units). The
// caller chooses the types and keeps the timing; the transform checks that it can do what is
// asked and does it. A transform and its activation belong to one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/src/loopback_sound.h"

namespace lumenvale::platform {

// The transform wants its output read before it takes more input.
inline constexpr std::uint32_t encoder_not_accepting = 0xC00D36B5;
// The transform has no output until it gets more input.
inline constexpr std::uint32_t encoder_needs_more_input = 0xC00D6D72;
// No encoder of the asked kind exists.
inline constexpr std::uint32_t encoder_not_found = 0xC00D5212;

enum class AudioSubtype { pcm, aac };

// An audio media type. The AAC fields matter only for the AAC subtype: the payload type (0:
// raw access units) and the profile-level indication (0x29: AAC-LC, level 2).
struct AudioMediaType {
    AudioSubtype subtype = AudioSubtype::pcm;
    std::uint32_t bits_per_sample = 0;
    std::uint32_t samples_per_second = 0;
    std::uint32_t channels = 0;
    std::uint32_t block_align = 0;
    std::uint32_t average_bytes_per_second = 0;
    std::uint32_t aac_payload_type = 0;
    std::uint32_t aac_profile_level = 0;
};

// One encoded access unit and its presentation time in 100-ns units, when the encoder gave one.
struct EncodedSample {
    std::optional<std::int64_t> time;
    std::vector<std::uint8_t> bytes;
};

class AudioTransform {
  public:
    virtual ~AudioTransform() = default;
    virtual std::expected<void, AudioError> set_input_type(const AudioMediaType& type) = 0;
    virtual std::expected<void, AudioError> set_output_type(const AudioMediaType& type) = 0;
    virtual std::expected<void, AudioError> begin_streaming() = 0;
    // One block of interleaved PCM in the input type, with its time and duration (100-ns units).
    // Fails with `encoder_not_accepting` while output waits to be read.
    virtual std::expected<void, AudioError> process_input(std::span<const std::uint8_t> pcm,
                                                          std::int64_t time,
                                                          std::int64_t duration) = 0;
    // The next encoded unit; fails with `encoder_needs_more_input` when none is ready.
    virtual std::expected<EncodedSample, AudioError> process_output() = 0;
    virtual void end_of_stream() = 0;
};

// One encoder the system offers, not yet made.
class AudioTransformActivation {
  public:
    virtual ~AudioTransformActivation() = default;
    virtual std::expected<std::unique_ptr<AudioTransform>, AudioError> activate() = 0;
    // Lets go of whatever the activation made; the transform must not be used afterwards.
    virtual void shutdown() = 0;
};

// The encoders that turn 16-bit PCM into AAC, best first; an empty list when there is none.
std::expected<std::vector<std::unique_ptr<AudioTransformActivation>>, AudioError>
enumerate_aac_encoders();

}  // namespace lumenvale::platform
