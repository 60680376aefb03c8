// The CLIPBOARD selection of the X display, owned by this process while it holds a phone's text.
#include "platform/src/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumenvale-base/src/utf8.h"
#include "platform/linux/x11_connection.h"

namespace lumenvale::platform {

namespace {

// Latin-1 for the STRING target: characters beyond it become '?'.
std::string latin1_of(std::u16string_view units) {
    std::string out;
    for (char16_t unit : units) {
        if (unit >= 0xDC00 && unit < 0xE000) continue;  // the second half of a pair
        out.push_back(unit < 0x100 ? static_cast<char>(unit) : '?');
    }
    return out;
}

// The owner of the selection: its connection, its window, the text it serves, and the thread
// that answers requests. Lives for the rest of the process once made.
class SelectionOwner {
  public:
    static SelectionOwner* instance() {
        // Kept for the life of the process (its thread serves until the process ends); replaced
        // only when its display went away or DISPLAY names another one.
        static std::mutex mutex;
        static SelectionOwner* owner = nullptr;
        std::lock_guard lock(mutex);
        if (owner && !owner->alive()) {
            owner->stop();
            delete owner;
            owner = nullptr;
        }
        if (!owner) {
            auto made = std::unique_ptr<SelectionOwner>(new SelectionOwner());
            if (!made->start()) return nullptr;
            owner = made.release();
        }
        return owner;
    }

    bool alive() const {
        const char* display = std::getenv("DISPLAY");
        return !connection_.dead() && connection_.name() == (display ? display : "");
    }

    void set_text(std::u16string text) {
        Display* display = connection_.get();
        {
            std::lock_guard lock(text_mutex_);
            text_ = std::move(text);
        }
        XSetSelectionOwner(display, clipboard_, window_, CurrentTime);
        XFlush(display);
    }

    bool owns() {
        Display* display = connection_.get();
        return XGetSelectionOwner(display, clipboard_) == window_;
    }

    void clear() {
        std::lock_guard lock(text_mutex_);
        text_.clear();
    }

  private:
    bool start() {
        auto connection = x11::X11Connection::open();
        if (!connection) return false;
        connection_ = std::move(*connection);
        Display* display = connection_.get();
        window_ = XCreateSimpleWindow(display, connection_.root(), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display, window_, PropertyChangeMask);
        clipboard_ = XInternAtom(display, "CLIPBOARD", False);
        targets_ = XInternAtom(display, "TARGETS", False);
        utf8_ = XInternAtom(display, "UTF8_STRING", False);
        text_atom_ = XInternAtom(display, "TEXT", False);
        plain_ = XInternAtom(display, "text/plain;charset=utf-8", False);
        XFlush(display);
        if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    void stop() {
        // The serving thread waits for this byte; only an interrupted write is tried again (the
        // pipe is empty, so it cannot be full).
        const char byte = 0;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        if (thread_.joinable()) thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    void serve() {
        Display* display = connection_.get();
        while (!connection_.dead()) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == SelectionRequest) answer(event.xselectionrequest);
                if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
                    // Another program owns the clipboard now; the text is no longer ours to give.
                    clear();
                }
            }
            pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(waits, 2, 1000) > 0 && (waits[1].revents & POLLIN)) return;
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        Display* display = connection_.get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // Old clients name no property: the target's name serves.
        Atom property = request.property == None ? request.target : request.property;
        reply.property = None;
        std::u16string text;
        {
            std::lock_guard lock(text_mutex_);
            text = text_;
        }
        const long limit =
            std::max<long>(XExtendedMaxRequestSize(display), XMaxRequestSize(display)) * 4 - 1024;
        if (request.selection == clipboard_) {
            if (request.target == targets_) {
                Atom offered[] = {targets_, utf8_, XA_STRING, text_atom_, plain_};
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(offered), 5);
                reply.property = property;
            } else if (request.target == utf8_ || request.target == text_atom_ ||
                       request.target == plain_ || request.target == XA_STRING) {
                const bool latin = request.target == XA_STRING;
                std::string bytes =
                    latin ? latin1_of(text) : *base::utf8::utf16_to_utf8(text, false);
                Atom type = latin ? XA_STRING : (request.target == plain_ ? plain_ : utf8_);
                if (static_cast<long>(bytes.size()) < limit) {
                    XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
                    reply.property = property;
                }
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask,
                   reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    x11::X11Connection connection_;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, text_atom_ = 0, plain_ = 0;
    std::mutex text_mutex_;
    std::u16string text_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

std::mutex& clipboard_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void ClipboardAccess::empty() {
    if (auto* owner = SelectionOwner::instance()) owner->clear();
}

bool ClipboardAccess::set_unicode_text(std::u16string_view units) {
    auto* owner = SelectionOwner::instance();
    if (owner == nullptr) return false;
    std::u16string text(units.substr(0, units.find(u'\0')));
    owner->set_text(std::move(text));
    return owner->owns();
}

std::optional<ClipboardAccess> open_clipboard() {
    std::unique_lock hold(clipboard_mutex(), std::try_to_lock);
    if (!hold.owns_lock()) return std::nullopt;
    if (SelectionOwner::instance() == nullptr) return std::nullopt;
    return ClipboardAccess(std::move(hold));
}

}  // namespace lumenvale::platform
