// Small services that the input and screen paths share: the clipboard interface that puts a
// phone's copied text on the PC's clipboard, which desktop takes input (and attaching the
// calling thread to it), and the desktop input reservation with which desktop sharing keeps
// phones off the keyboard and mouse while it holds the input.
//
// Two processes use them. The helper serves phones: it may work on any desktop and obeys the
// reservation. The per-user process runs desktop sharing: it sets `user_desktop_only` once,
// before its desktop-sharing thread starts, and from then on works only on the "Default"
// desktop and ignores the reservation, which it owns.
//
// All functions may be called from any thread; `input_desktop_name` changes only the calling
// thread's desktop.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/os_error.h"

namespace lumenvale::host {

// The named event that reserves the desktop input while it is signalled.
inline constexpr std::string_view desktop_input_reserved_event =
    "Local\\LumenvaleDesktopInputReserved";

// The clipboard interface the session server holds.
class ClipboardInterface {
  public:
    virtual ~ClipboardInterface() = default;
    virtual void paste_clipboard_text(std::string_view text) = 0;
};

// Puts the text on the clipboard as Unicode text. A clipboard that stays busy for about half a
// second (25 tries, 20 ms apart) is given up with a line on standard error; nothing else is
// reported. The calling thread waits meanwhile.
void paste_clipboard_text(std::string_view text);

// The system's clipboard behind the interface.
class SystemClipboard final : public ClipboardInterface {
  public:
    void paste_clipboard_text(std::string_view text) override { host::paste_clipboard_text(text); }
};

// The process-wide flag of the per-user process; false at start, set once, never cleared.
bool user_desktop_only();
void set_user_desktop_only();

// The name of the desktop that takes input, attaching the calling thread to it; none when it
// cannot be read, and in the per-user process whenever it is not "Default".
std::optional<std::string> input_desktop_name();

// Whether the desktop that takes input is named "Default" (ASCII letters in any case).
bool is_default_input_desktop();

// Whether phones must keep off the input now: the reservation event is signalled, or exists but
// cannot be opened. Always false in the per-user process.
bool is_desktop_input_reserved();

// Creates the reservation event (not signalled) and keeps it for the life of the process; a
// second call changes nothing.
std::expected<void, platform::OsError> reserve_desktop_input();

// Signals (on) or resets (off) the kept reservation event; nothing before a successful
// `reserve_desktop_input`.
void set_desktop_input_reserved(bool on);

}  // namespace lumenvale::host
