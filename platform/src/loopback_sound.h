// Loopback capture of the default playback device: what the PC plays, read back as PCM.
//
// The shapes follow a shared-mode audio client: the default render endpoint has an id text; a
// loopback client on it is initialised either with a wanted PCM format (the sound server
// converts) or with the device's own mix format, and is then polled for packets: the size of the
// next packet, the packet's frames and flags, its release. The caller keeps the format
// judgement, the conversion and the pacing.
//
// On Linux the endpoint is the default sink of a PulseAudio server and the loopback is a record
// stream on that sink's monitor source, driven by a PulseAudio main loop that the polling calls
// step without blocking. No thread is started. An `AudioEndpoints` and everything it hands out
// belong to the one thread that opened it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace lumenvale::platform {

// A failure of the sound or media layer: a code (shown in hexadecimal) and the text that
// describes it, empty when the layer gives none.
struct AudioError {
    std::uint32_t code = 0;
    std::string description;
    friend bool operator==(const AudioError&, const AudioError&) = default;
};

// Format tags and the extensible sub-format GUID's fixed tail.
inline constexpr std::uint16_t wave_format_pcm = 1;
inline constexpr std::uint16_t wave_format_ieee_float = 3;
inline constexpr std::uint16_t wave_format_extensible = 0xFFFE;
// Bytes 4..15 of every {xxxxxxxx-0000-0010-8000-00AA00389B71} sub-format GUID, in the GUID's
// memory order (Data2 and Data3 little-endian).
inline constexpr std::array<std::uint8_t, 12> wave_sub_format_tail = {
    0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Speaker positions of the extensible channel mask.
inline constexpr std::uint32_t speaker_front_left = 0x1;
inline constexpr std::uint32_t speaker_front_right = 0x2;
inline constexpr std::uint32_t speaker_front_center = 0x4;

// A wave format as a device describes it. `extra_size` counts the bytes after the basic fields;
// the extensible fields mean something only when it is at least 22.
struct WaveFormat {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_second = 0;
    std::uint32_t average_bytes_per_second = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t extra_size = 0;
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;
    std::array<std::uint8_t, 16> sub_format{};
};

// Flags of `LoopbackClient::initialize`.
inline constexpr std::uint32_t audio_stream_loopback = 0x00020000;
inline constexpr std::uint32_t audio_stream_autoconvert_pcm = 0x80000000;
inline constexpr std::uint32_t audio_stream_src_default_quality = 0x08000000;
// Packet flag: the packet is silence, whatever its data holds.
inline constexpr std::uint32_t audio_buffer_silent = 0x2;

// One captured packet, valid until `release_buffer`. `data` may be null (silence).
struct CapturePacket {
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
};

class LoopbackClient {
  public:
    virtual ~LoopbackClient() = default;
    // Sets the client up in shared mode. With `audio_stream_autoconvert_pcm` in `flags` the
    // packets come in `format`, converted by the sound server; otherwise `format` must be the
    // device's mix format. `buffer_duration` is in 100-ns units.
    virtual std::expected<void, AudioError> initialize(std::uint32_t flags,
                                                       std::int64_t buffer_duration,
                                                       const WaveFormat& format) = 0;
    virtual std::expected<WaveFormat, AudioError> mix_format() = 0;
    virtual std::expected<void, AudioError> start() = 0;
    virtual void stop() = 0;
    // Frames in the next packet; 0 when none is ready now. Never waits.
    virtual std::expected<std::uint32_t, AudioError> next_packet_size() = 0;
    virtual std::expected<CapturePacket, AudioError> get_buffer() = 0;
    virtual std::expected<void, AudioError> release_buffer(std::uint32_t frames) = 0;
};

class PlaybackDevice {
  public:
    virtual ~PlaybackDevice() = default;
    // The device's id text (empty when the device has none that reads as text).
    virtual std::string id() const = 0;
    virtual std::expected<std::unique_ptr<LoopbackClient>, AudioError> activate() = 0;
};

class AudioEndpoints {
  public:
    virtual ~AudioEndpoints() = default;
    virtual std::expected<std::unique_ptr<PlaybackDevice>, AudioError>
    default_render_endpoint() = 0;
};

// The system's sound server. `server` names a PulseAudio server ("unix:/path/native"); none
// means the user's default one. A server that does not run is not started.
std::expected<std::unique_ptr<AudioEndpoints>, AudioError> open_audio_endpoints(
    std::optional<std::string> server = std::nullopt);

}  // namespace lumenvale::platform
