// Grant-book requests from an embedding application, through the C call: any text is answered
// with JSON (the fixed malformed answer for what is not a request), the size the call reports is
// the size it then writes, and text that is not UTF-8 is refused with -3.
#include <lumenvale_node.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses whether a signing key comes along.
    const bool sign = data[0] & 1;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (text.find('\0') != std::string::npos) return 0;
    static const std::uint8_t seed[32] = {7};
    const std::int64_t needed =
        lumenvale_grant_book_request(text.c_str(), sign ? seed : nullptr, nullptr, 0);
    if (needed == -3) {
        if (lumenvale::base::json::is_valid_utf8(text)) std::abort();
        return 0;
    }
    if (needed >= -1) std::abort();
    std::string answer(static_cast<std::size_t>(-needed), '\xff');
    const std::int64_t written = lumenvale_grant_book_request(
        text.c_str(), sign ? seed : nullptr, answer.data(), static_cast<std::uint64_t>(-needed));
    // "found" and "issue" draw random ids, so the second answer may differ, but not in size.
    if (written != -needed - 1 || answer[static_cast<std::size_t>(written)] != '\0') std::abort();
    answer.resize(static_cast<std::size_t>(written));
    if (!lumenvale::base::json::parse(answer) || !answer.starts_with("{\"ok\":")) std::abort();
    return 0;
}
