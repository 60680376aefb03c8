// The helper and the tray as the service starts them, for the end-to-end tests of features that
// cross the per-user agents: the installed `lumenvale-host helper` in a sandbox, its listening
// socket (on 127.0.0.1, a port of its own) handed over as the service hands it, and `lumenvale-host
// tray` running as the signed-in user, the unprivileged account. Both are stopped (and their exit
// codes checked) when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/tests/support/processes.h"
#include "host/tests/support/tray_process.h"

namespace lumenvale::host::testing {

class HelperAndTrayTest : public ::testing::Test {
  protected:
    // Starts the helper with `agent_uid` signed in, and the tray as that account when it is the
    // unprivileged one, with `tray_environment` added to its environment. Call with
    // ASSERT_NO_FATAL_FAILURE.
    void start_helper_and_tray(uid_t agent_uid, const std::vector<std::string>& tray_environment);
    void TearDown() override;

    std::vector<std::string> environment() const {
        return {sandbox.environment(), "COMPUTERNAME=DESK"};
    }
    std::filesystem::path log_file() const { return sandbox.path() / "helper.err"; }
    std::string log() const;
    RunResult verb(const std::vector<std::string>& args);

    RootSandbox sandbox;
    int listener = -1;
    std::uint16_t port = 0;
    std::unique_ptr<HelperProcess> helper;
    std::unique_ptr<TrayProcess> tray;
};

}  // namespace lumenvale::host::testing
