// The displays of the X display named by DISPLAY, through RandR monitors.
#include "platform/src/display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "lumenvale-base/src/utf8.h"
#include "platform/linux/display_x11.h"
#include "platform/linux/x11_connection.h"

namespace lumenvale::platform {

namespace {

constexpr std::size_t device_name_units = 32;

std::string atom_name(Display* display, Atom atom) {
    char* name = XGetAtomName(display, atom);
    if (name == nullptr) return {};
    std::string text = name;
    XFree(name);
    return text;
}

// The "Xft.dpi" value of the root window's resource database, read fresh from the server.
std::optional<std::uint32_t> desktop_dpi(Display* display, Window root) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type,
                           &format, &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::string_view resources(reinterpret_cast<const char*>(data), count);
    std::optional<std::uint32_t> dpi;
    std::size_t start = 0;
    while (start < resources.size()) {
        std::size_t end = resources.find('\n', start);
        if (end == std::string_view::npos) end = resources.size();
        std::string_view line = resources.substr(start, end - start);
        start = end + 1;
        constexpr std::string_view key = "Xft.dpi:";
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        double value = std::strtod(std::string(line).c_str(), nullptr);
        if (value > 0 && value < 10000) dpi = static_cast<std::uint32_t>(std::lround(value));
    }
    XFree(data);
    return dpi;
}

class X11Displays final : public DisplaySystem {
  public:
    std::vector<EnumeratedOutput> enumerate_outputs() override {
        std::vector<EnumeratedOutput> outputs;
        x11::with_shared_x11([&](x11::X11Connection& connection) {
            outputs.clear();
            for (const auto& monitor : list_x11_monitors(connection)) {
                OutputDescription description;
                description.device_name = base::utf8::utf8_to_utf16(monitor.name);
                if (description.device_name.size() > device_name_units)
                    description.device_name.resize(device_name_units);
                description.desktop = {monitor.x, monitor.y, monitor.x + monitor.width,
                                       monitor.y + monitor.height};
                description.attached_to_desktop = true;
                description.rotation = mode_rotation::identity;
                description.monitor = monitor.id;
                outputs.push_back({0, static_cast<std::uint32_t>(outputs.size()), description});
            }
        });
        return outputs;
    }

    std::optional<std::uint32_t> monitor_dpi(std::uint64_t monitor) override {
        std::optional<std::uint32_t> dpi;
        x11::with_shared_x11([&](x11::X11Connection& connection) {
            dpi.reset();
            dpi = desktop_dpi(connection.get(), connection.root());
            if (dpi) return;
            for (const auto& found : list_x11_monitors(connection)) {
                if (found.id != monitor || found.width_mm <= 0) continue;
                dpi = static_cast<std::uint32_t>(std::lround(found.width * 25.4 / found.width_mm));
            }
        });
        return dpi;
    }

    std::expected<std::unique_ptr<OutputDuplication>, MediaError> duplicate_output(
        const OutputDescription& output) override {
        return duplicate_x11_output(output);
    }
};

}  // namespace

std::vector<X11Monitor> list_x11_monitors(x11::X11Connection& connection) {
    std::vector<X11Monitor> monitors;
    Display* display = connection.get();
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(display, &event_base, &error_base)) {
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(display, connection.root(), True, &count);
        for (int i = 0; i < count && list != nullptr; ++i) {
            monitors.push_back({list[i].name, atom_name(display, list[i].name), list[i].x,
                                list[i].y, list[i].width, list[i].height, list[i].mwidth});
        }
        if (list != nullptr) XRRFreeMonitors(list);
        if (!monitors.empty()) return monitors;
    }
    // Without RandR the whole screen is one display.
    int screen = DefaultScreen(display);
    monitors.push_back({0, "screen", 0, 0, DisplayWidth(display, screen),
                        DisplayHeight(display, screen), DisplayWidthMM(display, screen)});
    return monitors;
}

std::shared_ptr<DisplaySystem> system_displays() {
    static const auto displays = std::make_shared<X11Displays>();
    return displays;
}

std::optional<ScreenBox> virtual_screen() {
    std::optional<ScreenBox> box;
    x11::with_shared_x11([&](x11::X11Connection& connection) {
        box.reset();
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (XGetGeometry(connection.get(), connection.root(), &root, &x, &y, &width, &height,
                         &border, &depth)) {
            box = ScreenBox{0, 0, static_cast<std::int32_t>(width),
                            static_cast<std::int32_t>(height)};
        }
    });
    return box;
}

std::optional<ScreenBox> primary_screen() {
    std::optional<ScreenBox> box;
    x11::with_shared_x11([&](x11::X11Connection& connection) {
        box.reset();
        for (const auto& monitor : list_x11_monitors(connection)) {
            if (monitor.x == 0 && monitor.y == 0) {
                box = ScreenBox{0, 0, monitor.width, monitor.height};
                return;
            }
        }
    });
    return box ? box : virtual_screen();
}

}  // namespace lumenvale::platform
