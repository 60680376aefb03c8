// The tray's "Pair a Phone" window as the platform draws it: a heading, a body, a box for the
// 6-digit code, a result line (red when it reports a failure), a note, the Pair button and the
// dismiss button. The caller computes every text; the window shows them as plain text, never
// as markup, and reports what the person does. The code box takes digits only from the
// keyboard and at most 7 characters (so a pasted code with one blank or hyphen fits).
//
// Created, used and dropped on the window thread (`prepare_windows_ui` first); the window is
// created hidden and only ever hidden again, never destroyed while the object lives.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lumenvale::platform {

// What the window shows.
struct PairingWindowTexts {
    std::string heading;
    std::string body;
    std::string result_line;
    std::string note;
    std::string dismiss_label;
    bool result_is_error = false;
    bool code_enabled = false;
    bool pair_enabled = false;
    friend bool operator==(const PairingWindowTexts&, const PairingWindowTexts&) = default;
};

struct PairingWindowEvents {
    std::function<void()> pair;          // the Pair button, or Enter in the window
    std::function<void()> dismiss;       // the dismiss button, Esc, the title bar's close
    std::function<void()> code_changed;  // the code box's text changed
};

class PairingWindowView {
  public:
    virtual ~PairingWindowView() = default;
    // Applies the texts; the focus leaves a control that becomes disabled.
    virtual void apply(const PairingWindowTexts& texts) = 0;
    // The code box's text.
    virtual std::string code_text() const = 0;
    virtual void clear_code() = 0;
    // Gives the code box the focus and selects all its text.
    virtual void select_code() = 0;
    // Shows the window (placed once, the first time) and brings it forward; the focus goes to
    // the code box when it is enabled, else to the dismiss button.
    virtual void show() = 0;
    virtual void hide() = 0;
    // Whether the window is the active window of the desktop now.
    virtual bool is_active() const = 0;
    // Asks for the person's attention (the window's urgency) while it is not active.
    virtual void flash() = 0;
};

// The window, hidden, titled "Pair a Phone – Lumenvale Host".
std::unique_ptr<PairingWindowView> make_pairing_window(PairingWindowEvents events);

}  // namespace lumenvale::platform
