#include "host/src/screen/screen_streams.h"

#include <algorithm>
#include <condition_variable>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/screen/desktop_input.h"
#include "host/src/screen/frame.h"
#include "platform/src/desktop_duplication.h"
#include "platform/src/threads.h"

namespace lumenvale::host {

namespace {

constexpr std::size_t device_name_units = 32;
constexpr std::string_view device_prefix = "\\\\.\\DISPLAY";

}  // namespace

std::vector<OutputRecord> list_outputs(platform::DisplaySystem& system) {
    std::vector<OutputRecord> records;
    for (auto& output : system.enumerate_outputs()) {
        if (!output.description || !output.description->attached_to_desktop) continue;
        records.push_back({output.adapter_index, output.output_index, *output.description});
    }
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        bool a_primary = a.description.desktop.left == 0 && a.description.desktop.top == 0;
        bool b_primary = b.description.desktop.left == 0 && b.description.desktop.top == 0;
        return a_primary && !b_primary;
    });
    return records;
}

std::string display_name(const std::u16string& device_name, std::size_t position) {
    std::u16string_view units(device_name);
    units = units.substr(0, std::min(units.size(), device_name_units));
    units = units.substr(0, std::min(units.size(), units.find(u'\0')));
    std::string text = *utf16_to_utf8(units, false);
    if (text.size() >= device_prefix.size() && text.starts_with(device_prefix)) {
        return "Display " + text.substr(device_prefix.size());
    }
    return "Display " + std::to_string(position + 1);
}

std::vector<DisplayInfo> list_displays(platform::DisplaySystem& system) {
    std::vector<DisplayInfo> displays;
    auto records = list_outputs(system);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& rect = records[i].description.desktop;
        DisplayInfo info;
        info.id = static_cast<std::uint32_t>(i + 1);
        info.name = display_name(records[i].description.device_name, i);
        info.pixel_width = std::int64_t{static_cast<std::int32_t>(
            static_cast<std::uint32_t>(rect.right) - static_cast<std::uint32_t>(rect.left))};
        info.pixel_height = std::int64_t{static_cast<std::int32_t>(
            static_cast<std::uint32_t>(rect.bottom) - static_cast<std::uint32_t>(rect.top))};
        info.is_virtual = false;
        displays.push_back(std::move(info));
    }
    return displays;
}

std::optional<DisplayGeometry> get_display_geometry(platform::DisplaySystem& system,
                                                    std::uint32_t display) {
    auto records = list_outputs(system);
    if (display == 0 || display > records.size()) return std::nullopt;
    const auto& description = records[display - 1].description;
    DisplayGeometry geometry;
    auto dpi = system.monitor_dpi(description.monitor);
    geometry.scale = (!dpi || *dpi == 0) ? 1.0 : static_cast<double>(*dpi) / 96.0;
    const auto& rect = description.desktop;
    geometry.left = rect.left;
    geometry.top = rect.top;
    geometry.width = static_cast<std::int32_t>(static_cast<std::uint32_t>(rect.right) -
                                               static_cast<std::uint32_t>(rect.left));
    geometry.height = static_cast<std::int32_t>(static_cast<std::uint32_t>(rect.bottom) -
                                                static_cast<std::uint32_t>(rect.top));
    return geometry;
}

}  // namespace lumenvale::host

// ---------------------------------------------------------------------------------------------
// Screen streams and the capture loop.

