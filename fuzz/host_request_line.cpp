// A control request line as a pipe client may send it: read as a request, never crash; a request
// that reads must write back as a line that reads as the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/src/common/text.h"
#include "host/src/pairing/control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::host;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto request = parse_request(trim_white_space(line));
    if (!request) return 0;
    const auto again = parse_request(write_request(*request));
    if (!again || !(*again == *request)) std::abort();
    return 0;
}
