// Looks for a byte string in the process's own writable memory, to show that a secret was
// really wiped once its owner is gone.
//
// The needle is handed over masked (each byte XORed with `mask`), so the test itself never holds
// the secret in plain form. Memory is read through /proc/self/mem, which works under the address
// sanitizer too; the main thread's stack and regions above 64 MiB (sanitizer shadow memory)
// are skipped, since a returned call's stack may hold a passing copy in spilled registers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::base::testing {

inline bool memory_holds_masked(ByteView masked, std::uint8_t mask) {
    constexpr std::uint64_t largest_region_bytes = std::uint64_t{64} << 20;
    std::vector<std::uint8_t> needle(masked.begin(), masked.end());
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return true;  // cannot tell: report the worst
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool found = false;
    std::vector<std::uint8_t> chunk;
    while (!found && std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        if (path == "[stack]" || path == "[vvar]" || path == "[vsyscall]") continue;
        const std::size_t dash = range.find('-');
        const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end - begin > largest_region_bytes) continue;
        chunk.resize(end - begin);
        const ssize_t got = ::pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(begin));
        if (got <= 0) continue;
        // Unmask the needle only while comparing, one byte at a time.
        const std::uint8_t first = needle[0] ^ mask;
        const std::uint8_t* at = chunk.data();
        const std::uint8_t* last = chunk.data() + got;
        while (!found && at + needle.size() <= last) {
            at = static_cast<const std::uint8_t*>(std::memchr(at, first, last - at));
            if (at == nullptr || at + needle.size() > last) break;
            std::size_t j = 1;
            while (j < needle.size() && (at[j] ^ mask) == needle[j]) ++j;
            found = j == needle.size();
            ++at;
        }
    }
    std::fill(chunk.begin(), chunk.end(), 0);
    ::close(mem);
    return found;
}

}  // namespace lumenvale::base::testing