namespace lumenvale::host {

namespace {

using platform::MediaError;
namespace media_code = platform::media_code;
using Clock = std::chrono::steady_clock;

constexpr auto frame_interval = std::chrono::nanoseconds(33'333'333);
constexpr auto forced_keyframe_spacing = std::chrono::milliseconds(500);
constexpr auto frame_wait = std::chrono::milliseconds(33);
constexpr auto desktop_wait = std::chrono::milliseconds(100);
constexpr auto restart_wait = std::chrono::milliseconds(200);
constexpr auto capture_retry_wait = std::chrono::milliseconds(500);
constexpr auto encoder_retry_wait = std::chrono::seconds(2);

std::uint32_t degrees_of(std::uint32_t rotation) {
    switch (rotation) {
        case platform::mode_rotation::rotate90:
            return 90;
        case platform::mode_rotation::rotate180:
            return 180;
        case platform::mode_rotation::rotate270:
            return 270;
        default:
            return 0;
    }
}

// Drops the subscribers whose receiving end is gone; the caller holds the capture's mutex.
void drop_closed(ScreenCapture& capture) {
    std::erase_if(capture.subscribers, [](const Subscriber& s) { return s.sender.is_closed(); });
}

// What became of one frame handed to the encoder.
struct EncodeOutcome {
    std::optional<MediaError> error;  // the encoder failed
    bool keyframe_wanted = false;     // a subscriber still needs a keyframe after the delivery
};

// Encodes one frame at a time, on a thread of its own beside the capture thread, or on the
// capture thread itself when made without one. The capture thread hands a frame over and goes on
// to take and convert the next while this one encodes; it collects the outcome before it hands
// over another, so at most one frame is encoding and at most one waits for it.
class FrameEncoding {
  public:
    FrameEncoding(bool own_thread, std::string name) {
        if (!own_thread) return;
        try {
            thread_ = std::thread([this, name = std::move(name)] {
                platform::set_current_thread_name(name);
                run();
            });
        } catch (const std::system_error&) {
            // No thread to be had: the capture thread encodes itself.
        }
    }
    FrameEncoding(const FrameEncoding&) = delete;
    FrameEncoding& operator=(const FrameEncoding&) = delete;
    ~FrameEncoding() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    bool own_thread() const { return thread_.joinable(); }

    // A frame was handed over and its outcome is not collected yet.
    bool busy() const { return busy_; }

    // Whether the frame handed over has its outcome; does not wait.
    bool finished() {
        if (!busy_) return false;
        std::lock_guard lock(mutex_);
        return outcome_.has_value();
    }

    // Hands a frame's encoding over; the previous outcome must have been collected.
    void start(std::function<EncodeOutcome()> job) {
        busy_ = true;
        if (!thread_.joinable()) {
            outcome_ = job();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            job_ = std::move(job);
        }
        wake_.notify_all();
    }

    // Waits for the frame handed over and gives its outcome.
    EncodeOutcome collect() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return outcome_.has_value(); });
        EncodeOutcome outcome = std::move(*outcome_);
        outcome_.reset();
        busy_ = false;
        return outcome;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || job_; });
            if (!job_) return;
            auto job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            EncodeOutcome outcome = job();
            job = nullptr;
            lock.lock();
            outcome_ = std::move(outcome);
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::function<EncodeOutcome()> job_;
    std::optional<EncodeOutcome> outcome_;
    bool stopping_ = false;
    bool busy_ = false;  // the capture thread's own view
    std::thread thread_;
};

struct CaptureState {
    platform::ImageBuffer image;
    std::uint32_t image_width = 0, image_height = 0;
    std::uint32_t rotation = 0;  // degrees
    Bytes rotated;
    Bytes nv12;
    // The frame the encoder works on while the next one is converted into nv12.
    Bytes encoding_nv12;
    Bytes under_pointer;
    bool pointer_visible = false;
    std::int32_t pointer_x = 0, pointer_y = 0;
    Bytes pointer_shape;
    platform::PointerShapeInfo pointer_info;
    bool have_image = false;
    bool changed = false;
    bool keyframe_needed = false;
    // The mark on the frame schedule of the last encoded (or failed) frame; the next frame is
    // due one interval later.
    base::MonotonicTime last_encode;
    base::MonotonicTime last_forced_keyframe, encoder_retry_at, stream_start;
    std::optional<VideoEncoder> encoder;
    std::set<std::string> failed_encoders;
    std::optional<std::string> last_capture_error, last_encoder_error;
};

