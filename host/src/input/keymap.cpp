#include "host/src/input/keymap.h"

#include <algorithm>
#include <array>

#include "lumenvale-base/src/utf8.h"

namespace lumenvale::host {
namespace {

struct KeyRow {
    std::uint16_t key_code;
    std::uint16_t virtual_key;
};

// Phone key code → virtual-key code. The Command keys (54, 55) give Ctrl as Control does; the
// numeric pad's Return gives Return.
constexpr KeyRow key_table[] = {
    // letters: the capital letter's ASCII code
    {0, 'A'},
    {1, 'S'},
    {2, 'D'},
    {3, 'F'},
    {4, 'H'},
    {5, 'G'},
    {6, 'Z'},
    {7, 'X'},
    {8, 'C'},
    {9, 'V'},
    {11, 'B'},
    {12, 'Q'},
    {13, 'W'},
    {14, 'E'},
    {15, 'R'},
    {16, 'Y'},
    {17, 'T'},
    {31, 'O'},
    {32, 'U'},
    {34, 'I'},
    {35, 'P'},
    {37, 'L'},
    {38, 'J'},
    {40, 'K'},
    {45, 'N'},
    {46, 'M'},
    // digits: the digit's ASCII code
    {18, '1'},
    {19, '2'},
    {20, '3'},
    {21, '4'},
    {22, '6'},
    {23, '5'},
    {25, '9'},
    {26, '7'},
    {28, '8'},
    {29, '0'},
    // punctuation
    {10, 0xE2},
    {24, 0xBB},
    {27, 0xBD},
    {30, 0xDD},
    {33, 0xDB},
    {39, 0xDE},
    {41, 0xBA},
    {42, 0xDC},
    {43, 0xBC},
    {44, 0xBF},
    {47, 0xBE},
    {50, 0xC0},
    // white space and editing
    {36, 0x0D},
    {48, 0x09},
    {49, 0x20},
    {51, 0x08},
    {53, 0x1B},
    {117, 0x2E},
    {115, 0x24},
    {119, 0x23},
    {116, 0x21},
    {121, 0x22},
    {123, 0x25},
    {124, 0x27},
    {125, 0x28},
    {126, 0x26},
    // modifiers
    {54, 0x11},
    {55, 0x11},
    {59, 0x11},
    {62, 0x11},
    {56, 0x10},
    {60, 0x10},
    {58, 0x12},
    {61, 0x12},
    {57, 0x14},
    {256, 0x5B},
    // numeric pad
    {65, 0x6E},
    {67, 0x6A},
    {69, 0x6B},
    {75, 0x6F},
    {76, 0x0D},
    {78, 0x6D},
    {82, 0x60},
    {83, 0x61},
    {84, 0x62},
    {85, 0x63},
    {86, 0x64},
    {87, 0x65},
    {88, 0x66},
    {89, 0x67},
    {91, 0x68},
    {92, 0x69},
    // function keys
    {122, 0x70},
    {120, 0x71},
    {99, 0x72},
    {118, 0x73},
    {96, 0x74},
    {97, 0x75},
    {98, 0x76},
    {100, 0x77},
    {101, 0x78},
    {109, 0x79},
    {103, 0x7A},
    {111, 0x7B},
    // media
    {72, 0xAF},
    {73, 0xAE},
    {74, 0xAD},
};

struct ModifierRow {
    std::uint8_t bits;  // any of these bits asks for the key
    std::uint16_t virtual_key;
};

// In the order the keys go down.
constexpr ModifierRow modifier_table[] = {
    {0x02 | 0x08, vk::control},
    {windows_modifier_bit, vk::left_windows},
    {0x04, vk::alt},
    {0x01, vk::shift},
};

// A chord of up to three keys, pressed in this order (0 ends a shorter chord).
struct ChordRow {
    std::string_view action;
    std::array<std::uint16_t, 3> chord;
};

constexpr std::uint16_t win = vk::left_windows, ctrl = vk::control, alt = vk::alt,
                        shift = vk::shift;

constexpr ChordRow chord_table[] = {
    {"mute", {0xAD}},
    {"volumeUp", {0xAF}},
    {"volumeDown", {0xAE}},
    {"playPause", {0xB3}},
    {"nextTrack", {0xB0}},
    {"previousTrack", {0xB1}},
    {"hideApp", {win, 0x28}},
    {"minimizeWindow", {win, 0x28}},
    {"quitApp", {alt, 0x73}},
    {"closeWindow", {ctrl, 'W'}},
    {"pageBack", {alt, 0x25}},
    {"pageForward", {alt, 0x27}},
    {"appExpose", {win, 0x09}},
    {"missionControl", {win, 0x09}},
    {"appSwitcher", {alt, 0x09}},
    {"spotlight", {win}},
    {"launchpad", {win}},
    {"nextSpace", {ctrl, win, 0x27}},
    {"previousSpace", {ctrl, win, 0x25}},
    {"forceQuit", {ctrl, shift, 0x1B}},
    {"dictation", {win, 'H'}},
    {"showDesktop", {win, 'D'}},
    {"notificationCenter", {win, 'N'}},
    {"lockScreen", {win, 'L'}},
};

// Keys whose records carry the extended flag: Page Up to Down arrow, Insert, Delete, the left
// Windows key and the numeric pad's divide. No other key is marked.
bool extended(std::uint16_t key) {
    return (key >= 0x21 && key <= 0x28) || key == 0x2D || key == 0x2E || key == 0x5B || key == 0x6F;
}

}  // namespace

std::optional<std::uint16_t> mac_key_to_windows_key(std::uint16_t key_code) {
    for (const auto& row : key_table)
        if (row.key_code == key_code) return row.virtual_key;
    return std::nullopt;
}

std::vector<std::uint16_t> modifier_keys(std::uint8_t bits) {
    std::vector<std::uint16_t> keys;
    for (const auto& row : modifier_table)
        if ((bits & row.bits) != 0) keys.push_back(row.virtual_key);
    return keys;
}

bool is_modifier_key(std::uint16_t virtual_key) {
    return virtual_key == vk::shift || virtual_key == vk::control || virtual_key == vk::alt ||
           virtual_key == vk::left_windows;
}

std::optional<std::vector<std::uint16_t>> action_to_key_chord(std::string_view name) {
    for (const auto& row : chord_table)
        if (row.action == name) {
            std::vector<std::uint16_t> keys;
            for (auto key : row.chord)
                if (key != 0) keys.push_back(key);
            return keys;
        }
    return std::nullopt;
}

std::vector<KeyAction> chord_events(std::string_view name) {
    std::vector<KeyAction> actions;
    auto chord = action_to_key_chord(name);
    if (!chord) return actions;
    for (auto key : *chord) actions.push_back({key, true});
    for (auto it = chord->rbegin(); it != chord->rend(); ++it) actions.push_back({*it, false});
    return actions;
}

bool is_extended_key(std::uint16_t virtual_key) {
    return extended(virtual_key);
}

platform::InputRecord keyboard_input(const KeyAction& action) {
    platform::KeyboardInput k{};
    k.virtual_key = action.key;
    k.scan_code = platform::map_virtual_key_to_scan_code(action.key);
    k.flags = (action.down ? 0 : platform::key_event::key_up) |
              (extended(action.key) ? platform::key_event::extended_key : 0);
    return platform::InputRecord::of_keyboard(k);
}

std::vector<platform::InputRecord> keyboard_inputs(std::span<const KeyAction> actions) {
    std::vector<platform::InputRecord> records;
    records.reserve(actions.size());
    for (const auto& action : actions) records.push_back(keyboard_input(action));
    return records;
}

std::u16string utf16_units(std::string_view text) {
    return base::utf8::utf8_to_utf16(text);
}

std::vector<platform::InputRecord> unicode_key_events(std::u16string_view units) {
    std::vector<platform::InputRecord> records;
    records.reserve(units.size() * 2);
    for (char16_t unit : units) {
        for (std::uint32_t flags : {platform::key_event::unicode,
                                    platform::key_event::unicode | platform::key_event::key_up}) {
            platform::KeyboardInput k{};
            k.virtual_key = 0;
            k.scan_code = unit;
            k.flags = flags;
            records.push_back(platform::InputRecord::of_keyboard(k));
        }
    }
    return records;
}

std::vector<platform::InputRecord> text_key_events(std::string_view text) {
    return unicode_key_events(utf16_units(text));
}

}  // namespace lumenvale::host
