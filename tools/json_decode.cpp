// Reads one file as JSON, the way a received message is read, and says how long the reading
// took: the measuring stick for the reader's time and memory on large or hostile texts (run it
// under /usr/bin/time -v for the peak memory).
//
//   lumenvale-json-decode value <file>     the JSON reader alone (json::parse)
//   lumenvale-json-decode message <file>   a whole message (decode_message)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "lumenvale-base/src/json.h"
#include "lumenvale-proto/src/message.h"

int main(int argc, char** argv) {
    using namespace lumenvale;
    if (argc != 3 ||
        (std::string_view(argv[1]) != "value" && std::string_view(argv[1]) != "message")) {
        std::fputs("usage: lumenvale-json-decode value|message <file>\n", stderr);
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    std::string error;
    if (std::string_view(argv[1]) == "value") {
        auto value = base::json::parse(text);
        ok = value.has_value();
        if (!ok) error = value.error().text();
    } else {
        auto message = proto::decode_message(std::string_view(text));
        ok = message.has_value();
        if (!ok) error = message.error();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%s %zu bytes in %.3f s\n", ok ? "read" : "refused", text.size(),
                std::chrono::duration<double>(elapsed).count());
    if (!ok) std::printf("%s\n", error.c_str());
    return ok ? 0 : 1;
}
