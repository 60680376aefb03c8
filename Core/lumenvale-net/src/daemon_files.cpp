#include "lumenvale-net/src/daemon_files.h"

namespace lumenvale::net {

FileError FileError::system(std::error_code code) {
    Kind kind = Kind::other;
    if (code == std::errc::no_such_file_or_directory) {
        kind = Kind::not_found;
    } else if (code == std::errc::file_exists) {
        kind = Kind::already_exists;
    } else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
        kind = Kind::access_denied;
    } else if (code == std::errc::resource_unavailable_try_again ||
               code == std::errc::device_or_resource_busy) {
        kind = Kind::busy;
    }
    return {kind, code, {}};
}

std::string FileError::text() const {
    if (!code) return message;
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace lumenvale::net
