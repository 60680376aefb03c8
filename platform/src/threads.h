// Threads of the system's own: named as debuggers and process lists show them.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace lumenvale::platform {

// Names the calling thread (cut to what the system keeps).
void set_current_thread_name(const std::string& name);

// Runs `body` on a new detached thread named `name`; the error is the system's text when no
// thread can be started.
std::expected<void, std::string> start_detached_thread(std::string name,
                                                       std::function<void()> body);

}  // namespace lumenvale::platform
