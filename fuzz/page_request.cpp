// The first bytes of a connection to a viewer window's page server: any bytes are classified
// without crashing, and only the exact request lines are taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/src/desktop/page_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::host;
    const std::string_view token =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const PageRequest kind = read_page_request(text, token);
    switch (kind) {
        case PageRequest::session:
            if (!text.starts_with("GET /session/" + std::string(token) + " HTTP/1.1\r\n"))
                std::abort();
            break;
        case PageRequest::page:
        case PageRequest::script:
        case PageRequest::style:
            if (!text.starts_with("GET /")) std::abort();
            break;
        case PageRequest::none:
            break;
    }
    // The WebSocket check on the same bytes taken as each of its three texts.
    if (viewer_websocket_allowed(text, text, text, token, "127.0.0.1:1")) std::abort();
    return 0;
}
