// lumenvale-host: one program file, one entry; the first argument names the verb. Every location
// comes from the platform roots (LV_ROOT moves them all into a sandbox).
#include <iostream>
#include <string>
#include <vector>

#include "host/src/app/cli.h"
#include "host/src/app/helper.h"
#include "host/src/app/host_service.h"
#include "host/src/app/tray_agents.h"
#include "host/src/files/send_client.h"
#include "host/src/pairing/pipe_client.h"
#include "platform/src/roots.h"
#include "platform/src/windows_ui.h"

int main(int argc, char** argv) {
    using namespace lumenvale;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const platform::PlatformRoots roots = platform::PlatformRoots::from_environment();
    const host::HostPipeConnector connect = [&](const host::Request& request) {
        return host::connect_host_pipe(roots, request, std::nullopt,
                                       host::answer_time_limit(request));
    };
    host::HostVerbs verbs;
    verbs.helper = [&](std::span<const std::string> helper_args, std::ostream& err) {
        return host::run_helper_verb(helper_args, err, roots);
    };
    verbs.tray = [&]() -> int { host::run_tray_verb(roots); };
    verbs.send = [&](std::span<const std::string> send_args) {
        const auto view = platform::make_task_dialog_view();
        return static_cast<int>(
            host::send_files(send_args, host::send_environment(roots), std::cout, view.get()));
    };
    verbs.install = [&] { return host::run_install_verb(roots, std::cout, std::cerr); };
    verbs.uninstall = [&] { return host::run_uninstall_verb(roots, std::cout, std::cerr); };
    verbs.service = [&] { return host::run_service_verb(roots, std::cerr); };
    return host::run_host_main(args, {std::cout, std::cerr}, connect, verbs);
}
