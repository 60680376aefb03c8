// Video frames for the phone, from the encoders' Annex B byte streams.
//
// The encoders emit H.264 and HEVC access units with start codes, parameter sets and
// access-unit delimiters inline. A phone receives each access unit as length-prefixed NAL units
// with a keyframe flag, and every keyframe brings the parameter sets that decode it. This module
// splits a byte stream on its start codes, keeps each encoder's latest parameter sets, turns an
// access unit into an `EncodedFrame` and serialises that into the video frame bytes that every
// subscriber of a display receives:
//
//   flags (bit 0 keyframe, bit 1 H.264) | timestamp µs (8, big-endian) | width (2) | height (2)
//   | keyframes only: count (1), then per parameter set a 2-byte length and the unit
//   | the length-prefixed NAL units (4-byte big-endian length, unit) to the end
//
// Pure byte handling; every object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::host {

using base::Bytes;
using base::ByteView;

// The latest parameter-set units of one encoder: H.264 sequence and picture parameter sets
// (types 7, 8), or HEVC video, sequence and picture parameter sets (types 32, 33, 34).
struct ParameterSetSlots {
    explicit ParameterSetSlots(bool is_h264) : is_h264(is_h264) {}

    bool is_h264;
    std::array<std::optional<Bytes>, 3> slots;

    // 2 for H.264, 3 for HEVC.
    std::size_t count() const { return is_h264 ? 2 : 3; }
    // The slot for a unit of this type, or none when it is not a parameter set of the codec.
    std::optional<std::size_t> slot_for(unsigned type) const;
};

// One access unit, ready to serialise.
struct EncodedFrame {
    std::vector<Bytes> parameter_sets;  // keyframes only, in slot order
    Bytes data;                         // length-prefixed NAL units
    std::uint64_t timestamp = 0;        // microseconds
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool keyframe = false;
    bool is_h264 = false;
};

// The NAL units of an Annex B stream (views into `stream`), in order, without start codes.
std::vector<ByteView> split_annexb(ByteView stream);

// The unit's type: the low 5 bits of its first byte for H.264, bits 1 to 6 for HEVC.
unsigned nal_unit_type(ByteView unit, bool is_h264);

// Keeps the parameter sets found in an encoder's sequence header.
void collect_parameter_sets(ParameterSetSlots& slots, ByteView sequence_header);

// The frame of one access unit; none when it holds no picture, or is a keyframe while the
// encoder's parameter sets are not all known.
std::optional<EncodedFrame> to_length_prefixed(ParameterSetSlots& slots, ByteView access_unit,
                                               std::uint64_t timestamp, std::uint16_t width,
                                               std::uint16_t height);

// The video frame bytes of a frame.
Bytes encode_video_frame(const EncodedFrame& frame);

}  // namespace lumenvale::host
