// Feeds arbitrary bytes in arbitrary read sizes to a ConsoleFrameReader and checks every frame it
// gives against a plain model of the console frame rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/src/console/console_frames.h"

using namespace lumenvale;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The rules written the simplest way: cut whole frames from the front of a vector.
struct Model {
    std::vector<std::uint8_t> held;

    enum class Answer { need_more, wrong_size, frame };
    Answer take(host::ConsoleFrame& frame) {
        if (held.size() < 4) return Answer::need_more;
        const std::uint32_t length = std::uint32_t{held[0]} | (std::uint32_t{held[1]} << 8) |
                                     (std::uint32_t{held[2]} << 16) |
                                     (std::uint32_t{held[3]} << 24);
        if (length < 5 || length > 1048576) return Answer::wrong_size;
        if (held.size() < std::size_t{length} + 4) return Answer::need_more;
        frame.kind = held[4];
        frame.shell = std::uint32_t{held[5]} | (std::uint32_t{held[6]} << 8) |
                      (std::uint32_t{held[7]} << 16) | (std::uint32_t{held[8]} << 24);
        frame.payload.assign(held.begin() + 9, held.begin() + 4 + length);
        held.erase(held.begin(), held.begin() + 4 + length);
        return Answer::frame;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks how many bytes each read brings at most.
    const std::size_t chunk = std::size_t{data[0]} * 61 + 1;
    data += 1;
    size -= 1;

    host::ConsoleFrameReader reader;
    Model model;
    std::size_t at = 0;
    for (;;) {
        auto next = reader.next();
        host::ConsoleFrame expected;
        const auto answer = model.take(expected);
        if (answer == Model::Answer::wrong_size) {
            check(!next.has_value());
            check(!reader.next().has_value());  // the error stays
            return 0;
        }
        check(next.has_value());
        if (answer == Model::Answer::frame) {
            check(next->has_value());
            check((*next)->kind == expected.kind && (*next)->shell == expected.shell &&
                  (*next)->payload == expected.payload);
            continue;
        }
        check(!next->has_value());
        if (at == size) return 0;
        auto space = reader.read_space();
        check(!space.empty());
        const std::size_t n = std::min({chunk, space.size(), size - at});
        std::copy_n(data + at, n, space.data());
        reader.commit(n);
        model.held.insert(model.held.end(), data + at, data + at + n);
        at += n;
    }
}
