// Records a display of the X display named by DISPLAY for some seconds into a raw H.264 or HEVC
// Annex B file, through the same screen stream a phone receives: handy for looking at what the
// capture and the encoders make (ffprobe and ffplay read the file).
//
//   lumenvale-screen-record [--display N] [--seconds S] [--codec h264|hevc] <file>
//
// The codec is chosen through the encoder preference (software encoders unless
// LUMENVALE_ENCODER already says otherwise). Exit code 0 when at least one frame was written.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "host/src/screen/screen_streams.h"
#include "tools/annexb_file.h"
#include "tools/tool_arguments.h"

namespace {

using lumenvale::base::Bytes;

int usage() {
    std::cerr << "usage: lumenvale-screen-record [--display N] [--seconds S] [--codec h264|hevc] "
                 "<file>\n";
    return 2;
}


}  // namespace

int main(int argc, char** argv) {
    std::uint32_t display = 1;
    double seconds = 5;
    std::string codec = "h264";
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--display" && i + 1 < argc) {
            const auto parsed = lumenvale::tools::parse_unsigned(argv[++i], UINT32_MAX);
            if (!parsed) return usage();
            display = static_cast<std::uint32_t>(*parsed);
        } else if (arg == "--seconds" && i + 1 < argc) {
            const auto parsed = lumenvale::tools::parse_number(argv[++i]);
            if (!parsed) return usage();
            seconds = *parsed;
        } else if (arg == "--codec" && i + 1 < argc) {
            codec = argv[++i];
        } else if (!arg.starts_with("--") && path.empty()) {
            path = arg;
        } else {
            return usage();
        }
    }
    if (path.empty() || (codec != "h264" && codec != "hevc") || seconds <= 0) return usage();
    if (!::getenv("LUMENVALE_ENCODER"))
        ::setenv("LUMENVALE_ENCODER", ("software " + codec).c_str(), 1);

    auto source = lumenvale::host::enable_per_monitor_dpi(
        [](std::string_view line) { std::cerr << "screen: " << line << "\n"; });
    auto [sender, receiver] = lumenvale::host::make_bounded_channel<Bytes>(64);
    auto stream = source->start_screen_stream(display, std::move(sender));
    if (!stream) {
        std::cerr << "lumenvale-screen-record: " << stream.error() << "\n";
        return 1;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "lumenvale-screen-record: can't write " << path << "\n";
        return 1;
    }
    int frames = 0;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(seconds));
    while (std::chrono::steady_clock::now() < end) {
        auto frame = receiver.receive_for(std::chrono::milliseconds(100));
        if (!frame) continue;
        if (!lumenvale::tools::append_annexb(*frame, out)) {
            std::cerr << "lumenvale-screen-record: a malformed frame\n";
            return 1;
        }
        ++frames;
    }
    out.close();
    std::cerr << "lumenvale-screen-record: " << frames << " frames written to " << path << "\n";
    stream = std::unexpected(std::string());
    source->wait_until_idle(std::chrono::seconds(10));
    return frames > 0 ? 0 : 1;
}
