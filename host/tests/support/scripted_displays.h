// A display system whose outputs and densities a test writes down.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/src/display.h"

namespace lumenvale::host::testing {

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

    std::mutex mutex;
    std::vector<platform::EnumeratedOutput> outputs;
    std::map<std::uint64_t, std::uint32_t> dpi;
};

}  // namespace lumenvale::host::testing
