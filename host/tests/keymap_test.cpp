// Key and action mapping: phone key codes, modifier bits and action words to virtual keys and
// keyboard records; typed text to Unicode records.
#include "host/src/input/keymap.h"

#include <gtest/gtest.h>

namespace lumenvale::host {
namespace {

using platform::InputRecord;
using platform::KeyboardInput;

TEST(KeyMap, PhoneKeyCodes) {
    const std::pair<std::uint16_t, std::optional<std::uint16_t>> cases[] = {
        {0, 0x41},  {29, 0x30}, {22, '6'},  {23, '5'},   {256, 0x5B}, {63, {}},    {52, {}},
        {300, {}},  {127, {}},  {255, {}},  {257, {}},   {54, 0x11},  {55, 0x11},  {59, 0x11},
        {62, 0x11}, {56, 0x10}, {60, 0x10}, {58, 0x12},  {61, 0x12},  {57, 0x14},  {36, 0x0D},
        {76, 0x0D}, {10, 0xE2}, {50, 0xC0}, {44, 0xBF},  {117, 0x2E}, {126, 0x26}, {65, 0x6E},
        {92, 0x69}, {91, 0x68}, {82, 0x60}, {122, 0x70}, {120, 0x71}, {99, 0x72},  {111, 0x7B},
        {72, 0xAF}, {73, 0xAE}, {74, 0xAD}, {46, 'M'},   {11, 'B'},   {31, 'O'},
    };
    for (auto [code, expected] : cases) EXPECT_EQ(mac_key_to_windows_key(code), expected) << code;

    // Exactly the table's 103 rows have a key, whatever the code.
    int mapped = 0;
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code)
        mapped += mac_key_to_windows_key(static_cast<std::uint16_t>(code)) ? 1 : 0;
    EXPECT_EQ(mapped, 103);
}

TEST(KeyMap, ModifierBits) {
    using Keys = std::vector<std::uint16_t>;
    const std::pair<std::uint8_t, Keys> cases[] = {
        {0x0A, {0x11}},
        {0x02, {0x11}},
        {0x08, {0x11}},
        {0x4F, {0x11, 0x5B, 0x12, 0x10}},
        {0x30, {}},
        {0x80, {}},
        {0x41, {0x5B, 0x10}},
        {0x05, {0x12, 0x10}},
        {0xFF, {0x11, 0x5B, 0x12, 0x10}},
    };
    for (const auto& [bits, expected] : cases) EXPECT_EQ(modifier_keys(bits), expected) << +bits;
}

TEST(KeyMap, ActionChords) {
    using Keys = std::vector<std::uint16_t>;
    const std::pair<std::string_view, Keys> cases[] = {
        {"mute", {0xAD}},
        {"volumeUp", {0xAF}},
        {"volumeDown", {0xAE}},
        {"playPause", {0xB3}},
        {"nextTrack", {0xB0}},
        {"previousTrack", {0xB1}},
        {"hideApp", {0x5B, 0x28}},
        {"minimizeWindow", {0x5B, 0x28}},
        {"quitApp", {0x12, 0x73}},
        {"closeWindow", {0x11, 0x57}},
        {"pageBack", {0x12, 0x25}},
        {"pageForward", {0x12, 0x27}},
        {"appExpose", {0x5B, 0x09}},
        {"missionControl", {0x5B, 0x09}},
        {"appSwitcher", {0x12, 0x09}},
        {"spotlight", {0x5B}},
        {"launchpad", {0x5B}},
        {"nextSpace", {0x11, 0x5B, 0x27}},
        {"previousSpace", {0x11, 0x5B, 0x25}},
        {"forceQuit", {0x11, 0x10, 0x1B}},
        {"dictation", {0x5B, 0x48}},
        {"showDesktop", {0x5B, 0x44}},
        {"notificationCenter", {0x5B, 0x4E}},
        {"lockScreen", {0x5B, 0x4C}},
    };
    for (const auto& [name, chord] : cases) EXPECT_EQ(action_to_key_chord(name), chord) << name;
    for (std::string_view unknown : {"Mute", "mute ", "", "volumeup", "lock"})
        EXPECT_FALSE(action_to_key_chord(unknown).has_value()) << unknown;

    EXPECT_EQ(chord_events("forceQuit"), (std::vector<KeyAction>{{0x11, true},
                                                                 {0x10, true},
                                                                 {0x1B, true},
                                                                 {0x1B, false},
                                                                 {0x10, false},
                                                                 {0x11, false}}));
    EXPECT_EQ(chord_events("spotlight"), (std::vector<KeyAction>{{0x5B, true}, {0x5B, false}}));
    EXPECT_TRUE(chord_events("Mute").empty());
}

InputRecord key(std::uint16_t virtual_key, std::uint16_t scan, std::uint32_t flags) {
    return InputRecord::of_keyboard(KeyboardInput{virtual_key, scan, flags, 0, 0});
}

TEST(KeyMap, KeyboardRecords) {
    const std::vector<KeyAction> actions = {
        {0x25, true}, {0x25, false},  // Left arrow: extended
        {0x0D, true}, {0x0D, false},  // Return: not
        {'A', true},  {0x5B, true},  {0x6F, true}, {0x2D, true}, {0x2E, false}, {0x21, true},
        {0x28, true}, {0x29, true},  {0x70, true}, {0xAD, true}, {0x11, false}, {0x6A, true},
    };
    const std::vector<InputRecord> expected = {
        key(0x25, 0x4B, 0x1), key(0x25, 0x4B, 0x3), key(0x0D, 0x1C, 0x0), key(0x0D, 0x1C, 0x2),
        key(0x41, 0x1E, 0x0), key(0x5B, 0x5B, 0x1), key(0x6F, 0x35, 0x1), key(0x2D, 0x52, 0x1),
        key(0x2E, 0x53, 0x3), key(0x21, 0x49, 0x1), key(0x28, 0x50, 0x1), key(0x29, 0x00, 0x0),
        key(0x70, 0x3B, 0x0), key(0xAD, 0x20, 0x0), key(0x11, 0x1D, 0x2), key(0x6A, 0x37, 0x0),
    };
    auto records = keyboard_inputs(actions);
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i], expected[i]) << i << ": " << platform::describe(records[i]);
}

TEST(KeyMap, TypedTextAsUnicodeUnits) {
    // "é" and U+1F600: six records, the emoji as its two surrogate units.
    EXPECT_EQ(
        text_key_events("\xC3\xA9\xF0\x9F\x98\x80"),
        (std::vector<InputRecord>{key(0, 0x00E9, 0x4), key(0, 0x00E9, 0x6), key(0, 0xD83D, 0x4),
                                  key(0, 0xD83D, 0x6), key(0, 0xDE00, 0x4), key(0, 0xDE00, 0x6)}));
    EXPECT_TRUE(text_key_events("").empty());
    // Control characters go out as their units; no key lookup, no Shift.
    EXPECT_EQ(text_key_events("\nA"),
              (std::vector<InputRecord>{key(0, 0x0A, 0x4), key(0, 0x0A, 0x6), key(0, 0x41, 0x4),
                                        key(0, 0x41, 0x6)}));

    const std::pair<std::string_view, std::u16string> units[] = {
        {"\xC3\xA9\xF0\x9F\x98\x80 ok", u"\u00E9\U0001F600 ok"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        // Bytes that are not UTF-8 become U+FFFD, one for each maximal ill-formed part.
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xC0\xAF", u"\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                            // cut short: one part
    };
    for (const auto& [text, expected] : units) EXPECT_EQ(utf16_units(text), expected);
}

}  // namespace
}  // namespace lumenvale::host
