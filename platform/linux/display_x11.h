// The RandR monitors of an X connection, shared by the display listing and the capture.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/src/desktop_duplication.h"
#include "platform/src/display.h"

namespace lumenvale::platform {

struct X11Monitor {
    std::uint64_t id = 0;  // the monitor's name atom (0 for the whole screen without RandR)
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t width_mm = 0;
};

// The active monitors in the server's order; the whole screen as one monitor without RandR.
std::vector<X11Monitor> list_x11_monitors(x11::X11Connection& connection);

// Duplication of one monitor (desktop_duplication.cpp), on a connection of its own.
std::expected<std::unique_ptr<OutputDuplication>, MediaError> duplicate_x11_output(
    const OutputDescription& output);

}  // namespace lumenvale::platform
