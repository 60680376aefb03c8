// The system clipboard, for text a phone copied.
//
// `open_clipboard` opens the clipboard for the calling thread, or fails at once when it is busy
// (another thread holds it open) or cannot be reached; the caller retries. While open, the
// clipboard can be emptied and given Unicode text; it closes when the handle is dropped.
//
// On Linux the clipboard is the X display's CLIPBOARD selection: this process becomes its owner
// and keeps the text, and a thread of its own answers other programs' requests for it (as
// UTF8_STRING, STRING, TEXT or text/plain;charset=utf-8) until another program takes the
// selection.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

namespace lumenvale::platform {

class ClipboardAccess {
  public:
    explicit ClipboardAccess(std::unique_lock<std::mutex> hold) : hold_(std::move(hold)) {}

    // Empties the clipboard.
    void empty();
    // Puts Unicode text on it: UTF-16 code units ending with a 0 unit (which is not part of
    // the text). False when the clipboard did not take it.
    bool set_unicode_text(std::u16string_view units);

  private:
    std::unique_lock<std::mutex> hold_;
};

std::optional<ClipboardAccess> open_clipboard();

}  // namespace lumenvale::platform
