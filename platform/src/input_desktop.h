// The desktop that takes input, and named events in the signed-in user's session.
//
// A session has more than one desktop: the user's "Default" desktop, and the secure desktop of
// the sign-in, lock and elevation screens. Input goes to, and the screen shows, the one that
// takes input; a thread that injects input or reads the screen attaches itself to it first.
// On Linux the X display has one desktop, and which desktop takes input is a state of the
// session that a screen locker (or a test) sets with `set_input_desktop`: the file
// "input-desktop" in the runtime folder holds its name; while there is no such file, input goes
// to "Default". Only files owned by LocalSystem or by this process's own account are believed.
// Attaching a thread records the desktop's name for that thread.
//
// Named events are manual-reset flags shared by the processes of a session, alive while some
// process holds a handle from `create_named_event`. On Linux an event is a one-byte file under
// the runtime folder's "events" folder; its creators hold a lock on it for their lifetime, so
// an event whose creators have all ended counts as gone.
//
// Every call may come from any thread; handles belong to one thread at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

// The desktop name used when no input-desktop state is set.
inline constexpr std::string_view default_desktop_name = "Default";

// An open desktop. Its name is read when it is opened.
class DesktopHandle {
  public:
    DesktopHandle() = default;
    explicit DesktopHandle(std::optional<std::u16string> name) : name_(std::move(name)) {}

    // The desktop's name, at most 64 code units; none when it cannot be read as text.
    const std::optional<std::u16string>& name() const { return name_; }

  private:
    std::optional<std::u16string> name_;
};

// Opens the desktop that takes input now.
std::expected<DesktopHandle, OsError> open_input_desktop();

// Attaches the calling thread to the desktop; false when that fails (the thread stays where it
// was).
bool set_thread_desktop(const DesktopHandle& desktop);

// The name of the desktop the calling thread is attached to; none before the first attach.
std::optional<std::u16string> thread_desktop_name();

// Makes `name` the desktop that takes input (an empty name: no desktop can be opened, as while
// the secure desktop denies access). Written whole under a temporary name, then renamed.
std::expected<void, OsError> set_input_desktop(std::string_view name);
// Removes the state: input goes to "Default" again.
void clear_input_desktop();

class NamedEvent {
  public:
    NamedEvent() = default;
    explicit NamedEvent(UniqueFd file) : file_(std::move(file)) {}

    explicit operator bool() const { return static_cast<bool>(file_); }
    std::expected<void, OsError> set();
    std::expected<void, OsError> reset();
    // Whether the event is signalled now (a wait of zero time).
    bool is_signalled() const;

  private:
    UniqueFd file_;
};

// Makes the place where named events live for the account signed in to the session, `owner`:
// only it (and the machine's own account) may create events there, so no other local account
// can take an event's name first or forge its state. A place of another account is emptied and
// handed over. The service calls it before it starts the session's per-user process.
std::expected<void, OsError> prepare_named_events(const PlatformRoots& roots, uid_t owner);

// Creates the event, not signalled, or opens the live one of that name as it is.
std::expected<NamedEvent, OsError> create_named_event(std::string_view name);
// Opens a live event; the not-found error when none has that name.
std::expected<NamedEvent, OsError> open_named_event(std::string_view name);

// Whether the error says the caller may not open the object.
bool is_access_denied(const OsError& error);

}  // namespace lumenvale::platform
