#include "host/src/screen/annexb.h"

namespace lumenvale::host {

namespace {

constexpr unsigned h264_sps = 7, h264_pps = 8, h264_delimiter = 9, h264_idr = 5;
constexpr unsigned hevc_vps = 32, hevc_sps = 33, hevc_pps = 34, hevc_delimiter = 35;
constexpr unsigned hevc_first_random_access = 16, hevc_last_random_access = 21;

void put_be(Bytes& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_length_prefixed(Bytes& data, ByteView unit) {
    put_be(data, unit.size(), 4);
    data.insert(data.end(), unit.begin(), unit.end());
}

}  // namespace

std::optional<std::size_t> ParameterSetSlots::slot_for(unsigned type) const {
    if (is_h264) {
        if (type == h264_sps) return 0;
        if (type == h264_pps) return 1;
        return std::nullopt;
    }
    if (type == hevc_vps) return 0;
    if (type == hevc_sps) return 1;
    if (type == hevc_pps) return 2;
    return std::nullopt;
}

std::vector<ByteView> split_annexb(ByteView stream) {
    std::vector<ByteView> units;
    if (stream.size() < 3) return units;
    std::vector<std::size_t> starts;
    std::size_t p = 0;
    while (p + 3 <= stream.size()) {
        if (stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1) {
            starts.push_back(p + 3);
            p += 3;
        } else {
            ++p;
        }
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        std::size_t begin = starts[k];
        while (end > begin && stream[end - 1] == 0) --end;
        if (end > begin) units.push_back(stream.subspan(begin, end - begin));
    }
    return units;
}

unsigned nal_unit_type(ByteView unit, bool is_h264) {
    if (unit.empty()) return 0;
    return is_h264 ? (unit[0] & 0x1F) : ((unit[0] >> 1) & 0x3F);
}

void collect_parameter_sets(ParameterSetSlots& slots, ByteView sequence_header) {
    for (ByteView unit : split_annexb(sequence_header)) {
        if (auto slot = slots.slot_for(nal_unit_type(unit, slots.is_h264)))
            slots.slots[*slot] = Bytes(unit.begin(), unit.end());
    }
}

std::optional<EncodedFrame> to_length_prefixed(ParameterSetSlots& slots, ByteView access_unit,
                                               std::uint64_t timestamp, std::uint16_t width,
                                               std::uint16_t height) {
    EncodedFrame frame;
    frame.data.reserve(access_unit.size() + 16);
    bool keyframe = false;
    bool picture = false;
    for (ByteView unit : split_annexb(access_unit)) {
        unsigned type = nal_unit_type(unit, slots.is_h264);
        if (auto slot = slots.slot_for(type)) {
            slots.slots[*slot] = Bytes(unit.begin(), unit.end());
            continue;
        }
        if (slots.is_h264) {
            if (type == h264_delimiter) continue;
            if (type == h264_idr) keyframe = true;
            if (type >= 1 && type <= 5) picture = true;
        } else {
            if (type == hevc_delimiter) continue;
            if (type >= hevc_first_random_access && type <= hevc_last_random_access)
                keyframe = true;
            if (type < 32) picture = true;
        }
        append_length_prefixed(frame.data, unit);
    }
    if (!picture) return std::nullopt;
    if (keyframe) {
        for (std::size_t i = 0; i < slots.count(); ++i) {
            if (!slots.slots[i]) return std::nullopt;
            frame.parameter_sets.push_back(*slots.slots[i]);
        }
    }
    frame.timestamp = timestamp;
    frame.width = width;
    frame.height = height;
    frame.keyframe = keyframe;
    frame.is_h264 = slots.is_h264;
    return frame;
}

Bytes encode_video_frame(const EncodedFrame& frame) {
    Bytes out;
    std::size_t size = 13 + frame.data.size();
    if (frame.keyframe) {
        size += 1;
        for (const auto& set : frame.parameter_sets) size += 2 + set.size();
    }
    out.reserve(size);
    out.push_back(static_cast<std::uint8_t>((frame.keyframe ? 1 : 0) | (frame.is_h264 ? 2 : 0)));
    put_be(out, frame.timestamp, 8);
    put_be(out, frame.width, 2);
    put_be(out, frame.height, 2);
    if (frame.keyframe) {
        out.push_back(static_cast<std::uint8_t>(frame.parameter_sets.size()));
        for (const auto& set : frame.parameter_sets) {
            put_be(out, set.size() & 0xFFFF, 2);
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    out.insert(out.end(), frame.data.begin(), frame.data.end());
    return out;
}

}  // namespace lumenvale::host
