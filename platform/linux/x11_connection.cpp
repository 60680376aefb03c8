#include "platform/linux/x11_connection.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace lumenvale::platform::x11 {

struct X11Connection::State {
    Display* display = nullptr;
    std::string name;
    std::atomic<bool> dead{false};
};

namespace {

thread_local X11ErrorTrap* current_trap = nullptr;

// A lost connection only marks its owner dead; Xlib then fails every later call on it.
int ignore_io_error(Display*) {
    return 0;
}

void mark_dead(Display*, void* user_data) {
    static_cast<X11Connection::State*>(user_data)->dead = true;
}

std::string display_variable() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

}  // namespace

int record_x11_error(Display* display, XErrorEvent* event) {
    for (X11ErrorTrap* trap = current_trap; trap != nullptr; trap = trap->outer_) {
        if (trap->display_ == display) {
            if (trap->error_code_ == 0) trap->error_code_ = event->error_code;
            break;
        }
    }
    return 0;
}

namespace {

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Xlib writes to its socket without asking the kernel to spare the process a signal;
        // a server that went away must end the connection, not the process.
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
        XInitThreads();
        XSetErrorHandler(record_x11_error);
        XSetIOErrorHandler(ignore_io_error);
    });
}

}  // namespace

X11Connection::X11Connection() = default;

namespace {

// Closes the connection. Xlib cannot close one it lost without waiting forever, so a lost
// connection only has its socket closed; its few kilobytes are kept for the rest of the process.
void close_connection(X11Connection::State& state) {
    if (!state.display) return;
    if (!state.dead) {
        XCloseDisplay(state.display);
    } else {
        static std::mutex mutex;
        static auto* lost = new std::vector<Display*>;  // never destroyed: still reachable
        ::close(ConnectionNumber(state.display));
        std::lock_guard lock(mutex);
        lost->push_back(state.display);
    }
    state.display = nullptr;
}

}  // namespace

X11Connection::~X11Connection() {
    if (state_) close_connection(*state_);
}

X11Connection::X11Connection(X11Connection&& other) noexcept = default;

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
    if (this != &other) {
        if (state_) close_connection(*state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

std::expected<X11Connection, std::string> X11Connection::open() {
    install_handlers();
    auto state = std::make_unique<State>();
    state->name = display_variable();
    state->display = XOpenDisplay(state->name.empty() ? nullptr : state->name.c_str());
    if (state->display == nullptr) {
        if (state->name.empty()) return std::unexpected("no X display is set (DISPLAY is empty)");
        return std::unexpected("can't open the X display " + state->name);
    }
    XSetIOErrorExitHandler(state->display, mark_dead, state.get());
    X11Connection connection;
    connection.state_ = std::move(state);
    return connection;
}

Display* X11Connection::get() const {
    return state_ ? state_->display : nullptr;
}

Window X11Connection::root() const {
    return DefaultRootWindow(state_->display);
}

bool X11Connection::dead() const {
    return !state_ || state_->dead.load();
}

const std::string& X11Connection::name() const {
    static const std::string none;
    return state_ ? state_->name : none;
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), outer_(current_trap) {
    current_trap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
    current_trap = outer_;
}

int X11ErrorTrap::sync() {
    XSync(display_, False);
    return error_code_;
}

std::string x11_error_text(Display* display, int code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return text;
}

bool with_shared_x11(const std::function<void(X11Connection&)>& query) {
    static std::mutex mutex;
    // Never destroyed: closing it while the process exits would talk to an X server that may be
    // gone, from whichever thread runs the exit, while detached threads may still query it.
    static auto& shared = *new std::optional<X11Connection>;
    std::lock_guard lock(mutex);
    // A connection kept from before may have died with its server unnoticed; the query then
    // fails on it, and runs once more on a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = false;
        if (!shared || shared->dead() || shared->name() != display_variable()) {
            shared.reset();
            auto opened = X11Connection::open();
            if (!opened) return false;
            shared = std::move(*opened);
            fresh = true;
        }
        query(*shared);
        if (!shared->dead()) return true;
        shared.reset();
        if (fresh) return false;
    }
    return false;
}

}  // namespace lumenvale::platform::x11
