// The person at the elevation prompt, for tests: a socket in the sandbox that the tests'
// elevator (fake_elevator.py, named by LV_ELEVATOR) asks. Each request names a program and its
// arguments; the approver records it and, while it approves, runs the program as this (the
// administrator's) account with `environment` added and answers its exit code; while it
// declines, it answers 126, the elevator's code for a declined prompt. Only `allowed` is run.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumenvale::host::testing {

class ElevationApprover {
  public:
    ElevationApprover(const std::filesystem::path& socket_path, std::filesystem::path allowed,
                      std::vector<std::string> environment);
    ~ElevationApprover();
    ElevationApprover(const ElevationApprover&) = delete;
    ElevationApprover& operator=(const ElevationApprover&) = delete;

    // "LV_ELEVATOR=..." and "LV_TEST_APPROVER=...", for the tray's environment.
    std::vector<std::string> tray_environment() const;
    void set_approving(bool approving) { approving_ = approving; }
    // Every request so far: the program and its arguments joined by blanks.
    std::vector<std::string> requests() const;

  private:
    void serve();

    std::filesystem::path socket_path_;
    std::filesystem::path allowed_;
    std::vector<std::string> environment_;
    int listener_ = -1;
    std::atomic<bool> approving_{true};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace lumenvale::host::testing
