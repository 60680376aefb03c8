#include "host/src/app/tray_agents.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "host/src/console/console_agent.h"
#include "host/src/console/console_shell.h"
#include "host/src/files/files_agent.h"
#include "host/src/files/send_to_entry.h"
#include "lumenvale-base/src/log_line.h"

namespace lumenvale::host {

void start_tray_agents(const platform::PlatformRoots& roots) {
    spawn_console_agent_thread(roots);
    spawn_files_agent_thread(roots, [](std::string_view line) { base::log_line(line); });
    spawn_send_to_thread(roots);
}

void run_tray_verb(const platform::PlatformRoots& roots) {
    // The stop signals are taken by this thread alone: every thread started from here on
    // inherits the blocked set (shells get a clean one when they start).
    sigset_t stop;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTERM);
    ::sigaddset(&stop, SIGINT);
    ::sigaddset(&stop, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    start_tray_agents(roots);
    int signal = 0;
    while (::sigwait(&stop, &signal) != 0) {
    }
    end_every_shell_job();
    // The agents' threads are still running: leave without destroying the objects they use
    // (static destructors would run under them).
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace lumenvale::host
