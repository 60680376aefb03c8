// The tray's pairing window as a model: its state (the phones that wait, the computer's name,
// the last poll's failure, the outcome of the last pairing, when a new phone was last
// announced and which phones were considered), the texts it shows, the pairing code typed into
// it, the names of phones, how a poll's answer changes the state and when a new waiting phone
// is announced, and what a pairing's result means.
//
// Everything here is plain logic over values; the window thread owns the state (see tray.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/pairing/pipe_client.h"
#include "platform/src/elevation.h"
#include "platform/src/pairing_window_view.h"

namespace lumenvale::host::tray {

using WindowTexts = platform::PairingWindowTexts;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view pairing_window_title = "Pair a Phone \u2013 Lumenvale Host";
inline constexpr std::string_view pairing_note_text =
    "A paired phone can see and control this PC, including the sign-in screen. Windows asks for "
    "an administrator's OK.";
inline constexpr std::string_view balloon_text =
    "Type the code it shows in Lumenvale Host's window.";
inline constexpr std::string_view tray_tooltip = "Lumenvale Host";
inline constexpr std::string_view host_not_running_heading = "Lumenvale Host isn't running";
// A new phone is announced again only this long after the last announcement.
inline constexpr std::chrono::seconds notify_again_after{30};
// The code box takes at most this many characters.
inline constexpr std::size_t code_box_limit_chars = 7;

// The outcome of the last pairing attempt.
struct PairStatus {
    enum Kind { idle, waiting_for_windows, paired, message } kind = idle;
    std::string text;  // for `message`: the failure, shown in red
    friend bool operator==(const PairStatus&, const PairStatus&) = default;
};

struct PairingWindowState {
    std::vector<WaitingPhone> waiting;
    std::optional<std::string> pc_name;
    std::optional<std::string> error;
    PairStatus status;
    std::optional<Clock::time_point> last_notified;
    std::set<std::uint64_t> seen;
    bool visible = false;
};

// A phone's or the computer's name as the window, the balloon and the menu show it: without
// control and invisible formatting characters, trimmed, "A phone" when nothing is left, and at
// most 40 characters (longer names end in "…").
std::string clean_device_name(std::string_view name);

// The six digits of a pairing code typed or pasted: blanks and hyphens anywhere are dropped.
std::optional<std::string> parse_pairing_code(std::string_view text);

// What the window shows for the state and the code box's text.
WindowTexts compute_window_texts(const PairingWindowState& state, std::string_view code_text);

// Applies a successful poll at `now`; the balloon title when a new phone is to be announced.
std::optional<std::string> apply_poll_result(PairingWindowState& state, const Waiting& answer,
                                             Clock::time_point now);
// Applies a failed poll.
void apply_poll_failure(PairingWindowState& state, std::string text);

// The status after the elevated `pair` verb's result.
PairStatus pair_result_status(const platform::ElevatedResult& result);

// The person typed in the code box: a failure message goes.
void code_changed(PairingWindowState& state);
// The window was hidden: a result goes (a pairing still running stays).
void window_hidden(PairingWindowState& state);

// The tray menu's status row: "Lumenvale Host is running on <name>" or "... isn't running".
std::string status_text_for(const Waiting& answer);

}  // namespace lumenvale::host::tray
