// The fixed keyboard layout of the Linux platform: a US keyboard's set-1 scan codes for the
// virtual keys, and the X keyboard's key names for the scan codes, with which a key record
// finds its X keycode through the server's own keymap.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumenvale::platform {

// A scan code with the extended prefix in the high byte (0xE0xx) for keys that have it.
std::optional<std::uint16_t> layout_scan_code(std::uint16_t virtual_key);

// The X key name (as in the keyboard's key-name table, e.g. "AC01", "LEFT") of a scan code
// (0xE0xx for extended keys); none for codes the layout does not use.
std::optional<std::string_view> x_key_name(std::uint16_t scan_code);

}  // namespace lumenvale::platform
