// A sound device's mix format and packets, as arbitrary bytes: whatever format is judged
// readable must convert any packet of that format without reading past it, and give 48 kHz
// output of the expected length.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/src/sound/sound_source.h"

namespace {

constexpr std::size_t max_packet_bytes = std::size_t{1} << 20;

// One packet buffer for every input. A packet of up to 1 MiB allocated and zeroed per input
// cost most of the run (fresh pages from the kernel each time); this one keeps its pages. A
// packet ends where the buffer ends, so reading past it runs into the allocation's red zone, and
// the part before it is poisoned, so every access outside the packet is still reported. All of
// it is zero except the input's bytes, which are cleared again after each run.
struct PacketBuffer {
    std::uint8_t* bytes = new std::uint8_t[max_packet_bytes]();

    // The last `size` bytes of the buffer, holding `data` and zeros after it.
    const std::uint8_t* place(std::size_t size, const std::uint8_t* data, std::size_t data_size) {
        ASAN_UNPOISON_MEMORY_REGION(bytes, max_packet_bytes);
        std::uint8_t* packet = bytes + (max_packet_bytes - size);
        copied = std::min(size, data_size);
        if (copied > 0) std::memcpy(packet, data, copied);
        ASAN_POISON_MEMORY_REGION(bytes, max_packet_bytes - size);
        last = packet;
        return packet;
    }
    void clear() {
        if (copied > 0) std::memset(last, 0, copied);
        copied = 0;
    }

    std::uint8_t* last = nullptr;
    std::size_t copied = 0;
};

PacketBuffer& packet_buffer() {
    static PacketBuffer buffer;
    return buffer;
}

}  // namespace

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
        {frames_wanted, 2048, static_cast<std::uint32_t>(max_packet_bytes / judged->frame_size)});
    const std::size_t packet_size = static_cast<std::size_t>(frames) * judged->frame_size;
    PacketBuffer& buffer = packet_buffer();
    const std::uint8_t* packet = packet_size == 0 ? nullptr : buffer.place(packet_size, data, size);

    host::ResamplerState state;
    std::vector<std::int16_t> out;
    host::append_packet(*judged, state, platform::CapturePacket{packet, frames, flags}, out);
    buffer.clear();
    if (out.size() % 2 != 0) std::abort();
    const double expected = static_cast<double>(frames) * 48000 / judged->sample_rate;
    if (static_cast<double>(out.size() / 2) > expected + 2) std::abort();
    if (frames > 0 && static_cast<double>(out.size() / 2) + 2 < expected) std::abort();
    return 0;
}
