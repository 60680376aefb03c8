#include "platform/src/account_entry.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace lumenvale::platform {

std::optional<AccountEntry> find_account(uid_t uid) {
    // Entries can be larger than the buffer a first try gives them (long member lists from a
    // directory service): grow it while the library says it is too small.
    for (std::size_t size = 16384; size <= (std::size_t{1} << 24); size *= 4) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int failure = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (failure == ERANGE) continue;
        if (failure != 0 || found == nullptr) return std::nullopt;
        return AccountEntry{
            .name = entry.pw_name != nullptr ? entry.pw_name : "",
            .group = entry.pw_gid,
            .home = entry.pw_dir != nullptr ? entry.pw_dir : "",
            .shell = entry.pw_shell != nullptr ? entry.pw_shell : "",
        };
    }
    return std::nullopt;
}

}  // namespace lumenvale::platform
