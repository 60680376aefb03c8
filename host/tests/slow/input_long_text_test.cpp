// A long typed text end to end: 1 MiB of text goes into a private Xvfb display in batches, and
// arrives whole and in order at a real X client, while another call moves the pointer in
// between. Two million key events keep Xvfb busy for 10 s and more on a loaded machine, so this
// runs with the slow tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/tests/support/input_display.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::InputEndToEnd;
namespace proto_cases = proto::cases;

TEST_F(InputEndToEnd, ALongTextArrivesWholeWhileOtherInputGetsThrough) {
    // 1 MiB of text from a small alphabet.
    const std::string words = "lorem ipsum dolor sit amet ";
    std::string text;
    while (text.size() < (1u << 20)) text += words;
    text.resize(1u << 20);

    std::atomic<bool> typed{false};
    std::chrono::steady_clock::time_point typing_done, move_done;
    std::thread typist([&] {
        inject(proto_cases::TypeText{text});
        typing_done = std::chrono::steady_clock::now();
        typed = true;
    });
    // Once the text has begun to arrive, another call moves the pointer.
    ASSERT_TRUE(recorder->wait_until(
        [](const auto& lines) { return !lines.empty() && lines.back().starts_with("text "); },
        20s));
    inject(proto_cases::PointerMove{0.5, 0.5});  // (639.5, 399.5): the pixel (640, 400)
    move_done = std::chrono::steady_clock::now();
    const bool typed_first = typed.load();
    typist.join();

    ASSERT_TRUE(recorder->wait_for_text(text.size(), 120s));
    const auto lines = recorder->take();
    EXPECT_FALSE(typed_first) << "the move waited for the whole text";
    EXPECT_LT(move_done, typing_done);
    EXPECT_EQ(joined_text(lines), text);
    // The move lies between two parts of the text.
    std::size_t move = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "motion 640 400") move = i;
    ASSERT_LT(move, lines.size());
    EXPECT_GT(move, 0u);
    EXPECT_LT(move, lines.size() - 1);
}

}  // namespace
}  // namespace lumenvale::host
