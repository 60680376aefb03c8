// A recording input system for the injector's tests: it keeps every batch of input records
// exactly as the injector built it, answers the injector's queries from a script, and can refuse
// the input as the system does while the secure desktop has it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/src/input/input_injector.h"
#include "platform/src/input.h"

namespace lumenvale::host::testing {

using platform::InputRecord;

class RecordingInput final : public platform::InputSystem {
  public:
    platform::SendInputResult send_input(std::span<const InputRecord> records) override {
        std::function<void(const std::vector<InputRecord>&)> hook;
        std::vector<InputRecord> batch(records.begin(), records.end());
        platform::SendInputResult result{static_cast<std::uint32_t>(records.size()), 0};
        {
            std::lock_guard lock(mutex);
            batches.push_back(batch);
            if (refuse) result = {0, refuse_code};
            hook = on_send;
        }
        changed.notify_all();
        if (hook) hook(batch);
        return result;
    }
    std::int32_t system_metric(platform::SystemMetric metric) override {
        std::lock_guard lock(mutex);
        return metrics[static_cast<int>(metric)];
    }
    std::optional<platform::CursorPoint> cursor_position() override {
        std::lock_guard lock(mutex);
        return cursor;
    }
    std::optional<std::uint32_t> cursor_flags() override {
        std::lock_guard lock(mutex);
        return flags;
    }
    std::optional<platform::ClipRect> clip_cursor() override {
        std::lock_guard lock(mutex);
        return clip;
    }
    std::uint32_t dpi_for_system() override {
        std::lock_guard lock(mutex);
        return dpi;
    }
    std::optional<std::uint32_t> keyboard_delay() override {
        std::lock_guard lock(mutex);
        return delay;
    }
    std::optional<std::uint32_t> keyboard_speed() override {
        std::lock_guard lock(mutex);
        return speed;
    }
    std::expected<void, platform::OsError> lock_workstation() override {
        std::lock_guard lock(mutex);
        ++locks;
        batches_at_lock = batches.size();
        return {};
    }

    // Every batch so far, taken out.
    std::vector<std::vector<InputRecord>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(batches, {});
    }
    // Waits until at least `n` batches are kept; false after `limit`.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return batches.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return batches.size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<InputRecord>> batches;
    // screen width and height, virtual left, top, width, height
    std::int32_t metrics[6] = {1920, 1080, 0, 0, 1920, 1080};
    std::optional<platform::CursorPoint> cursor = platform::CursorPoint{0, 0};
    std::optional<std::uint32_t> flags = platform::cursor_showing;
    std::optional<platform::ClipRect> clip = platform::ClipRect{0, 0, 1920, 1080};
    std::uint32_t dpi = 96;
    std::optional<std::uint32_t> delay = 1;
    std::optional<std::uint32_t> speed = 31;
    int locks = 0;
    std::size_t batches_at_lock = 0;
    bool refuse = false;
    std::uint32_t refuse_code = 5;
    // Called after each batch is kept, on the injecting thread (with the injector's lock held).
    std::function<void(const std::vector<InputRecord>&)> on_send;
};

// The desktop state the injector sees: which desktop takes input, the reservation, and whether
// this is the per-user process.
struct DesktopScript {
    std::mutex mutex;
    std::optional<std::string> desktop = "Default";
    bool reserved = false;
    bool per_user = false;
    std::vector<std::string> errors;  // lines written to standard error

    void set_desktop(std::optional<std::string> name) {
        std::lock_guard lock(mutex);
        desktop = std::move(name);
    }
    void set_reserved(bool on) {
        std::lock_guard lock(mutex);
        reserved = on;
    }
    std::vector<std::string> error_lines() {
        std::lock_guard lock(mutex);
        return errors;
    }
};

// A manual clock that counts the reads of its time since it last moved, so a test can wait until
// a thread that reads it once a turn has seen the new time and finished acting on it.
class WatchedClock final : public base::Clock {
  public:
    base::MonotonicTime now() const override {
        std::lock_guard lock(mutex_);
        ++reads_;
        read_.notify_all();
        return clock_.now();
    }
    base::UtcTime utc_now() const override { return clock_.utc_now(); }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        clock_.advance(by);
        reads_ = 0;
    }
    // True once the time has been read `count` times since it last moved; false if that takes
    // longer than `limit`.
    bool wait_reads(int count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return read_.wait_for(lock, limit, [&] { return reads_ >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable read_;
    mutable int reads_ = 0;
    base::ManualClock clock_;
};

inline InputServices recording_services(std::shared_ptr<RecordingInput> input,
                                        std::shared_ptr<DesktopScript> desktop,
                                        std::shared_ptr<base::Clock> clock) {
    InputServices services = system_input_services();
    services.system = input;
    services.clock = clock.get();
    services.is_desktop_input_reserved = [desktop, clock] {
        std::lock_guard lock(desktop->mutex);
        return desktop->reserved;
    };
    services.input_desktop_name = [desktop] {
        std::lock_guard lock(desktop->mutex);
        return desktop->desktop;
    };
    services.user_desktop_only = [desktop] {
        std::lock_guard lock(desktop->mutex);
        return desktop->per_user;
    };
    services.write_error = [desktop](std::string_view line) {
        std::lock_guard lock(desktop->mutex);
        desktop->errors.emplace_back(line);
    };
    return services;
}

}  // namespace lumenvale::host::testing
