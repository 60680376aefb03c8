// The input injector on arbitrary input messages (what a phone may send: any numbers, any key
// codes, any text), played into a system that only checks the records. Every record must be
// well-formed, absolute coordinates in range, and after a release nothing may stay held.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/src/input/input_injector.h"

namespace {

using namespace lumenvale;

class CheckingInput final : public platform::InputSystem {
  public:
    platform::SendInputResult send_input(std::span<const platform::InputRecord> records) override {
        for (const auto& r : records) {
            if (r.type == platform::input_keyboard) {
                if ((r.keyboard.flags & ~0x7u) != 0) std::abort();
                if ((r.keyboard.flags & platform::key_event::unicode) != 0 &&
                    r.keyboard.virtual_key != 0)
                    std::abort();
            } else if (r.type == platform::input_mouse) {
                if ((r.mouse.flags & platform::mouse_event::absolute) != 0 &&
                    (r.mouse.dx < 0 || r.mouse.dx > 65535 || r.mouse.dy < 0 || r.mouse.dy > 65535))
                    std::abort();
            } else {
                std::abort();
            }
        }
        return {static_cast<std::uint32_t>(records.size()), 0};
    }
    std::int32_t system_metric(platform::SystemMetric metric) override {
        switch (metric) {
            case platform::SystemMetric::virtual_left:
                return -1280;
            case platform::SystemMetric::virtual_width:
                return 3200;
            case platform::SystemMetric::virtual_height:
                return 1080;
            default:
                return metric == platform::SystemMetric::screen_width ? 1920 : 1080;
        }
    }
    std::optional<platform::CursorPoint> cursor_position() override {
        return platform::CursorPoint{10, 10};
    }
    std::optional<std::uint32_t> cursor_flags() override { return flags; }
    std::optional<platform::ClipRect> clip_cursor() override {
        return platform::ClipRect{-1280, 0, 1920, 1080};
    }
    std::uint32_t dpi_for_system() override { return 120; }
    std::optional<std::uint32_t> keyboard_delay() override { return 1; }
    std::optional<std::uint32_t> keyboard_speed() override { return 31; }
    std::expected<void, platform::OsError> lock_workstation() override { return {}; }

    std::uint32_t flags = platform::cursor_showing;
};

// Reads values off the front of the input.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    template <typename T>
    T take() {
        T value{};
        const std::size_t n = std::min(size, sizeof(T));
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
    std::string text() {
        const std::size_t n = std::min<std::size_t>(size, take<std::uint8_t>());
        std::string t(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return t;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static base::ManualClock clock;
    auto input = std::make_shared<CheckingInput>();
    host::InputServices services;
    services.system = input;
    services.clock = &clock;
    services.is_desktop_input_reserved = [] { return false; };
    services.input_desktop_name = [] { return std::optional<std::string>("Default"); };
    services.user_desktop_only = [] { return false; };
    services.write_error = [](std::string_view) {};
    services.start_thread = [](const char*,
                               std::function<void()>) -> std::expected<void, std::string> {
        return std::unexpected("no threads here");
    };
    auto injector = host::new_input_injector(services);

    Reader in{data, size};
    namespace c = proto::cases;
    while (in.size > 0) {
        const auto kind = in.take<std::uint8_t>();
        std::optional<host::DisplayGeometry> geometry;
        if ((kind & 0x80) != 0)
            geometry = host::DisplayGeometry{in.take<double>(), in.take<std::int16_t>(),
                                             in.take<std::int16_t>(), in.take<std::int16_t>(),
                                             in.take<std::int16_t>()};
        proto::WireMessage message;
        switch (kind & 0x0F) {
            case 0:
                message = c::PointerMove{in.take<double>(), in.take<double>()};
                break;
            case 1:
                message = c::PointerDelta{in.take<double>(), in.take<double>()};
                break;
            case 2:
                message = c::MouseDown{in.take<std::uint8_t>()};
                break;
            case 3:
                message = c::MouseUp{in.take<std::uint8_t>()};
                break;
            case 4:
                message = c::Scroll{in.take<double>(), in.take<double>(), false};
                break;
            case 5:
                message = c::KeyDown{in.take<std::uint16_t>(), in.take<std::uint8_t>()};
                break;
            case 6:
                message = c::KeyUp{in.take<std::uint16_t>(), 0};
                break;
            case 7:
                message = c::TypeText{in.text()};
                break;
            case 8:
                message = c::Action{in.text()};
                break;
            case 9:
                input->flags = in.take<std::uint8_t>() & 3;
                continue;
            case 10:
                clock.advance(std::chrono::milliseconds(in.take<std::uint16_t>()));
                continue;
            case 11:
                injector->release_held_input();
                continue;
            default:
                injector->cancel_key_repeat();
                continue;
        }
        injector->inject_input_event(message, geometry);
    }
    injector->release_held_input();
    const auto state = injector->state_snapshot();
    if (!state.held_keys.empty() || !state.held_buttons.empty() || state.last_press ||
        state.key_repeat.due)
        std::abort();
    if (!std::isfinite(state.pointer_remainder[0]) || !std::isfinite(state.pointer_remainder[1]) ||
        !std::isfinite(state.scroll_remainder[0]) || !std::isfinite(state.scroll_remainder[1]))
        std::abort();
    return 0;
}
