// A real `lumenvale-host tray` for the end-to-end tests: started as another account (the signed-in
// user of the sandbox's console session), its output kept in a file, stopped with SIGTERM (and
// killed if it does not end) when dropped. Also the sandbox's record of who is signed in.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/src/roots.h"

namespace lumenvale::host::testing {

// Writes the sandbox's seat record (owned by LocalSystem) naming `uid` as the signed-in user.
void sign_in(const platform::PlatformRoots& roots, uid_t uid);

// Every process of the account whose command line is `command` (arguments joined by blanks).
std::vector<pid_t> processes_running(uid_t uid, const std::string& command);

class TrayProcess {
  public:
    // Runs `program tray` as `uid` with the test's environment plus `environment`.
    TrayProcess(const std::filesystem::path& program, uid_t uid,
                const std::vector<std::string>& environment,
                const std::filesystem::path& output_file);
    ~TrayProcess();
    TrayProcess(const TrayProcess&) = delete;
    TrayProcess& operator=(const TrayProcess&) = delete;

    pid_t pid() const { return pid_; }
    // SIGTERM, then its exit code (-1 when it had to be killed).
    int stop();

  private:
    pid_t pid_ = -1;
};

}  // namespace lumenvale::host::testing
