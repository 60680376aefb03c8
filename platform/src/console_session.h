// The session that has the console, and who is signed in to it.
//
// This machine has one session with a display, the console session, so every local process
// counts as being in it. Who is signed in to it is the active user of the first seat as the
// login manager records it: ACTIVE_UID in /run/systemd/seats/seat0 (under LV_ROOT,
// <root>/run/systemd/seats/seat0). The record is believed only when it is a plain file, not a
// link, owned by LocalSystem and writable by nobody else; otherwise nobody is signed in.
//
// Pure reads; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/src/roots.h"

namespace lumenvale::platform {

// The id of the console session, and the answer when a process's session cannot be told.
inline constexpr std::uint32_t console_session_id = 1;
inline constexpr std::uint32_t unknown_session_id = 0xFFFFFFFF;

struct SessionUser {
    uid_t uid = 0;
    std::string name;  // from the password database; the uid's digits when it has no entry
};

// The session of the running process.
std::uint32_t current_session_id();
// The session of the process at the other end of a connected local socket.
std::uint32_t client_session_id(int socket_fd);

// Where the login manager records the first seat's active user.
std::filesystem::path console_seat_file(const PlatformRoots& roots);

// The user signed in to `session`; none when nobody is (or the session is not the console's).
std::optional<SessionUser> query_session_user(const PlatformRoots& roots, std::uint32_t session);

}  // namespace lumenvale::platform
