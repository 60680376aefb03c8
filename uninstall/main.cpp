// lumenvale-host-uninstall: the uninstaller, installed as "uninstall" in the host's folder.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/src/roots.h"
#include "platform/src/windows_ui.h"
#include "setup/src/setup_window.h"
#include "uninstall/src/uninstaller.h"

int main(int argc, char** argv) {
    using namespace lumenvale;
    // Nothing the uninstaller runs may pick anything up from the folder it was started in.
    if (::chdir("/") != 0) {
        // the working folder stays as it was
    }
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const platform::PlatformRoots roots = platform::PlatformRoots::from_environment();
    const auto view = platform::make_task_dialog_view();

    setup::UninstallRun run;
    run.environment = setup::machine_entry_environment(roots, view.get());
    run.run = setup::run_program;
    run.start_worker = setup::start_detached_worker;
    const std::uint32_t code = setup::run_uninstall(run, arguments);
    std::exit(static_cast<int>(code & 0xFF));
}
