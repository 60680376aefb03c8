#include "host/tests/support/helper_tray.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/src/common/text.h"
#include "host/tests/support/sandbox.h"
#include "platform/src/input_desktop.h"
#include "platform/src/local_pipe.h"
#include "platform/src/socket_handover.h"

namespace lumenvale::host::testing {

void HelperAndTrayTest::start_helper_and_tray(uid_t agent_uid,
                                              const std::vector<std::string>& tray_environment) {
    const auto installed = sandbox.roots.installed_host_program();
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(built_host_program(), installed);
    sign_in(sandbox.roots, agent_uid);

    const LoopbackListener service = listen_on_loopback();
    ASSERT_GE(service.fd, 0);
    listener = service.fd;
    port = service.port;
    helper = std::make_unique<HelperProcess>(installed, std::vector<std::string>{}, environment(),
                                             log_file(), std::vector<int>{listener});
    const auto info = platform::duplicate_socket(listener, helper->pid(), 3);
    ASSERT_TRUE(info);
    helper->write_input("listen " + lower_hex(*info) + "\nstart\n");
    ASSERT_TRUE(wait_for_socket(sandbox.roots.pipe_path(platform::console_pipe_name))) << log();
    if (agent_uid != other_uid) return;
    // As the service does before it starts the tray: the place for the tray's named events.
    ASSERT_TRUE(platform::prepare_named_events(sandbox.roots, other_uid));
    std::vector<std::string> extra{sandbox.environment()};
    extra.insert(extra.end(), tray_environment.begin(), tray_environment.end());
    tray = std::make_unique<TrayProcess>(installed, other_uid, extra, sandbox.path() / "tray.out");
}

void HelperAndTrayTest::TearDown() {
    if (tray) {
        EXPECT_EQ(tray->stop(), 0) << read_file(sandbox.path() / "tray.out");
    }
    if (helper) {
        EXPECT_EQ(helper->stop(), 0) << log();
    }
    if (listener >= 0) ::close(listener);
}

std::string HelperAndTrayTest::log() const {
    return read_file(log_file());
}

RunResult HelperAndTrayTest::verb(const std::vector<std::string>& args) {
    return run_program(sandbox.roots.installed_host_program(), args, environment());
}

}  // namespace lumenvale::host::testing
