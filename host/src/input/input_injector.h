// Input injection: the input messages of a phone (or of a computer that controls this PC through
// desktop sharing) become input records for the system: pointer moves, button presses, wheel
// turns, key presses with modifiers, typed text and named actions.
//
// `InputInjector` keeps what it has pressed so that it can let go of it again, repeats a held
// key at the keyboard's own delay and speed on its "key repeat" thread, follows the desktop that
// takes input, stays off the input while desktop sharing has reserved it, and writes to
// standard error when the system starts and stops refusing the input.
//
// One mutex guards the injector's state and every injection is made under it, so that two
// sessions and the repeat thread never interleave within a batch. The mutex hands over in
// arrival order: typed text goes out in batches of `text_batch_units` code units with the mutex
// let go between them, so a long text cannot hold up every other input; two texts still never
// mix (a second text waits for the first).
//
// Sessions call the input interface from the runtime's worker threads; the repeat thread and the
// helper's stop thread are the only other threads that touch the injector.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/input/keymap.h"
#include "host/src/screen/screen_streams.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-proto/src/message.h"
#include "platform/src/input.h"

namespace lumenvale::host {

// Code units of typed text sent in one batch (two records each).
inline constexpr std::size_t text_batch_units = 512;
// The pointer jumps back to the real cursor only when it was moved this long after the
// injector's own last move.
inline constexpr auto pointer_follow_delay = std::chrono::milliseconds(250);
// While something is held, the repeat thread looks at the reservation at least this often.
inline constexpr auto repeat_poll_limit = std::chrono::milliseconds(50);

// A mutex that hands over in the order the lockers came.
class FairMutex {
  public:
    void lock();
    void unlock();

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// What the injector asks of the system; `system_input_services()` gives the real ones.
struct InputServices {
    std::shared_ptr<platform::InputSystem> system;
    const base::Clock* clock = nullptr;
    std::function<bool()> is_desktop_input_reserved;
    std::function<std::optional<std::string>()> input_desktop_name;
    std::function<bool()> user_desktop_only;
    // Writes one line (given without its line end) to standard error.
    std::function<void(std::string_view)> write_error;
    // Starts a detached thread with the given name; the error is the system's text.
    std::function<std::expected<void, std::string>(const char* name, std::function<void()>)>
        start_thread;
};

InputServices system_input_services();

// The result of one injection call.
struct InjectionResult {
    enum Kind { sent, refused, nothing } kind = nothing;
    std::uint32_t code = 0;  // for refused
};

// Who pressed what the injector holds: a phone session's number, or `no_input_owner` for input
// that comes from no session. A session that ends lets go of what it pressed, and only of that.
using InputOwner = std::uint64_t;
inline constexpr InputOwner no_input_owner = 0;

struct LastPress {
    std::uint16_t key = 0;
    std::vector<std::uint16_t> added;  // modifiers pressed for this key, in press order
    InputOwner owner = no_input_owner;
};

// A modifier held because a keyDown named it, and the owner of the press that last relied on it.
struct HeldKey {
    std::uint16_t key = 0;
    InputOwner owner = no_input_owner;
    friend bool operator==(const HeldKey&, const HeldKey&) = default;
};

// A mouse button held down, as the flag that releases it, and who pressed it.
struct HeldButton {
    std::uint32_t up_flag = 0;
    InputOwner owner = no_input_owner;
    friend bool operator==(const HeldButton&, const HeldButton&) = default;
};

struct KeyRepeat {
    std::uint16_t key = 0;
    std::optional<base::MonotonicTime> due;  // none: not repeating
    std::chrono::nanoseconds period{0};
};

struct LastPointer {
    double x = 0;
    double y = 0;
    std::optional<base::MonotonicTime> at;  // none until the first absolute move
};

struct InjectorState {
    std::vector<HeldKey> held_keys;  // modifiers held because a keyDown named them
    std::optional<LastPress> last_press;
    std::vector<HeldButton> held_buttons;
    std::optional<std::string> repeat_desktop;
    KeyRepeat key_repeat;
    LastPointer last_pointer;
    double pointer_remainder[2] = {0, 0};
    double scroll_remainder[2] = {0, 0};  // horizontal, vertical
    bool refused = false;
    bool stopped = false;
    bool closed = false;
};

// The key-repeat timing the keyboard settings ask for.
struct KeyRepeatTiming {
    std::chrono::nanoseconds delay;
    std::chrono::nanoseconds period;
};
KeyRepeatTiming key_repeat_timing(std::optional<std::uint32_t> delay_setting,
                                  std::optional<std::uint32_t> speed_setting);

class InputInjector : public std::enable_shared_from_this<InputInjector> {
  public:
    explicit InputInjector(InputServices services);

