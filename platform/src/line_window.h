// A small window that asks the person for one line of text for a program that reads it from its
// standard input. On Windows such a program, started elevated, gets a console window of its own
// where the person types or pastes; an elevated program here has no window, so the caller asks
// first and hands the line over (`run_elevated_with_input`). GTK 3 on the X display.
//
// Window thread only: the window is modal and runs the window loop until it is answered.
#pragma once

#include <optional>
#include <string>

namespace lumenvale::platform {

struct LineRequest {
    std::string title;       // the window's title
    std::string prompt;      // the text above the field, shown as it is (no markup)
    std::string field_name;  // the field's name for assistive technologies
    std::string accept;      // the button that hands the line over, as Return in the field does
    std::string cancel;      // the button that closes the window without a line, as Esc does
};

// The text in the field when the person accepted it; none when they cancelled or closed the
// window, or when no window can be shown here.
std::optional<std::string> ask_for_line(const LineRequest& request);

}  // namespace lumenvale::platform
