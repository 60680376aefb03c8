// The `tray` verb's per-user agents: what the tray process runs as the signed-in user.
//
// `start_tray_agents` starts, without waiting for any of them, the agents this build has: the
// console agent (thread "console"), the files agent that saves received files into Downloads
// (thread "files", logging to standard error) and the making of the "Send to" entry (thread
// "send to"). An agent that cannot be started is skipped.
// `run_tray_verb` starts them and desktop sharing (the access book and the desktop-session
// listener, `start_desktop_sharing`), shows the tray's face (the tray icon, the pairing window,
// the poll of the pairing pipe and the desktop-access windows) on the display DISPLAY names, and runs until the process is told to
// stop (SIGTERM, SIGINT or SIGHUP); then it ends the job of every shell the agents started, so
// nothing they ran is left behind, and ends the process with exit code 0 (at once: the agents'
// threads are still running, so nothing static may be destroyed under them). Without a display
// the agents run alone.
//
// Called once, from the program's main thread, before any other thread is started.
#pragma once

#include "platform/src/roots.h"

namespace lumenvale::host {

void start_tray_agents(const platform::PlatformRoots& roots);

[[noreturn]] void run_tray_verb(const platform::PlatformRoots& roots);

}  // namespace lumenvale::host