    // The input interface's operations. What a message presses is kept as pressed by `owner`.
    void inject_input_event(const proto::WireMessage& message,
                            const std::optional<DisplayGeometry>& geometry,
                            InputOwner owner = no_input_owner);
    // Lets go of every key and button that `owner` pressed; what others hold stays held.
    void release_held_input(InputOwner owner = no_input_owner);
    void cancel_key_repeat();

    // The input interface was dropped: the repeat thread ends. Held input stays held.
    void close_input();
    // Lets go of everything held; every later message is ignored.
    void stop_input();

    // The body of the "key repeat" thread.
    void run_key_repeat();

    // A copy of the state, for tests and diagnostics.
    InjectorState state_snapshot();

  private:
    friend std::shared_ptr<InputInjector> new_input_injector(InputServices services);
    using Lock = std::unique_lock<FairMutex>;

    void apply(const proto::WireMessage& message, const std::optional<DisplayGeometry>& geometry,
               Lock& lock);
    void pointer_move(double x, double y, const std::optional<DisplayGeometry>& geometry);
    void pointer_delta(double dx, double dy, const std::optional<DisplayGeometry>& geometry);
    std::optional<std::pair<double, double>> advance_pointer(
        double dx, double dy, const std::optional<platform::CursorPoint>& cursor,
        const platform::ScreenBox& box, double scale, base::MonotonicTime now);
    std::pair<std::int32_t, std::int32_t> to_absolute_coordinates(double px, double py);
    void mouse_button(std::uint8_t button, bool down);
    void scroll(double dx, double dy);
    void key_down(std::uint16_t key_code, std::uint8_t modifiers);
    void key_up(std::uint16_t key_code);
    void type_text(std::string_view text, Lock& lock);
    void action(std::string_view name);
    void lock_workstation();

    std::vector<KeyAction> key_down_events(std::uint16_t key_code, std::uint8_t modifiers);
    std::vector<KeyAction> key_up_events(std::uint16_t key_code);
    std::vector<KeyAction> release_all_keys();
    void release_held_locked();
    void release_owned_locked(InputOwner owner);
    void keep_repeat_only_for_last_press();
    void arm_key_repeat(std::uint16_t key, base::MonotonicTime now, const KeyRepeatTiming& timing);
    std::optional<std::uint16_t> take_due_repeat(base::MonotonicTime now);

    platform::ScreenBox display_box(const std::optional<DisplayGeometry>& geometry);
    InjectionResult send_input_events(const std::vector<platform::InputRecord>& records);
    void report_input_result(const InjectionResult& result);
    void send_and_report(const std::vector<platform::InputRecord>& records);

    InputServices services_;
    FairMutex mutex_;
    std::condition_variable_any wake_;
    InjectorState state_;
    // Whose message is being applied (set under the mutex for each one).
    InputOwner owner_ = no_input_owner;
    // Held for the whole of one typed text, so that two texts never mix.
    std::mutex text_mutex_;
};

// Builds the injector and starts its "key repeat" thread (without repeats when the thread
// cannot be started: that is written to standard error).
std::shared_ptr<InputInjector> new_input_injector(InputServices services = system_input_services());

// The input interface the session server holds: the injector's three operations. Dropping the
// last reference closes the injector's input (its repeat thread ends). Sessions name themselves
// as the owner of their input, so that one session's end lets go of its own keys and buttons and
// never of another phone's.
class InputInterface {
  public:
    virtual ~InputInterface() = default;
    virtual void inject_input_event(const proto::WireMessage& message,
                                    const std::optional<DisplayGeometry>& geometry,
                                    InputOwner owner) = 0;
    virtual void release_held_input(InputOwner owner) = 0;
    virtual void cancel_key_repeat() = 0;
};

std::shared_ptr<InputInterface> injector_input_interface(std::shared_ptr<InputInjector> injector);

}  // namespace lumenvale::host
