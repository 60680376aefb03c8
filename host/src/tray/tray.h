// The tray process's face: the pairing window, the notification-area icon with its menu, the
// poll of the helper's pairing pipe and pairing through the elevated `pair` verb.
//
// `run_pairing_window` owns the window thread (the caller's): it starts the per-user agents,
// makes the hidden window and the icon, starts the poll thread and runs the message loop. The
// poll thread and each pairing thread hand their results to the window thread through a queue
// and a posted call; they never touch a window. Menu actions that wait for an elevated program
// run on threads of their own.
#pragma once

#include <chrono>
#include <functional>

#include "host/src/pairing/pipe_client.h"
#include "host/src/tray/tray_menu.h"
#include "platform/src/roots.h"

namespace lumenvale::host::tray {

inline constexpr std::chrono::seconds poll_period{1};

// Polls at once and then once every `poll_period` (`pause` between polls), handing every answer
// but "no answer yet" to `deliver`; returns when `deliver` answers false.
void run_poll_loop(const std::function<QueryOutcome()>& poll,
                   const std::function<bool(QueryOutcome)>& deliver,
                   const std::function<void(std::chrono::milliseconds)>& pause);

struct TrayHooks {
    std::function<QueryOutcome()> poll;
    std::function<void()> start_tray_agents;
    DesktopSharing desktop;
};

// Runs the tray's windows on this thread until the process ends. False at once when no window
// can be shown here (no display); the agents have been started all the same.
bool run_pairing_window(const platform::PlatformRoots& roots, TrayHooks hooks);

}  // namespace lumenvale::host::tray
