// The machine's own files for the daemon: the `DaemonFiles` that lumenvale-net declares, on
// POSIX files, the admin-only protection of the service folder (admin_only.h) and flock(2) for
// the peers.json lock.
#pragma once

#include "lumenvale-net/src/daemon_files.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

// The files as `accounts` protect them; the object lives as long as the program.
net::DaemonFiles& system_daemon_files(const Accounts& accounts);

}  // namespace lumenvale::platform
