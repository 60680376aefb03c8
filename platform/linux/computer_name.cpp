#include "platform/src/computer_name.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace lumenvale::platform {

std::optional<std::string> computer_name() {
    if (const char* value = std::getenv(std::string(computer_name_variable).c_str())) {
        return std::string(value);
    }
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

}  // namespace lumenvale::platform
