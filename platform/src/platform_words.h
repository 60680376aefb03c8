// The words a person on this platform knows for the facilities the platform layer stands in
// for. Texts that name such a facility take its words from here, so that they say what is true
// on the machine the program runs on; every other text is the same on every platform.
//
//   facility                         Windows                          Linux
//   running a command as an admin    "from an Administrator prompt"   "as root"
//   the shell of a console (title)   "PowerShell"                     "Login shell"
//   the same inside a sentence       "PowerShell"                     "a login shell"
//
// Plain constant texts; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumenvale::platform {

// How to run a command with administrator rights, after "run it ": "access denied: run it as
// root".
std::string_view administrator_run_words();

// The refusal of a command that needs administrator rights: "access denied: run it " and the
// words above.
inline std::string access_denied_text() {
    return "access denied: run it " + std::string(administrator_run_words());
}

// The title of every console shell, as a phone lists it.
std::string_view console_shell_title();

// The console shell inside a sentence: "paired phones can open a login shell as ...".
std::string_view console_shell_words();

}  // namespace lumenvale::platform
