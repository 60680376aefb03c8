// The recorder tool writes a file that ffprobe reads as the display's video.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/tests/support/xvfb.h"

namespace lumenvale::host {
namespace {

using platform::testing::Xvfb;

TEST(ScreenRecord, WritesAFileThatFfprobeReads) {
    Xvfb x(800, 600);
    ASSERT_TRUE(x.ready()) << x.failure();
    const auto folder =
        std::filesystem::temp_directory_path() / ("lv-screen-record-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Removed however the test ends.
    struct RemoveOnExit {
        std::filesystem::path path;
        ~RemoveOnExit() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_on_exit{folder};
    for (const std::string codec : {"h264", "hevc"}) {
        const auto file = folder / ("out." + codec);
        ASSERT_EQ(x.run(std::string(LV_SCREEN_RECORD) + " --seconds 1.5 --codec " + codec + " " +
                        file.string() + " 2>/dev/null"),
                  0)
            << codec;
        std::string probe;
        ASSERT_EQ(x.run("ffprobe -v error -show_entries stream=codec_name,width,height "
                        "-count_frames -show_entries stream=nb_read_frames -of "
                        "default=noprint_wrappers=1 " +
                            file.string(),
                        &probe),
                  0)
            << probe;
        EXPECT_NE(probe.find("codec_name=" + codec), std::string::npos) << probe;
        EXPECT_NE(probe.find("width=800"), std::string::npos) << probe;
        EXPECT_NE(probe.find("height=600"), std::string::npos) << probe;
        EXPECT_EQ(probe.find("nb_read_frames=0"), std::string::npos) << probe;
    }
}

}  // namespace
}  // namespace lumenvale::host
