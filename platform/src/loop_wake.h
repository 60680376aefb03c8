// The run loop's wake on this machine: an eventfd that `signal` makes readable. `signal` is
// async-signal-safe (one write), so a SIGTERM handler may call it.
#pragma once

#include <expected>
#include <memory>

#include "lumenvale-net/src/daemon_loop.h"
#include "platform/src/os_error.h"

namespace lumenvale::platform {

std::expected<std::unique_ptr<net::LoopWake>, OsError> make_loop_wake();

}  // namespace lumenvale::platform
