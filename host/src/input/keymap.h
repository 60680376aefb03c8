// Key and action mapping: the phone names keys by its own key codes (the numbering of Mac
// virtual key codes, plus 256 for the Windows key), modifiers by bits and system actions by
// words. These functions turn them into Windows virtual-key codes, chords of keys, and the
// keyboard input records the injection call takes; and typed text into Unicode key records.
//
// Each mapping is a table; one lookup walks it. Everything here is a pure function without
// state (the scan codes come from the keyboard layout) and may run on any thread. The injector
// decides when each is used and keeps track of what is held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/input.h"

namespace lumenvale::host {

// Virtual-key codes the injector treats specially.
namespace vk {
inline constexpr std::uint16_t shift = 0x10;
inline constexpr std::uint16_t control = 0x11;
inline constexpr std::uint16_t alt = 0x12;
inline constexpr std::uint16_t caps_lock = 0x14;
inline constexpr std::uint16_t left_windows = 0x5B;
inline constexpr std::uint16_t letter_l = 0x4C;
inline constexpr std::uint16_t num_lock = 0x90;
inline constexpr std::uint16_t scroll_lock = 0x91;
}  // namespace vk

// The phone's modifier bit for the Windows key.
inline constexpr std::uint8_t windows_modifier_bit = 0x40;

// A key going down (true) or up (false).
struct KeyAction {
    std::uint16_t key = 0;
    bool down = false;
    friend bool operator==(const KeyAction&, const KeyAction&) = default;
};

// The virtual-key code of a phone key code; none for a code without a row.
std::optional<std::uint16_t> mac_key_to_windows_key(std::uint16_t key_code);

// The modifier keys that the bits ask for: Ctrl, Windows, Alt, Shift, in that order, each once.
std::vector<std::uint16_t> modifier_keys(std::uint8_t bits);

// Shift, Ctrl, Alt and the left Windows key.
bool is_modifier_key(std::uint16_t virtual_key);

// The chord of an action name (exact bytes); none for an unknown name.
std::optional<std::vector<std::uint16_t>> action_to_key_chord(std::string_view name);

// Every key of the chord down in order, then every key up in reverse order; empty for an
// unknown name.
std::vector<KeyAction> chord_events(std::string_view name);

// Whether the key's records carry the extended flag.
bool is_extended_key(std::uint16_t virtual_key);

// One keyboard record for a key going down or up.
platform::InputRecord keyboard_input(const KeyAction& action);
std::vector<platform::InputRecord> keyboard_inputs(std::span<const KeyAction> actions);

// The text's UTF-16 code units (a character above U+FFFF gives two surrogate units; a byte
// sequence that is not UTF-8 gives U+FFFD).
std::u16string utf16_units(std::string_view text);

// Two Unicode records per code unit: down, then up.
std::vector<platform::InputRecord> unicode_key_events(std::u16string_view units);
std::vector<platform::InputRecord> text_key_events(std::string_view text);

}  // namespace lumenvale::host
