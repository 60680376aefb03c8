// The hosts file as anyone with write access may have left it: rewriting its names block keeps
// one block with the names given, writing them again settles at once, and a file without names
// gains no line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumenvale-net/src/hosts_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<HostName> names{{"phone.lumenvale", {10, 77, 1, 2}},
                                      {"desk.lumenvale", {10, 77, 3, 4}}};
    const std::string with = rewrite_hosts_text(text, names);
    const std::string without = rewrite_hosts_text(text, {});
    // One block: exactly one line begins with the begin marker.
    std::size_t begins = 0;
    for (std::size_t at = 0; at < with.size();) {
        const std::size_t end = std::min(with.find('\n', at), with.size());
        if (std::string_view(with).substr(at, end - at).starts_with("# Lumenvale names: begin")) {
            ++begins;
        }
        at = end + 1;
    }
    if (begins != 1) std::abort();
    // Writing the names again settles at once: the second rewrite may only give the block the
    // "\r\n" ends that the first one made appear (a last line ending in a lone "\r" became a
    // "\r\n" when the block was appended), and a third changes nothing.
    const std::string again = rewrite_hosts_text(with, names);
    if (again != with && rewrite_hosts_text(again, names) != again) std::abort();
    if (again != with && text.find("\r\n") != std::string_view::npos) std::abort();
    // Taking the names out twice is the same as once.
    if (rewrite_hosts_text(without, {}) != without) std::abort();
    // Without a block nothing is added.
    if (without.size() > text.size()) std::abort();
    return 0;
}
