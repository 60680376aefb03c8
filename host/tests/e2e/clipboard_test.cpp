// A phone's text pasted onto the clipboard of a real X display, read back by another program
// (xclip) as X clients read it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/src/screen/desktop_input.h"
#include "platform/src/clipboard.h"
#include "platform/tests/support/xvfb.h"

namespace lumenvale::host {
namespace {

using platform::testing::Xvfb;

std::string read_clipboard(const Xvfb& x, const std::string& target = "UTF8_STRING") {
    std::string out;
    EXPECT_EQ(x.run("xclip -o -selection clipboard -t " + target, &out), 0) << target;
    return out;
}

TEST(Clipboard, PastedTextIsWhatOtherProgramsRead) {
    Xvfb x(320, 240);
    ASSERT_TRUE(x.ready()) << x.failure();
    const std::string text = "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93 \xF0\x9F\x98\x80\nsecond line";
    paste_clipboard_text(text);
    EXPECT_EQ(read_clipboard(x), text);
    EXPECT_EQ(read_clipboard(x, "text/plain\\;charset=utf-8"), text);
    // Latin-1 for the old STRING target: what it lacks becomes '?'.
    EXPECT_EQ(read_clipboard(x, "STRING"), "h\xE9llo w\xF6rld ? ?\nsecond line");
    std::string targets = read_clipboard(x, "TARGETS");
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;

    // Bytes that are not UTF-8 arrive as replacement characters.
    paste_clipboard_text(
        "a\xFF"
        "b");
    EXPECT_EQ(read_clipboard(x),
              "a\xEF\xBF\xBD"
              "b");

    // An empty text leaves the clipboard empty.
    paste_clipboard_text("");
    EXPECT_EQ(read_clipboard(x), "");
}

TEST(Clipboard, TheNextPasteTakesTheClipboardBackFromAnotherProgram) {
    Xvfb x(320, 240);
    ASSERT_TRUE(x.ready()) << x.failure();
    paste_clipboard_text("first");
    // xclip stays behind to serve its selection; its output must not hold our pipe open.
    ASSERT_EQ(x.run("printf other | xclip -i -selection clipboard >/dev/null 2>&1"), 0);
    EXPECT_EQ(read_clipboard(x), "other");
    paste_clipboard_text("second");
    EXPECT_EQ(read_clipboard(x), "second");
}

TEST(Clipboard, ABusyClipboardIsGivenUpAfterHalfASecondWithALine) {
    Xvfb x(320, 240);
    ASSERT_TRUE(x.ready()) << x.failure();
    paste_clipboard_text("kept");
    auto held = platform::open_clipboard();
    ASSERT_TRUE(held);
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    std::thread([] { paste_clipboard_text("lost"); }).join();
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "lumenvale-host: the clipboard stayed busy; the phone's copy wasn't pasted in\n");
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(3));
    held.reset();
    EXPECT_EQ(read_clipboard(x), "kept");
}

TEST(Clipboard, WithoutADisplayNothingIsPastedAndTheCallerGoesOn) {
    Xvfb x(320, 240);
    ASSERT_TRUE(x.ready()) << x.failure();
    x.stop();
    ::testing::internal::CaptureStderr();
    paste_clipboard_text("nowhere");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "lumenvale-host: the clipboard stayed busy; the phone's copy wasn't pasted in\n");
}

}  // namespace
}  // namespace lumenvale::host
