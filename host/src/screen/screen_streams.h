// The PC's displays for the session server and desktop sharing: which displays are attached to
// the desktop, their names and sizes, one display's position and scale for input mapping, and
// screen streams: a subscriber asks for display n and receives the encoded video frames of that
// display through a bounded channel.
//
// Displays are numbered from 1 in the order `list_outputs` gives: the outputs whose top-left
// corner is at (0, 0) (the primary display) first, each group in the system's enumeration
// order. Nothing is cached: every call enumerates afresh, so a display's number follows the
// current set of displays.
//
// One capture thread ("capture n") serves every subscriber of display n: the first subscriber
// starts it and it ends when the last one has gone. It duplicates the display's image, at most
// 30 times a second when something changed or a keyframe is wanted draws the pointer in,
// reduces and converts the image to NV12, encodes it and offers each frame's bytes (annexb.h) to
// every subscriber without waiting; a subscriber whose channel is full misses frames until the
// next keyframe. A frame encodes on a thread of its own while the capture thread takes and
// converts the next (at most one frame waits for the encoder). Frames keep to a schedule of one
// mark every 33.3 ms: a change that comes before its mark is taken and encoded at the mark, and
// each frame's sample time is its mark. It survives desktop switches, mode changes and encoder
// failures by starting again, and says what happens through the log sink.
//
// Locks: the capture table, then a capture's subscriber list; neither is held across a wait.
// The screen operations may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/src/common/bounded_channel.h"
#include "host/src/common/log_sink.h"
#include "host/src/screen/annexb.h"
#include "host/src/screen/video_encoder.h"
#include "lumenvale-proto/src/message_records.h"
#include "platform/src/display.h"

namespace lumenvale::host {

using proto::DisplayInfo;

// One output attached to the desktop.
struct OutputRecord {
    std::uint32_t adapter_index = 0;
    std::uint32_t output_index = 0;
    platform::OutputDescription description;
};

// Where a display lies on the desktop and how large its points are.
struct DisplayGeometry {
    double scale = 1.0;  // effective DPI / 96
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;
};

// The outputs attached to the desktop, in display-number order.
std::vector<OutputRecord> list_outputs(platform::DisplaySystem& system);

// "Display " and the rest of a "\\.\DISPLAY" device name, else "Display " and position + 1.
std::string display_name(const std::u16string& device_name, std::size_t position);

std::vector<DisplayInfo> list_displays(platform::DisplaySystem& system);

// Display n (1-based); none for 0 or a number beyond the list.
std::optional<DisplayGeometry> get_display_geometry(platform::DisplaySystem& system,
                                                    std::uint32_t display);

// The sending end of a subscriber's channel; each item is one video frame's bytes.
using VideoFrameSender = ChannelSender<base::Bytes>;
using VideoFrameReceiver = ChannelReceiver<base::Bytes>;

struct Subscriber {
    VideoFrameSender sender;
    std::uint64_t id = 0;
    // While set, the subscriber receives only keyframes.
    bool needs_keyframe = true;
};

// Shared by a display's capture thread, the capture table and every stream of the display.
struct ScreenCapture {
    std::mutex mutex;
    std::vector<Subscriber> subscribers;  // in the order they joined
    // 1 asks the capture thread for a keyframe; the thread takes it with an exchange to 0.
    std::atomic<std::uint8_t> keyframe_requested{0};
};

// The running captures by display number; at most one per display.
struct CaptureTable {
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<ScreenCapture>> captures;
};

// A subscriber's handle on its display's capture; dropping it ends the subscription.
class ScreenStream {
  public:
    ScreenStream(std::shared_ptr<ScreenCapture> capture, std::uint64_t id)
        : capture_(std::move(capture)), id_(id) {}
    ScreenStream(ScreenStream&& other) noexcept = default;
    ScreenStream& operator=(ScreenStream&& other) noexcept;
    ScreenStream(const ScreenStream&) = delete;
    ScreenStream& operator=(const ScreenStream&) = delete;
    ~ScreenStream() { release(); }

    // Asks for a keyframe: this subscriber takes only keyframes until the next one comes.
    void request_keyframe();
    std::uint64_t id() const { return id_; }

  private:
    void release();

    std::shared_ptr<ScreenCapture> capture_;
    std::uint64_t id_ = 0;
};

// The screen operations the session server holds.
class ScreenInterface {
  public:
    virtual ~ScreenInterface() = default;
    virtual std::vector<DisplayInfo> list_displays() = 0;
    // Subscribes `sender` to display n. An unknown display gives "no screen " and n, and the
    // sender is dropped (closing the channel when it was the last sending end).
    virtual std::expected<ScreenStream, std::string> start_screen_stream(
        std::uint32_t display, VideoFrameSender sender) = 0;
    virtual std::optional<DisplayGeometry> get_display_geometry(std::uint32_t display) = 0;
};

// What the capture threads work with.
struct ScreenEnvironment {
    std::shared_ptr<platform::DisplaySystem> displays;
    EncoderEnvironment encoders;  // also the clock and the sleeps of the capture loop
    // Starts the media libraries for a capture thread; false when they cannot start.
    std::function<bool()> start_media;
    // The desktop that takes input, attaching the calling thread to it.
    std::function<std::optional<std::string>()> input_desktop;
    // Each frame is encoded on a thread of its own ("encode n") while the capture thread takes
    // and converts the next one; otherwise the capture thread encodes it itself, in turn.
    bool encode_beside_capture = false;
};

// The environment of this machine.
ScreenEnvironment system_screen_environment();

class ScreenSource final : public ScreenInterface {
  public:
    ScreenSource(LogSink log, ScreenEnvironment environment);

    std::vector<DisplayInfo> list_displays() override;
    std::expected<ScreenStream, std::string> start_screen_stream(std::uint32_t display,
                                                                 VideoFrameSender sender) override;
    std::optional<DisplayGeometry> get_display_geometry(std::uint32_t display) override;

    // Waits until no capture thread of this source runs; false on timeout.
    bool wait_until_idle(std::chrono::milliseconds timeout);

  private:
    struct Shared;
    LogSink log_;
    std::shared_ptr<Shared> shared_;
    std::atomic<std::uint64_t> next_subscriber_id_{1};
};

// The screen source of this process, for the given log.
std::shared_ptr<ScreenSource> enable_per_monitor_dpi(LogSink log);

// The body of the thread that captures display n.
void run_screen_thread(std::uint32_t display, std::shared_ptr<ScreenCapture> capture,
                       const LogSink& log, std::shared_ptr<CaptureTable> table,
                       const ScreenEnvironment& environment);

// Offers the frames to every subscriber, without waiting; true when some subscriber still needs
// a keyframe afterwards.
bool deliver_frames(ScreenCapture& capture, const std::vector<EncodedFrame>& frames);

void mark_all_need_keyframe(ScreenCapture& capture);

// Writes `text` unless it is the slot's text, and keeps it in the slot.
void log_unless_repeated(std::optional<std::string>& slot, const LogSink& log,
                         const std::string& text);

// The reduction factor for an image whose longer side is `longer`: 1 below 2561, 2 below 5122,
// 4 below 10244, else 8.
std::uint32_t downscale_factor(std::uint32_t longer);

}  // namespace lumenvale::host
