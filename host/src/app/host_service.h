// The verbs that run and manage the host service on this machine's platform: `--service` (the
// service as the service manager starts it), `install` and `uninstall`.
//
// `run_service_verb` is the service's whole run: it refuses to run when the service manager did
// not start it, redirects its standard error through a pipe into host.log (the log copier, a
// thread of its own, also takes every line of the helpers it starts), ends hosts left over from
// an earlier run, and runs the service body until SIGTERM (or SIGINT) asks it to stop. Listening,
// the session that has the screen and the children are this machine's: TCP sockets on the phone
// port (LV_PHONE_PORT, else 47020) for IPv4 and IPv6, the login manager's first seat, the
// helper started as the superuser with every capability dropped but the one it may need and
// no_new_privs set, and the tray started as the signed-in user.
//
// Called once from the program's main thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/src/roots.h"

namespace lumenvale::host {

// The environment variable that moves the phone port (tests, side-by-side demos).
inline constexpr std::string_view phone_port_variable = "LV_PHONE_PORT";
inline constexpr std::string_view not_from_service_manager_text =
    "--service is for Windows' service manager (not started by the service manager); use "
    "`lumenvale-host install`";

int run_service_verb(const platform::PlatformRoots& roots, std::ostream& err);
int run_install_verb(const platform::PlatformRoots& roots, std::ostream& out, std::ostream& err);
int run_uninstall_verb(const platform::PlatformRoots& roots, std::ostream& out, std::ostream& err);

// The capabilities the helper keeps: none, or the right to give its admin pipes' socket files to
// the Administrators group when that group is none of this process's own.
std::vector<int> helper_capabilities(const platform::Accounts& accounts);

}  // namespace lumenvale::host
