#pragma once
// An account's entry in the password database, read safely from any thread.
#include <sys/types.h>

#include <optional>
#include <string>

namespace lumenvale::platform {

struct AccountEntry {
    std::string name;
    gid_t group = 0;    // the account's primary group
    std::string home;   // its home folder, as recorded ("" when none is)
    std::string shell;  // its login shell, as recorded ("" when none is)
};

// The entry of `uid`, or none when the database has none (or cannot be read). Unlike getpwuid,
// this shares no buffer with other threads.
std::optional<AccountEntry> find_account(uid_t uid);

}  // namespace lumenvale::platform
