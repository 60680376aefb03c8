// The send pipe's texts as either side may receive them: ToSend, the Listed array, SendAnswer,
// a decimal position and the files pipe's Start record. Never crash; whatever reads must write
// back as a text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/src/files/files_link.h"
#include "host/src/files/sending_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::host;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto file = read_to_send(text)) {
        auto again = read_to_send(write_to_send(*file));
        if (!again || !(*again == *file)) std::abort();
    }
    if (auto phones = read_listed(text)) {
        auto again = read_listed(write_listed(*phones));
        if (!again || !(*again == *phones)) std::abort();
    }
    if (auto answer = read_send_answer(text)) {
        auto again = read_send_answer(write_send_answer(*answer));
        if (!again || !(*again == *answer)) std::abort();
    }
    if (auto position = read_decimal_position(text)) {
        if (read_decimal_position(std::to_string(*position)) != position) std::abort();
    }
    if (auto start = read_start_record(text)) {
        auto again = read_start_record(write_start_record(start->name, start->size));
        if (!again || again->name != start->name || again->size != start->size) std::abort();
    }
    return 0;
}
