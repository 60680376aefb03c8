// What the session server needs of the PC's screen, input, clipboard and sound, as interfaces:
// the helper hands it the real ones, tests hand it doubles.
//
// Screen and sound streams deliver their frames through bounded channels whose receiving end a
// session's writer owns; a stream's producer (a capture or sound thread) offers each frame
// without waiting, and a frame that does not fit is lost for that subscriber only. Dropping a
// stream handle ends the subscription.
//
// Every operation may be called from any of the runtime's threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/session_channels.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::host {

// Encoded frames from a stream's producer to a session's writer.
using FrameSender = Sender<base::Bytes>;
using FrameReceiver = Receiver<base::Bytes>;

// A display's place on the desktop, for mapping pointer positions.
struct DisplayGeometry {
    double scale = 1.0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;
};

// One subscription to a display's video.
class ScreenStreamHandle {
  public:
    virtual ~ScreenStreamHandle() = default;
    // The subscriber's next frame is a keyframe.
    virtual void request_keyframe() = 0;
};

class ScreenInterface {
  public:
    virtual ~ScreenInterface() = default;
    // The displays in display-number order (element i has id i + 1).
    virtual std::vector<proto::DisplayInfo> list_displays() = 0;
    // Starts sending display `display`'s encoded frames into `frames`; the error text when the
    // display cannot be shown.
    virtual std::expected<std::unique_ptr<ScreenStreamHandle>, std::string> start_screen_stream(
        std::uint32_t display, FrameSender frames) = 0;
    virtual std::optional<DisplayGeometry> get_display_geometry(std::uint32_t display) = 0;
};

class InputInterface {
  public:
    virtual ~InputInterface() = default;
    // One input message (pointer, button, wheel, key, text or action case) with the geometry of
    // the display the session shows, for pointer positions.
    virtual void inject_input_event(const proto::WireMessage& message,
                                    const std::optional<DisplayGeometry>& geometry) = 0;
    // Lets go of every key and button held.
    virtual void release_held_input() = 0;
    virtual void cancel_key_repeat() = 0;
};

class ClipboardInterface {
  public:
    virtual ~ClipboardInterface() = default;
    virtual void paste_clipboard_text(std::string_view text) = 0;
};

// One subscription to the PC's sound.
class SoundStreamHandle {
  public:
    virtual ~SoundStreamHandle() = default;
};

struct SoundFormat {
    double sample_rate = 48000;
    std::int64_t channels = 2;
};

class SoundInterface {
  public:
    virtual ~SoundInterface() = default;
    virtual SoundFormat audio_format() = 0;
    // Starts sending encoded sound frames into `frames`; the error text when sound cannot start.
    virtual std::expected<std::unique_ptr<SoundStreamHandle>, std::string> start_sound_stream(
        FrameSender frames) = 0;
};

}  // namespace lumenvale::host
