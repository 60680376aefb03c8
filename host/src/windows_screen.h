// The PC's displays for the session server and desktop sharing: which displays are attached to
// the desktop, their names and sizes, and one display's position and scale for input mapping.
//
// Displays are numbered from 1 in the order `list_outputs` gives: the outputs whose top-left
// corner is at (0, 0) (the primary display) first, each group in the system's enumeration
// order. Nothing is cached: every call enumerates afresh, so a display's number follows the
// current set of displays.
//
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumenvale-proto/src/message_records.h"
#include "platform/src/display.h"

namespace lumenvale::host {

using proto::DisplayInfo;

// One output attached to the desktop.
struct OutputRecord {
    std::uint32_t adapter_index = 0;
    std::uint32_t output_index = 0;
    platform::OutputDescription description;
};

// Where a display lies on the desktop and how large its points are.
struct DisplayGeometry {
    double scale = 1.0;  // effective DPI / 96
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;
};

// The outputs attached to the desktop, in display-number order.
std::vector<OutputRecord> list_outputs(platform::DisplaySystem& system);

// "Display " and the rest of a "\\.\DISPLAY" device name, else "Display " and position + 1.
std::string display_name(const std::u16string& device_name, std::size_t position);

std::vector<DisplayInfo> list_displays(platform::DisplaySystem& system);

// Display n (1-based); none for 0 or a number beyond the list.
std::optional<DisplayGeometry> get_display_geometry(platform::DisplaySystem& system,
                                                    std::uint32_t display);

}  // namespace lumenvale::host
