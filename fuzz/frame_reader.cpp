// Feeds arbitrary bytes in arbitrary read sizes to a FrameReader, appended and read into its room
// in turn, cutting by copy and in place in turn, and checks every answer against a plain model of
// the frame rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <vector>

#include "lumenvale-proto/src/frame.h"

using namespace lumenvale;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The frame rules written the simplest way: cut from the front of a vector.
struct Model {
    std::vector<std::uint8_t> held;
    std::uint64_t limit;

    enum class Answer { need_more, malformed, frame };
    Answer take(proto::Frame& frame) {
        if (held.size() < 5) return Answer::need_more;
        const std::uint64_t length = (std::uint64_t{held[0]} << 24) |
                                     (std::uint64_t{held[1]} << 16) |
                                     (std::uint64_t{held[2]} << 8) | held[3];
        if (length == 0 || length > limit) return Answer::malformed;
        if (held.size() < length + 4) return Answer::need_more;
        frame.kind = held[4];
        frame.payload.assign(held.begin() + 5,
                             held.begin() + static_cast<std::ptrdiff_t>(length + 4));
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(length + 4));
        return Answer::frame;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the limit (small ones exercise the refusal), the second the read size.
    const std::uint64_t limit = data[0] < 200 ? data[0] : std::uint64_t{16384} << (data[0] - 200);
    const std::size_t chunk = std::size_t{data[1]} + 1;
    data += 2;
    size -= 2;

    proto::FrameReader reader(limit);
    Model model{{}, limit};
    bool in_place = (chunk & 1) == 0;  // which form cuts first
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        if (((at / chunk) & 1) == 0) {
            reader.append(base::ByteView(data + at, n));
        } else {
            // A read straight into the reader's room, which may be larger than the read.
            const base::MutableByteView room = reader.room(n + (chunk & 3));
            check(room.size() >= n + (chunk & 3));
            std::copy(data + at, data + at + n, room.begin());
            reader.commit(n);
        }
        model.held.insert(model.held.end(), data + at, data + at + n);
        for (;;) {
            proto::Frame expected;
            const auto answer = model.take(expected);
            // Frames are cut by copy and in place in turn; both must follow the model.
            std::expected<std::optional<proto::Frame>, proto::MalformedRecord> taken;
            if (in_place) {
                auto view = proto::take_frame_in_place(reader);
                if (!view) {
                    taken = std::unexpected(view.error());
                } else if (*view) {
                    taken = proto::Frame{(*view)->kind, base::Bytes((*view)->payload.begin(),
                                                                    (*view)->payload.end())};
                } else {
                    taken = std::nullopt;
                }
            } else {
                taken = proto::take_frame(reader);
            }
            in_place = !in_place;
            check(reader.held() == model.held.size());
            if (answer == Model::Answer::malformed) {
                check(!taken.has_value());
                return 0;  // the owner ends the connection here
            }
            check(taken.has_value());
            if (answer == Model::Answer::need_more) {
                check(!taken->has_value());
                break;
            }
            check(taken->has_value() && **taken == expected);
        }
    }
    return 0;
}
