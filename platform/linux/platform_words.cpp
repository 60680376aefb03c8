#include "platform/src/platform_words.h"

namespace lumenvale::platform {

// Administrator rights are root's here (the administrators' group reaches the host's pipe, but
// only root may change services).
std::string_view administrator_run_words() {
    return "as root";
}

// A console runs the signed-in account's login shell, whatever shell that is.
std::string_view console_shell_title() {
    return "Login shell";
}

std::string_view console_shell_words() {
    return "a login shell";
}

}  // namespace lumenvale::platform
