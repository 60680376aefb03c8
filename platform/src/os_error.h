// Operating-system errors and owned descriptors, shared by the platform modules.
//
// `OsError` carries the system's error code; its text is the system's message for the code
// followed by " (os error N)", the one form every message and log line of the system uses.
// `UniqueFd` owns one descriptor and closes it when dropped. Both are plain values: any thread
// may use its own.
#pragma once

#include <string>
#include <utility>

namespace lumenvale::platform {

struct OsError {
    int code = 0;

    // "<system message> (os error <code>)"
    std::string text() const;
    // The system's message for the code alone.
    std::string message() const;

    friend bool operator==(const OsError&, const OsError&) = default;
};

// The error of the last failed system call on this thread.
OsError last_os_error();

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace lumenvale::platform
