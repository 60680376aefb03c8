#include "platform/src/os_error.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lumenvale::platform {

std::string OsError::message() const {
    return std::generic_category().message(code);
}

std::string OsError::text() const {
    return message() + " (os error " + std::to_string(code) + ")";
}

OsError last_os_error() {
    return OsError{errno};
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace lumenvale::platform