class ScreenLoop {
  public:
    ScreenLoop(std::uint32_t display, ScreenCapture& capture, const LogSink& log,
               const ScreenEnvironment& environment)
        : n_(display),
          capture_(capture),
          log_(log),
          environment_(environment),
          encoders_(environment.encoders),
          clock_(*environment.encoders.clock),
          encoding_(environment.encode_beside_capture, "encode " + std::to_string(display)) {
        const auto now = clock_.now();
        state_.last_encode = now - frame_interval;
        state_.last_forced_keyframe = now - forced_keyframe_spacing;
        state_.encoder_retry_at = now;
        state_.stream_start = now;
    }

    ~ScreenLoop() {
        if (encoding_.busy()) (void)encoding_.collect();
        state_.encoder.reset();
    }

    // Runs until the display has no subscribers.
    void run() {
        while (true) {
            if (!has_subscribers()) return;
            auto name = environment_.input_desktop();
            if (user_desktop_only() && name != "Default") {
                sleep(desktop_wait);
                continue;
            }
            auto opened = open_duplication();
            if (!opened) {
                const std::string suffix = opened.error().code == media_code::access_denied
                                               ? "; the sign-in or UAC screen may be showing"
                                               : "";
                log_unless_repeated(state_.last_capture_error, log_,
                                    "can't capture display " + std::to_string(n_) + " (" +
                                        opened.error().text() + ")" + suffix + ". Trying again");
                sleep(capture_retry_wait);
                continue;
            }
            duplication_ = std::move(*opened);
            capture_frames();
            duplication_.reset();
        }
    }

  private:
    bool has_subscribers() {
        std::lock_guard lock(capture_.mutex);
        drop_closed(capture_);
        return !capture_.subscribers.empty();
    }

    void sleep(std::chrono::milliseconds pause) { encoders_.sleep(pause); }

    std::expected<std::unique_ptr<platform::OutputDuplication>, MediaError> open_duplication() {
        auto outputs = list_outputs(*environment_.displays);
        if (n_ == 0 || n_ > outputs.size())
            return std::unexpected(MediaError::from_code(media_code::not_found));
        auto duplication = environment_.displays->duplicate_output(outputs[n_ - 1].description);
        if (!duplication) return std::unexpected(duplication.error());
        if (!*duplication) return std::unexpected(MediaError::from_code(media_code::not_found));
        const auto description = (*duplication)->description();
        state_.image_width = description.mode_width;
        state_.image_height = description.mode_height;
        state_.rotation = degrees_of(description.rotation);
        state_.keyframe_needed = true;
        staging_width_ = staging_height_ = 0;
        return duplication;
    }

    // The inner loop: one pass per frame wait, while the duplication works.
    void capture_frames() {
        while (true) {
            if (!has_subscribers()) return;
            bool image_changed = false, pointer_changed = false;
            // A frame waiting for its mark sleeps until the mark and then takes what the screen
            // holds by then, so the image is fetched once a frame however often it changes.
            auto wait = frame_wait;
            if (const auto left = until_due(); left > std::chrono::milliseconds::zero()) {
                sleep(left);
                wait = std::chrono::milliseconds::zero();
            }
            auto frame = duplication_->acquire_next_frame(wait);
            if (frame) {
                auto taken = take_frame(*frame, image_changed, pointer_changed);
                duplication_->release_frame();
                if (!taken) {
                    restart_after(taken.error());
                    return;
                }
            } else if (frame.error().code != media_code::wait_timeout) {
                restart_after(frame.error());
                return;
            }
            if (image_changed) {
                if (state_.last_capture_error) {
                    log("capturing display " + std::to_string(n_) + " again");
                    state_.last_capture_error.reset();
                }
                state_.have_image = true;
                state_.changed = true;
            } else if (pointer_changed) {
                state_.changed = true;
            }
            if (capture_.keyframe_requested.exchange(0)) state_.keyframe_needed = true;
            if (encoding_.finished()) finish_encoding();
            if (state_.encoder && !encoding_.busy()) collect_async_output();
            if (frame_wanted()) encode_image();
        }
    }

    // Whether the image should be encoded now, the frame schedule aside.
    bool frame_wanted() const {
        if (!state_.have_image) return false;
        if (state_.changed) return true;
        return state_.keyframe_needed &&
               clock_.now() - state_.last_forced_keyframe >= forced_keyframe_spacing;
    }

