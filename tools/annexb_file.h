// Writes a phone's video frames as a raw Annex B stream (what ffprobe and ffplay read).
#pragma once

#include <cstddef>
#include <ostream>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::tools {

// The video frame's parameter sets (keyframes) and NAL units, each after a four-byte start
// code; false when the frame is malformed.
inline bool append_annexb(base::ByteView frame, std::ostream& out) {
    if (frame.size() < 13) return false;
    const bool keyframe = frame[0] & 1;
    std::size_t at = 13;
    static const char start[4] = {0, 0, 0, 1};
    auto write = [&](std::size_t length) {
        out.write(start, 4);
        out.write(reinterpret_cast<const char*>(frame.data() + at), static_cast<long>(length));
        at += length;
    };
    if (keyframe) {
        if (at >= frame.size()) return false;
        const int count = frame[at++];
        for (int i = 0; i < count; ++i) {
            if (at + 2 > frame.size()) return false;
            const std::size_t length = std::size_t{frame[at]} << 8 | frame[at + 1];
            at += 2;
            if (at + length > frame.size()) return false;
            write(length);
        }
    }
    while (at < frame.size()) {
        if (at + 4 > frame.size()) return false;
        const std::size_t length = std::size_t{frame[at]} << 24 | std::size_t{frame[at + 1]} << 16 |
                                   std::size_t{frame[at + 2]} << 8 | frame[at + 3];
        at += 4;
        if (at + length > frame.size()) return false;
        write(length);
    }
    return true;
}

}  // namespace lumenvale::tools
