// What the screen and input code use of desktop sharing's Windows side: following the desktop
// that takes input.
//
// `follow_input_desktop` attaches the calling thread to a desktop by name. The desktops a
// process has attached to are kept open for the life of the process in one table under one
// mutex (a thread attached to a desktop needs it to stay open); each thread remembers the name
// it is on, so following the same desktop again costs nothing. Any thread may call it.
#pragma once

#include <string>

#include "platform/src/input_desktop.h"

namespace lumenvale::host {

// Attaches the calling thread to the desktop `name`, opened as `desktop` (which passes to this
// call). Nothing happens when the thread is already on a desktop of that name; a failure leaves
// the thread where it was and is not reported.
void follow_input_desktop(const std::string& name, platform::DesktopHandle desktop);

}  // namespace lumenvale::host
