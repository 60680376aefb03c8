// A display system whose outputs, densities and duplications a test writes down.
//
// The duplications work in lockstep with the test: each `acquire_next_frame` takes the next step
// the test queued (a frame, a timeout or an error), moving the test's clock on by the step's
// wait, and blocks while no step is queued. A wait longer than the loop's own timeout is cut
// there: the clock moves on by the timeout, the loop gets a timeout, and the step stays queued
// with the rest of its wait. `step` queues one and returns once the capture loop has taken every
// queued step and waits again, so the loop has done all it does with them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "platform/src/desktop_duplication.h"
#include "platform/src/display.h"

namespace lumenvale::host::testing {

using platform::MediaError;

struct DuplicationStep {
    // The error of the wait (a timeout when nothing else is set and no frame is given).
    std::optional<MediaError> error;
    // A new desktop image (BGRA rows without padding) and its format.
    std::optional<base::Bytes> image;
    std::uint32_t width = 0, height = 0;
    std::uint32_t format = platform::format_b8g8r8a8;
    // A pointer move.
    std::optional<platform::PointerPosition> pointer;
    // A new pointer shape.
    std::optional<std::pair<platform::PointerShapeInfo, base::Bytes>> shape;
    std::chrono::milliseconds wait{33};
    // When set, the step comes at this instant of the test's clock instead (at once when the
    // clock is past it), like a screen that changes on its own schedule.
    std::optional<base::MonotonicTime> at;
};

struct ScriptedScreen {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<DuplicationStep> steps;
    // When set, waits with no step queued time out at once (without moving the clock), so a
    // loop that has to notice its subscribers leaving can.
    bool free_run = false;
    std::deque<MediaError> open_failures;
    platform::DuplicationDescription description{64, 48, platform::mode_rotation::identity};
    base::ManualClock* clock = nullptr;
    int opens = 0;
    int pushed = 0;
    int consumed = 0;
    bool waiting = false;
    // The timeout of every wait the loop began, in order.
    std::vector<std::chrono::milliseconds> timeouts;
    // Runs (under the screen's lock) as the loop takes a step.
    std::function<void()> on_take;

    void push(DuplicationStep step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
        ++pushed;
        changed.notify_all();
    }
    void set_free_run(bool on = true) {
        std::lock_guard lock(mutex);
        free_run = on;
        changed.notify_all();
    }
    // Waits until the loop has taken every queued step and waits for the next.
    bool settle(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return consumed == pushed && waiting; });
    }
    // Queues a step and waits until the loop has handled it.
    bool step(DuplicationStep step) {
        push(std::move(step));
        return settle();
    }
};

class ScriptedDuplication final : public platform::OutputDuplication {
  public:
    explicit ScriptedDuplication(ScriptedScreen& screen) : screen_(screen) {}

    platform::DuplicationDescription description() const override { return screen_.description; }

    std::expected<platform::FrameInfo, MediaError> acquire_next_frame(
        std::chrono::milliseconds timeout) override {
        std::unique_lock lock(screen_.mutex);
        screen_.timeouts.push_back(timeout);
        screen_.waiting = true;
        screen_.changed.notify_all();
        screen_.changed.wait(lock, [&] { return !screen_.steps.empty() || screen_.free_run; });
        screen_.waiting = false;
        if (screen_.steps.empty()) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return std::unexpected(MediaError::from_code(platform::media_code::wait_timeout));
        }
        DuplicationStep& next = screen_.steps.front();
        std::chrono::nanoseconds wait = next.wait;
        if (next.at && screen_.clock)
            wait = std::max(std::chrono::nanoseconds::zero(), *next.at - screen_.clock->now());
        if (wait > timeout) {
            if (screen_.clock) screen_.clock->advance(timeout);
            if (!next.at) next.wait -= timeout;
            return std::unexpected(MediaError::from_code(platform::media_code::wait_timeout));
        }
        current_ = std::move(next);
        screen_.steps.pop_front();
        ++screen_.consumed;
        if (screen_.on_take) screen_.on_take();
        if (screen_.clock) screen_.clock->advance(wait);
        if (current_.error) return std::unexpected(*current_.error);
        platform::FrameInfo info;
        if (current_.pointer) {
            info.last_mouse_update_time = 1;
            info.pointer_position = *current_.pointer;
        }
        if (current_.shape) info.pointer_shape_buffer_size = current_.shape->second.size();
        if (current_.image) {
            info.last_present_time = 1;
            info.has_desktop_image = true;
        }
        if (!current_.pointer && !current_.shape && !current_.image)
            return std::unexpected(MediaError::from_code(platform::media_code::wait_timeout));
        return info;
    }
    std::expected<platform::PointerShapeInfo, MediaError> frame_pointer_shape(
        std::span<std::uint8_t> shape) override {
        std::copy(current_.shape->second.begin(), current_.shape->second.end(), shape.begin());
        return current_.shape->first;
    }
    std::expected<platform::DesktopImageInfo, MediaError> frame_image_info() override {
        return platform::DesktopImageInfo{current_.format, current_.width, current_.height};
    }
    std::expected<void, MediaError> copy_frame_image(platform::ImageBuffer& image) override {
        std::copy(current_.image->begin(), current_.image->end(), image.data());
        return {};
    }
    void release_frame() override {}

  private:
    ScriptedScreen& screen_;
    DuplicationStep current_;
};

class ScriptedDisplays : public platform::DisplaySystem {
  public:
    // An attached output at the given rectangle.
    static platform::EnumeratedOutput output(std::u16string name, platform::DesktopRect rect,
                                             std::uint64_t monitor = 0) {
        platform::OutputDescription description;
        description.device_name = std::move(name);
        description.desktop = rect;
        description.attached_to_desktop = true;
        description.monitor = monitor;
        return {0, 0, description};
    }

    std::vector<platform::EnumeratedOutput> enumerate_outputs() override {
        std::lock_guard lock(mutex);
        return outputs;
    }
    std::optional<std::uint32_t> monitor_dpi(std::uint64_t monitor) override {
        std::lock_guard lock(mutex);
        auto found = dpi.find(monitor);
        if (found == dpi.end()) return std::nullopt;
        return found->second;
    }
    std::expected<std::unique_ptr<platform::OutputDuplication>, MediaError> duplicate_output(
        const platform::OutputDescription&) override {
        std::lock_guard lock(screen.mutex);
        ++screen.opens;
        if (!screen.open_failures.empty()) {
            auto failure = screen.open_failures.front();
            screen.open_failures.pop_front();
            return std::unexpected(failure);
        }
        return std::make_unique<ScriptedDuplication>(screen);
    }

    std::mutex mutex;
    std::vector<platform::EnumeratedOutput> outputs;
    std::map<std::uint64_t, std::uint32_t> dpi;
    ScriptedScreen screen;
};

}  // namespace lumenvale::host::testing