    // How long a wanted frame has to wait for its mark on the schedule, rounded up to the
    // millisecond; zero when no frame is wanted or it is due already.
    std::chrono::milliseconds until_due() const {
        if (!frame_wanted()) return std::chrono::milliseconds::zero();
        const auto left = state_.last_encode + frame_interval - clock_.now();
        if (left <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds::zero();
        return std::min(frame_wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }

    void restart_after(const MediaError& error) {
        if (error.code != media_code::access_lost) {
            log_unless_repeated(state_.last_capture_error, log_,
                                "capture of display " + std::to_string(n_) + " stopped (" +
                                    error.text() + "); starting it again");
        }
        sleep(restart_wait);
    }

    std::expected<void, MediaError> take_frame(const platform::FrameInfo& frame,
                                               bool& image_changed, bool& pointer_changed) {
        if (frame.last_mouse_update_time != 0) {
            state_.pointer_visible = frame.pointer_position.visible;
            state_.pointer_x = frame.pointer_position.x;
            state_.pointer_y = frame.pointer_position.y;
            pointer_changed = true;
        }
        if (frame.pointer_shape_buffer_size != 0) {
            state_.pointer_shape.assign(frame.pointer_shape_buffer_size, 0);
            auto shape = duplication_->frame_pointer_shape(state_.pointer_shape);
            if (shape) {
                state_.pointer_info = *shape;
            } else {
                state_.pointer_shape.clear();
            }
            pointer_changed = true;
        }
        if (frame.last_present_time != 0 && frame.has_desktop_image) {
            auto info = duplication_->frame_image_info();
            if (!info) return std::unexpected(info.error());
            if (info->format != platform::format_b8g8r8a8) {
                return std::unexpected(
                    MediaError{media_code::unsupported,
                               "the desktop isn't 8-bit BGRA (HDR isn't supported yet)"});
            }
            if (staging_width_ != info->width || staging_height_ != info->height) {
                staging_width_ = info->width;
                staging_height_ = info->height;
                state_.image_width = info->width;
                state_.image_height = info->height;
            }
            state_.image.resize(std::size_t{state_.image_width} * 4 * state_.image_height);
            if (auto copied = duplication_->copy_frame_image(state_.image); !copied)
                return std::unexpected(copied.error());
            image_changed = true;
        }
        return {};
    }

    void collect_async_output() {
        auto frames = take_encoder_output(*state_.encoder);
        if (!frames) {
            encoder_failed(frames.error());
            return;
        }
        if (state_.encoder->format_changed) {
            state_.encoder->format_changed = false;
            mark_all_need_keyframe(capture_);
            state_.keyframe_needed = true;
        }
        if (!frames->empty() && deliver_frames(capture_, *frames)) state_.keyframe_needed = true;
    }

    void encoder_failed(const MediaError& error) {
        log_unless_repeated(
            state_.last_encoder_error, log_,
            state_.encoder->name + " failed (" + error.text() + "); trying another encoder");
        state_.failed_encoders.insert(state_.encoder->name);
        state_.encoder.reset();
        state_.keyframe_needed = true;
    }

    void encode_image() {
        const auto now = clock_.now();
        const auto due = state_.last_encode + frame_interval;
        if (now < due) return;
        const std::uint32_t iw = state_.image_width, ih = state_.image_height;
        if (state_.image.size() != std::size_t{iw} * 4 * ih) return;
        const std::uint32_t factor = downscale_factor(std::max(iw, ih));
        const bool quarter = state_.rotation == 90 || state_.rotation == 270;
        const std::uint32_t out_width = ((quarter ? ih : iw) / factor) & ~1u;
        const std::uint32_t out_height = ((quarter ? iw : ih) / factor) & ~1u;
        const auto fits = [&] {
            return state_.encoder && state_.encoder->width == out_width &&
                   state_.encoder->height == out_height;
        };
        if (!fits() && now < state_.encoder_retry_at) return;

        // The previous frame may still be encoding: this one is converted meanwhile, and handed
        // over once that one is done.
        convert_image(factor);
        if (encoding_.busy()) {
            finish_encoding();
            if (!fits() && now < state_.encoder_retry_at) return;
        }

        if (!fits()) {
            state_.encoder.reset();
            auto opened =
                open_video_encoder(out_width, out_height, state_.failed_encoders, log_, encoders_);
            const std::string size = std::to_string(out_width) + "x" + std::to_string(out_height);
            if (!opened) {
                log_unless_repeated(state_.last_encoder_error, log_,
                                    "no video encoder works for " + size + " (" +
                                        opened.error().text() + "); trying again");
                state_.failed_encoders.clear();
                state_.encoder_retry_at = now + encoder_retry_wait;
                return;
            }
            state_.encoder.emplace(std::move(*opened));
            log("encoding display " + std::to_string(n_) + " at " + size + " with " +
                (state_.encoder->is_h264 ? "H.264" : "HEVC") + " (" + state_.encoder->name + ")");
            mark_all_need_keyframe(capture_);
            state_.last_forced_keyframe = now - forced_keyframe_spacing;
            state_.keyframe_needed = true;
        }

        bool force = false, still_wanted = false;
        if (state_.keyframe_needed) {
            if (now - state_.last_forced_keyframe >= forced_keyframe_spacing) {
                force = true;
                state_.last_forced_keyframe = now;
            } else {
                still_wanted = true;
            }
        }
        // The frame's mark on the schedule: the one it was due at, so that a late wake-up does
        // not push the schedule back; but when a whole interval has passed since that mark (the
        // screen was still, or the capture fell behind) the schedule starts again from this
        // frame, so frames never pile up to catch up. The frame carries its mark as its sample
        // time: in the stream, frames are one interval apart or more.
        const auto mark = now - due < frame_interval ? due : now;
        const auto since_start =
            std::chrono::duration_cast<std::chrono::microseconds>(mark - state_.stream_start);
        std::swap(state_.nv12, state_.encoding_nv12);
        // A keyframe that is still wanted stays wanted; whether a subscriber still needs one
        // after the delivery comes with the outcome.
        state_.keyframe_needed = still_wanted;
        encoding_.start([this, time = since_start.count() * 10, force] {
            return encode_and_deliver(time, force);
        });
        // Encoded here and now: its outcome counts at once.
        if (!encoding_.own_thread()) finish_encoding();
        state_.last_encode = mark;
        state_.changed = false;
    }

    // Runs where the encoding runs: encodes the handed-over frame and offers what comes out to
    // the subscribers. Touches only the encoder and the subscriber list.
    EncodeOutcome encode_and_deliver(std::int64_t time, bool force) {
        EncodeOutcome outcome;
        auto frames = encode_frame(*state_.encoder, state_.encoding_nv12, time, force, encoders_);
        if (!frames) {
            outcome.error = frames.error();
            return outcome;
        }
        if (state_.encoder->format_changed) {
            state_.encoder->format_changed = false;
            mark_all_need_keyframe(capture_);
        }
        outcome.keyframe_wanted = deliver_frames(capture_, *frames);
        return outcome;
    }

    // Takes the outcome of the frame handed over (waiting for it) into the loop's state.
    void finish_encoding() {
        const EncodeOutcome outcome = encoding_.collect();
        if (outcome.error) {
            encoder_failed(*outcome.error);
            return;
        }
        if (state_.last_encoder_error) {
            log("encoding display " + std::to_string(n_) + " again");
            state_.last_encoder_error.reset();
        }
        if (outcome.keyframe_wanted) state_.keyframe_needed = true;
    }

    // Turns the image upright, draws the pointer and converts to NV12. Without rotation the
    // pointer is drawn into the captured image itself and the pixels under it are put back
    // afterwards, so the image is never copied.
    void convert_image(std::uint32_t factor) {
        BgraImage work;
        if (state_.rotation != 0) {
            auto [w, h] =
                rotate_image(state_.image.bytes(), state_.image_width, state_.image_height,
                             state_.image_width * 4, state_.rotation, state_.rotated);
            work = {state_.rotated, w, h, w * 4};
        } else {
            work = {state_.image.bytes(), state_.image_width, state_.image_height,
                    state_.image_width * 4};
        }
        std::optional<PointerShape> pointer;
        if (state_.pointer_visible && !state_.pointer_shape.empty()) {
            switch (state_.pointer_info.type) {
                case platform::pointer_shape_type::monochrome:
                    pointer = PointerShape{PointerKind::monochrome, 0, 0, 0, {}};
                    break;
                case platform::pointer_shape_type::color:
                    pointer = PointerShape{PointerKind::colour, 0, 0, 0, {}};
                    break;
                case platform::pointer_shape_type::masked_color:
                    pointer = PointerShape{PointerKind::masked_colour, 0, 0, 0, {}};
                    break;
                default:
                    break;
            }
        }
        CursorArea area;
        if (pointer) {
            pointer->width = state_.pointer_info.width;
            pointer->height = state_.pointer_info.height;
            pointer->pitch = state_.pointer_info.pitch;
            pointer->bytes = state_.pointer_shape;
            if (state_.rotation == 0)
                area = save_cursor_area(work, *pointer, state_.pointer_x, state_.pointer_y,
                                        state_.under_pointer);
            draw_cursor(work, *pointer, state_.pointer_x, state_.pointer_y);
        }
        convert_bgra_to_yuv(work, factor, state_.nv12);
        if (pointer && state_.rotation == 0) restore_cursor_area(work, area, state_.under_pointer);
    }

    void log(const std::string& line) {
        if (log_) log_(line);
    }

    std::uint32_t n_;
    ScreenCapture& capture_;
    const LogSink& log_;
    const ScreenEnvironment& environment_;
    EncoderEnvironment encoders_;
    const base::Clock& clock_;
    CaptureState state_;
    std::unique_ptr<platform::OutputDuplication> duplication_;
    std::uint32_t staging_width_ = 0, staging_height_ = 0;
    // Declared last: its thread goes first, before anything it works with.
    FrameEncoding encoding_;
};

}  // namespace

struct ScreenSource::Shared {
    ScreenEnvironment environment;
    std::shared_ptr<CaptureTable> table = std::make_shared<CaptureTable>();
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

std::uint32_t downscale_factor(std::uint32_t longer) {
    if (longer < 2561) return 1;
    if (longer < 5122) return 2;
    if (longer < 10244) return 4;
    return 8;
}

void log_unless_repeated(std::optional<std::string>& slot, const LogSink& log,
                         const std::string& text) {
    if (slot == text) return;
    if (log) log(text);
    slot = text;
}

void mark_all_need_keyframe(ScreenCapture& capture) {
    std::lock_guard lock(capture.mutex);
    for (auto& subscriber : capture.subscribers) subscriber.needs_keyframe = true;
}

bool deliver_frames(ScreenCapture& capture, const std::vector<EncodedFrame>& frames) {
    std::lock_guard lock(capture.mutex);
    drop_closed(capture);
    for (const auto& frame : frames) {
        const Bytes bytes = encode_video_frame(frame);
        for (auto& subscriber : capture.subscribers) {
            if (subscriber.needs_keyframe && !frame.keyframe) continue;
            subscriber.needs_keyframe = subscriber.sender.try_send(bytes) != TrySend::sent;
        }
    }
    for (const auto& subscriber : capture.subscribers) {
        if (subscriber.needs_keyframe) return true;
    }
    return false;
}

void run_screen_thread(std::uint32_t display, std::shared_ptr<ScreenCapture> capture,
                       const LogSink& log, std::shared_ptr<CaptureTable> table,
                       const ScreenEnvironment& environment) {
    auto remove_entry = [&] {
        auto found = table->captures.find(display);
        if (found != table->captures.end() && found->second == capture)
            table->captures.erase(found);
    };
    if (!environment.start_media()) {
        if (log) log("Media Foundation didn't start; no video");
        std::lock_guard lock(table->mutex);
        remove_entry();
        return;
    }
    while (true) {
        ScreenLoop(display, *capture, log, environment).run();
        std::unique_lock table_lock(table->mutex);
        std::unique_lock list_lock(capture->mutex);
        if (capture->subscribers.empty()) {
            list_lock.unlock();
            remove_entry();
            return;
        }
    }
}

ScreenStream& ScreenStream::operator=(ScreenStream&& other) noexcept {
    if (this != &other) {
        release();
        capture_ = std::move(other.capture_);
        id_ = other.id_;
    }
    return *this;
}

void ScreenStream::request_keyframe() {
    if (!capture_) return;
    {
        std::lock_guard lock(capture_->mutex);
        for (auto& subscriber : capture_->subscribers) {
            if (subscriber.id == id_) {
                subscriber.needs_keyframe = true;
                break;
            }
        }
    }
    capture_->keyframe_requested.exchange(1);
}

void ScreenStream::release() {
    if (!capture_) return;
    std::vector<Subscriber> leaving;
    {
        std::lock_guard lock(capture_->mutex);
        auto keep =
            std::stable_partition(capture_->subscribers.begin(), capture_->subscribers.end(),
                                  [&](const Subscriber& s) { return s.id != id_; });
        leaving.assign(std::make_move_iterator(keep),
                       std::make_move_iterator(capture_->subscribers.end()));
        capture_->subscribers.erase(keep, capture_->subscribers.end());
    }
    capture_.reset();
}

ScreenSource::ScreenSource(LogSink log, ScreenEnvironment environment)
    : log_(std::move(log)), shared_(std::make_shared<Shared>()) {
    shared_->environment = std::move(environment);
}

std::vector<DisplayInfo> ScreenSource::list_displays() {
    return host::list_displays(*shared_->environment.displays);
}

std::optional<DisplayGeometry> ScreenSource::get_display_geometry(std::uint32_t display) {
    return host::get_display_geometry(*shared_->environment.displays, display);
}

std::expected<ScreenStream, std::string> ScreenSource::start_screen_stream(
    std::uint32_t display, VideoFrameSender sender) {
    if (display == 0 || display > list_outputs(*shared_->environment.displays).size()) {
        sender = VideoFrameSender();
        return std::unexpected("no screen " + std::to_string(display));
    }
    const std::uint64_t id = next_subscriber_id_.fetch_add(1);
    auto& table = *shared_->table;
    std::lock_guard table_lock(table.mutex);
    if (auto found = table.captures.find(display); found != table.captures.end()) {
        auto capture = found->second;
        {
            std::lock_guard lock(capture->mutex);
            capture->subscribers.push_back({std::move(sender), id, true});
        }
        capture->keyframe_requested.exchange(1);
        return ScreenStream(capture, id);
    }
    auto capture = std::make_shared<ScreenCapture>();
    capture->subscribers.push_back({std::move(sender), id, true});
    capture->keyframe_requested = 1;
    table.captures[display] = capture;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->running;
    }
    auto started = platform::start_detached_thread(
        "capture " + std::to_string(display), [shared = shared_, capture, log = log_, display] {
            run_screen_thread(display, capture, log, shared->table, shared->environment);
            std::lock_guard lock(shared->mutex);
            --shared->running;
            shared->idle.notify_all();
        });
    if (!started) {
        table.captures.erase(display);
        std::lock_guard lock(shared_->mutex);
        --shared_->running;
        return std::unexpected(started.error());
    }
    return ScreenStream(capture, id);
}

bool ScreenSource::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, timeout, [&] { return shared_->running == 0; });
}

ScreenEnvironment system_screen_environment() {
    ScreenEnvironment environment;
    environment.displays = platform::system_displays();
    environment.encoders = system_encoder_environment();
    // libavcodec needs nothing started per thread.
    environment.start_media = [] { return true; };
    environment.input_desktop = [] { return input_desktop_name(); };
    environment.encode_beside_capture = true;
    return environment;
}

std::shared_ptr<ScreenSource> enable_per_monitor_dpi(LogSink log) {
    // X reports every monitor in its own pixels; there is no process-wide scaling to switch off.
    return std::make_shared<ScreenSource>(std::move(log), system_screen_environment());
}

}  // namespace lumenvale::host
