// A private Xvfb display for the input tests, with the event recorder on it, the first
// display's geometry, and an injector on the machine's own input (XTest into that display).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "host/src/input/input_injector.h"
#include "host/src/screen/screen_streams.h"
#include "host/tests/support/x_recorder.h"
#include "platform/src/display.h"
#include "platform/tests/support/sandbox.h"
#include "platform/tests/support/xvfb.h"

namespace lumenvale::host::testing {

class InputEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ready()) << xvfb.failure();
        // The input desktop and the reservation live in the sandbox's runtime folder.
        ::setenv("LV_ROOT", sandbox.roots.sandbox.c_str(), 1);
        recorder = std::make_unique<XRecorder>(LV_X_RECORDER);
        ASSERT_TRUE(recorder->wait_for_line("ready")) << "the recorder did not start";
        recorder->take();
        auto found = get_display_geometry(*platform::system_displays(), 1);
        ASSERT_TRUE(found.has_value());
        geometry = *found;
        injector = new_input_injector();
        input = injector_input_interface(injector);
    }
    void TearDown() override {
        input.reset();
        if (injector) injector->stop_input();
        recorder.reset();
        ::unsetenv("LV_ROOT");
    }

    void inject(const proto::WireMessage& message) {
        input->inject_input_event(message, geometry, no_input_owner);
    }

    // The text of the text lines, joined.
    static std::string joined_text(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines)
            if (line.starts_with("text ")) text += line.substr(5);
        return text;
    }

    platform::testing::Xvfb xvfb{1280, 800};
    platform::testing::Sandbox sandbox;
    std::unique_ptr<XRecorder> recorder;
    DisplayGeometry geometry;
    std::shared_ptr<InputInjector> injector;
    std::shared_ptr<InputInterface> input;
};

}  // namespace lumenvale::host::testing
