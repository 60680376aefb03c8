#include "host/src/windows_screen.h"

#include "host/src/text.h"

#include <algorithm>
#include <string_view>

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
