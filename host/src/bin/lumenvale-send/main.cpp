// lumenvale-send: hands the files and folders named on its command line to a paired phone
// through the host's send pipe, and ends with 0 when every one was sent, else 1.
#include <iostream>
#include <string>
#include <vector>

#include "host/src/files/send_client.h"
#include "platform/src/roots.h"
#include "platform/src/windows_ui.h"

int main(int argc, char** argv) {
    using namespace lumenvale;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const platform::PlatformRoots roots = platform::PlatformRoots::from_environment();
    const auto view = platform::make_task_dialog_view();
    return static_cast<int>(
        host::send_files(args, host::send_environment(roots), std::cout, view.get()));
}
