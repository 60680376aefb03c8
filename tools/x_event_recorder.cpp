// An X client that records the input it receives, for the input tests: a window covering the
// whole screen, with the keyboard focus, that writes one line per event to standard output.
//
//   ready                          the window is up and has the focus
//   motion <x> <y>                 the pointer moved (root coordinates)
//   button press|release <n> <x> <y>
//   key press|release <keysym name> <state>   a key that types no character here, or one
//                                  pressed with Control or Alt held (state in hexadecimal)
//   text <UTF-8>                   characters typed, collected until another event comes or
//                                  nothing more is waiting
//
// Keyboard mapping changes are followed, so characters typed through remapped keycodes read as
// they were meant. The program runs until it is ended.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The character a keysym types, or 0.
char32_t character_of(KeySym keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
        return static_cast<char32_t>(keysym);
    if ((keysym & 0xFF000000) == 0x01000000) {
        const char32_t code = static_cast<char32_t>(keysym & 0x00FFFFFF);
        if (code >= 0x20 && code <= 0x10FFFF && code != 0x7F) return code;
    }
    return 0;
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string text;

void flush_text() {
    if (!text.empty()) {
        std::fputs("text ", stdout);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        text.clear();
    }
    std::fflush(stdout);
}

}  // namespace

int main() {
    // The core keyboard mapping, read again at each change, is what the keysyms are looked up
    // in (Xlib's own keyboard-extension cache does not follow single keycodes being remapped).
    XkbIgnoreExtension(True);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x-event-recorder: can't open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                            KeyReleaseMask | StructureNotifyMask;
    const Window window =
        XCreateWindow(display, root, 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
                      static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == window) break;
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    std::puts("ready");
    std::fflush(stdout);

    // Keycodes whose press typed text: their release is not written either.
    std::set<unsigned> typing;
    for (;;) {
        if (XPending(display) == 0) flush_text();
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case MotionNotify:
                flush_text();
                std::printf("motion %d %d\n", event.xmotion.x_root, event.xmotion.y_root);
                break;
            case ButtonPress:
            case ButtonRelease:
                flush_text();
                std::printf("button %s %u %d %d\n", event.type == ButtonPress ? "press" : "release",
                            event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root);
                break;
            case KeyPress:
            case KeyRelease: {
                XKeyEvent& key = event.xkey;
                const bool press = event.type == KeyPress;
                if (!press && typing.erase(key.keycode) > 0) break;
                KeySym keysym = XLookupKeysym(&key, (key.state & ShiftMask) != 0 ? 1 : 0);
                if (keysym == NoSymbol) keysym = XLookupKeysym(&key, 0);
                const char32_t code = character_of(keysym);
                if (press && code != 0 && (key.state & (ControlMask | Mod1Mask)) == 0) {
                    typing.insert(key.keycode);
                    append_utf8(text, code);
                    break;
                }
                flush_text();
                const char* name = XKeysymToString(keysym);
                std::printf("key %s %s 0x%x\n", press ? "press" : "release",
                            name != nullptr ? name : "NoSymbol", key.state);
                break;
            }
            default:
                break;
        }
    }
}
