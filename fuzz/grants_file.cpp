// Grants files from disk: any text either reads or gives one error; what reads writes back to a
// text that reads as the same file, and the book opened from it answers without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumenvale-net/src/grant_access.h"
#include "lumenvale-net/src/grants_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = read_book_state(text);
    if (!file) {
        if (!file.error().starts_with("bad grants file: ")) std::abort();
        return 0;
    }
    std::string written;
    write_grants_file(*file, written);
    auto again = read_book_state(written);
    if (!again || !(*again == *file)) std::abort();
    (void)update_book_state(*file, 1'700'000'000);
    return 0;
}
