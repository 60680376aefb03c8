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
    friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

// The session of the running process.
std::uint32_t current_session_id();
// The session of the process at the other end of a connected local socket.
std::uint32_t client_session_id(int socket_fd);

// Where the login manager records the first seat's active user.
std::filesystem::path console_seat_file(const PlatformRoots& roots);

// The user signed in to `session`; none when nobody is (or the session is not the console's).
std::optional<SessionUser> query_session_user(const PlatformRoots& roots, std::uint32_t session);

// The first seat as the host service follows it: the login manager's active session there, who
// is signed in to it and where that person's desktop is. Beside the seat record, the login
// manager keeps one record per session (/run/systemd/sessions/<name>: its class, type and X
// display) and one per user (/run/systemd/users/<uid>: the user's runtime folder); both are
// believed only under the same conditions as the seat record. A session of another class than
// "user" (the sign-in screen's "greeter") has nobody signed in.
struct ConsoleSeat {
    // The active session's name ("2", "c1"); empty when the seat has none (no sign-in screen
    // either: the machine's text console).
    std::string session;
    std::optional<SessionUser> user;
    // The session's X display (":0"); empty when it has none.
    std::string display;
    // The signed-in user's runtime folder; empty when unknown.
    std::filesystem::path runtime_folder;
    friend bool operator==(const ConsoleSeat&, const ConsoleSeat&) = default;
};
ConsoleSeat query_console_seat(const PlatformRoots& roots);

}  // namespace lumenvale::platform
