// The windows of the programs that show any: the toolkit's start on the window thread, its
// message loop, handing work to that thread from others, task dialogs and message boxes.
// On Linux these are GTK 3 on the X display that DISPLAY names.
//
// `prepare_windows_ui` runs on the thread that will own every window (once or more; later
// calls answer the first one's result). Everything else that touches a window runs on that
// thread, except `post_to_window_thread`, which any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-windows-dialog/src/dialog.h"

namespace lumenvale::platform {

// Starts the window toolkit on this thread; false when no window can be shown (no display).
bool prepare_windows_ui();

// Runs the window thread's message loop until `quit_window_loop`.
void run_window_loop();
void quit_window_loop();

// Runs `work` on the window thread, from its message loop, as soon as it can. Any thread.
void post_to_window_thread(std::function<void()> work);

// A message box without owner window (OK only), with the error icon or none; returns when the
// person has closed it. Where no window can be shown, the caption and text go to standard error.
void show_message_box(std::string_view caption, std::string_view text, bool error_icon);

// An open-file dialog titled `title` that allows several files; the chosen files' full paths in
// the dialog's order, none when the person cancelled.
std::vector<std::string> choose_files(std::string_view title);

// The task-dialog view of this platform.
std::unique_ptr<dialog::DialogView> make_task_dialog_view();

// A label written with the task dialog's accelerator marks ("&" before the accelerator, "&&"
// for an ampersand) in the toolkit's own marks (GTK: "_" before it, "__" for an underscore).
std::string toolkit_mnemonic(std::string_view label);

}  // namespace lumenvale::platform
