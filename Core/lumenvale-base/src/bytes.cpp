#include "lumenvale-base/src/bytes.h"

#include <sodium.h>

namespace lumenvale::base {

void wipe(void* data, std::size_t size) {
    if (size != 0) sodium_memzero(data, size);
}

bool equal_constant_time(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumenvale::base
