#include "host/src/app/tray_agents.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/src/app/desktop_viewer.h"
#include "host/src/console/console_agent.h"
#include "host/src/console/console_shell.h"
#include "host/src/files/files_agent.h"
#include "host/src/files/send_to_entry.h"
#include "host/src/pairing/pipe_client.h"
#include "host/src/tray/tray.h"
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
    // A thread of its own waits for the stop signal, while this one runs the windows.
    std::thread([stop] {
        int signal = 0;
        while (::sigwait(&stop, &signal) != 0) {
        }
        end_every_shell_job();
        // The agents' and the window's threads are still running: leave without destroying the
        // objects they use (static destructors would run under them).
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
    tray::TrayHooks hooks;
    hooks.poll = [roots] { return query_pairing_pipe(roots); };
    hooks.start_tray_agents = [roots] { start_tray_agents(roots); };
    start_desktop_sharing(roots, hooks.desktop);
    if (!tray::run_pairing_window(roots, std::move(hooks))) {
        base::log_line("no display: the tray shows no icon and no window, its agents run");
    }
    // Without a display, or once the window loop ended, the agents run on until the stop.
    for (;;) ::pause();
}

}  // namespace lumenvale::host
