// The displays attached to the desktop: their outputs, positions, scale and rotation, and the
// screen boxes that input mapping reads.
//
// `DisplaySystem` is what the screen source asks of the system: the outputs in the system's own
// enumeration order, each output's effective DPI, and the desktop duplication of one output
// (desktop_duplication.h). `system_displays()` is the real one; tests
// hand the screen source a scripted one for what a real display cannot be made to do on demand.
//
// On Linux the desktop is the X display named by DISPLAY: every RandR monitor is one output, in
// the order the server lists them, with its name as the device name and its rectangle in root
// window pixels. X keeps the root window upright whatever a CRTC's rotation, so images captured
// from it never need turning and every output reports the identity rotation. The effective DPI
// is the desktop's chosen "Xft.dpi" when set, else the monitor's physical density from its size
// in millimetres.
//
// Every call enumerates afresh; any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/media_error.h"

namespace lumenvale::platform {

class OutputDuplication;

// An output's rectangle on the desktop, in desktop pixels (right and bottom exclusive).
struct DesktopRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

// Rotation values of an output's mode.
namespace mode_rotation {
inline constexpr std::uint32_t unspecified = 0;
inline constexpr std::uint32_t identity = 1;
inline constexpr std::uint32_t rotate90 = 2;
inline constexpr std::uint32_t rotate180 = 3;
inline constexpr std::uint32_t rotate270 = 4;
}  // namespace mode_rotation

struct OutputDescription {
    // At most 32 UTF-16 code units; may carry a terminating 0 unit and anything after it.
    std::u16string device_name;
    DesktopRect desktop;
    bool attached_to_desktop = false;
    std::uint32_t rotation = mode_rotation::identity;
    // Names the monitor for DPI queries; meaningful only to the `DisplaySystem` that made it.
    std::uint64_t monitor = 0;
};

// One output as the system enumerates it: its description, or the error of reading it.
struct EnumeratedOutput {
    std::uint32_t adapter_index = 0;
    std::uint32_t output_index = 0;
    std::expected<OutputDescription, MediaError> description;
};

class DisplaySystem {
  public:
    virtual ~DisplaySystem() = default;

    // Every output of every adapter, adapters in order, then outputs in order. An empty list when
    // the system cannot be asked at all.
    virtual std::vector<EnumeratedOutput> enumerate_outputs() = 0;

    // The effective horizontal DPI of the monitor; none when it cannot be read.
    virtual std::optional<std::uint32_t> monitor_dpi(std::uint64_t monitor) = 0;

    // Starts duplicating the output's desktop image, on a connection of its own.
    virtual std::expected<std::unique_ptr<OutputDuplication>, MediaError> duplicate_output(
        const OutputDescription& output) = 0;
};

// The desktop of this machine (on Linux, the X display named by DISPLAY).
std::shared_ptr<DisplaySystem> system_displays();

// A box in desktop pixels.
struct ScreenBox {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const ScreenBox&, const ScreenBox&) = default;
};

// The virtual screen: the box that holds every display. None when the desktop can't be read.
std::optional<ScreenBox> virtual_screen();

// The primary display's box (the display whose corner is at (0, 0); the whole screen when no
// display is listed). None when the desktop can't be read.
std::optional<ScreenBox> primary_screen();

}  // namespace lumenvale::platform
