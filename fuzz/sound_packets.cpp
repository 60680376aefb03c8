// A sound device's mix format and packets, as arbitrary bytes: whatever format is judged
// readable must convert any packet of that format without reading past it, and give 48 kHz
// output of the expected length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/src/windows_sound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale;
    platform::WaveFormat format;
    if (size < 40) return 0;
    std::memcpy(&format.tag, data, 2);
    std::memcpy(&format.channels, data + 2, 2);
    std::memcpy(&format.samples_per_second, data + 4, 4);
    std::memcpy(&format.block_align, data + 8, 2);
    std::memcpy(&format.bits_per_sample, data + 10, 2);
    std::memcpy(&format.extra_size, data + 12, 2);
    std::memcpy(&format.channel_mask, data + 14, 4);
    std::memcpy(format.sub_format.data(), data + 18, 16);
    std::uint16_t frames_wanted = 0;
    std::memcpy(&frames_wanted, data + 34, 2);
    const std::uint32_t flags = data[36];
    data += 40;
    size -= 40;

    auto judged = host::judge_mix_format(format);
    if (!judged) return 0;
    // A rate far below 48 kHz makes many output frames per input frame: keep the work bounded.
    if (judged->sample_rate < 8000) return 0;
    // At most 2048 frames and 1 MiB (a frame of many wide channels is large).
    const std::uint32_t frames = std::min<std::uint32_t>(
        {frames_wanted, 2048, static_cast<std::uint32_t>((1u << 20) / judged->frame_size)});
    std::vector<std::uint8_t> packet(static_cast<std::size_t>(frames) * judged->frame_size);
    if (!packet.empty()) std::memcpy(packet.data(), data, std::min(size, packet.size()));

    host::ResamplerState state;
    std::vector<std::int16_t> out;
    host::append_packet(
        *judged, state,
        platform::CapturePacket{packet.empty() ? nullptr : packet.data(), frames, flags}, out);
    if (out.size() % 2 != 0) std::abort();
    const double expected = static_cast<double>(frames) * 48000 / judged->sample_rate;
    if (static_cast<double>(out.size() / 2) > expected + 2) std::abort();
    if (frames > 0 && static_cast<double>(out.size() / 2) + 2 < expected) std::abort();
    return 0;
}
