// Connections to the X display named by DISPLAY, shared by every Linux module that talks to X
// (displays, capture, clipboard, input).
//
// Xlib's defaults do not suit a long-running service: an X protocol error calls a handler that
// ends the process, and so does losing the connection. `X11Connection::open` installs, once per
// process, handlers that never end it: protocol errors are recorded for the thread that holds an
// `X11ErrorTrap`, and a lost connection marks that connection dead (`dead()`), after which
// every Xlib call on it fails quietly and its owner opens a new one. For the same reason the
// process ignores SIGPIPE from the first connection on (unless it already handles it). Xlib's
// thread support is switched on before the first connection, so one connection may be used by
// several threads under the caller's own lock.
//
// `with_shared_x11` runs short queries on one process-wide connection, opened on first use and
// reopened when it died or DISPLAY names another display, under one mutex.
#pragma once

#include <X11/Xlib.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace lumenvale::platform::x11 {

class X11Connection {
  public:
    X11Connection();
    ~X11Connection();
    X11Connection(X11Connection&& other) noexcept;
    X11Connection& operator=(X11Connection&& other) noexcept;
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // Connects to the display named by DISPLAY. The error is a sentence naming the display.
    static std::expected<X11Connection, std::string> open();

    Display* get() const;
    Window root() const;
    explicit operator bool() const { return state_ != nullptr; }
    // True once Xlib reported the connection lost; nothing more can be done with it.
    bool dead() const;
    // The display name it was opened with ("" when DISPLAY was unset).
    const std::string& name() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// While alive, X protocol errors raised on this thread are recorded instead of ignored. Call
// `sync()` to make the server report every error of the requests sent so far.
class X11ErrorTrap {
  public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits for the server to process what was sent; answers the first error code seen since the
    // trap was set (0 for none).
    int sync();
    int error_code() const { return error_code_; }

  private:
    friend int record_x11_error(Display*, XErrorEvent*);
    Display* display_;
    X11ErrorTrap* outer_;
    int error_code_ = 0;
};

// The text of an X error code ("BadMatch (invalid parameter attributes)").
std::string x11_error_text(Display* display, int code);

// Runs `query` on the process-wide connection; false when no connection could be opened (or it
// died during the query). The query may run twice (once more on a new connection when the kept
// one turns out dead), so it must start its results afresh each time.
bool with_shared_x11(const std::function<void(X11Connection&)>& query);

}  // namespace lumenvale::platform::x11
