// Encodes recorded screen pictures offline through the helper's own colour conversion and video
// encoder, as the capture thread does, and says what each step cost: for comparing the encoder
// path with another encoder fed the same pictures.
//
//   lumenvale-screen-encode --size WxH [--codec h264|hevc] [--frames N] [--yuv FILE]
//       [--out FILE] <pictures>
//
// <pictures> holds BGRA pictures of W × H back to back (e.g. ffmpeg -f x11grab ... -f rawvideo
// -pix_fmt bgr0). All of them are converted first (into memory, and as planar 4:2:0 into FILE
// with --yuv), then encoded one after another with the timestamps of 30 frames a second; --out
// writes the encoded frames as an Annex B stream. The last line says:
//   encoded N frames: B bytes (b bits a frame), convert C ms a frame, encode E ms CPU a frame
//   (W ms wall)
// where CPU is the process's user + system time over the encode (all threads).
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "host/src/screen/frame.h"
#include "host/src/screen/annexb.h"
#include "host/src/screen/video_encoder.h"
#include "tools/annexb_file.h"
#include "tools/tool_arguments.h"

namespace {

using lumenvale::base::Bytes;

int usage() {
    std::cerr << "usage: lumenvale-screen-encode --size WxH [--codec h264|hevc] [--frames N] "
                 "[--yuv FILE] [--out FILE] <pictures>\n";
    return 2;
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t width = 0, height = 0;
    std::uint64_t limit = UINT64_MAX;
    std::string codec = "hevc", input, yuv_path, out_path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            std::string size = argv[++i];
            const auto x = size.find('x');
            if (x == std::string::npos) return usage();
            const auto w = lumenvale::tools::parse_unsigned(size.substr(0, x), 16384);
            const auto h = lumenvale::tools::parse_unsigned(size.substr(x + 1), 16384);
            if (!w || !h) return usage();
            width = static_cast<std::uint32_t>(*w);
            height = static_cast<std::uint32_t>(*h);
        } else if (arg == "--codec" && i + 1 < argc) {
            codec = argv[++i];
        } else if (arg == "--frames" && i + 1 < argc) {
            const auto parsed = lumenvale::tools::parse_unsigned(argv[++i], UINT32_MAX);
            if (!parsed) return usage();
            limit = *parsed;
        } else if (arg == "--yuv" && i + 1 < argc) {
            yuv_path = argv[++i];
        } else if (arg == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (!arg.starts_with("--") && input.empty()) {
            input = arg;
        } else {
            return usage();
        }
    }
    if (input.empty() || width < 2 || height < 2 || (codec != "h264" && codec != "hevc"))
        return usage();
    if (!::getenv("LUMENVALE_ENCODER"))
        ::setenv("LUMENVALE_ENCODER", ("software " + codec).c_str(), 1);

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::cerr << "lumenvale-screen-encode: can't read " << input << "\n";
        return 1;
    }
    const std::size_t picture_bytes = std::size_t{width} * height * 4;
    Bytes picture(picture_bytes);
    std::vector<Bytes> frames;
    double convert_cpu = 0;
    while (frames.size() < limit &&
           in.read(reinterpret_cast<char*>(picture.data()), static_cast<long>(picture_bytes))) {
        lumenvale::host::BgraImage image{picture, width, height, width * 4};
        Bytes nv12;
        const double before = thread_cpu_seconds();
        lumenvale::host::convert_bgra_to_yuv(image, 1, nv12);
        convert_cpu += thread_cpu_seconds() - before;
        frames.push_back(std::move(nv12));
    }
    if (frames.empty()) {
        std::cerr << "lumenvale-screen-encode: no whole picture in " << input << "\n";
        return 1;
    }
    if (!yuv_path.empty()) {
        // Planar 4:2:0 (Y, then U, then V), as ffmpeg's rawvideo yuv420p reads it.
        std::ofstream yuv(yuv_path, std::ios::binary | std::ios::trunc);
        const std::size_t luma = std::size_t{width} * height, quarter = luma / 4;
        Bytes planes(quarter * 2);
        for (const Bytes& nv12 : frames) {
            for (std::size_t i = 0; i < quarter; ++i) {
                planes[i] = nv12[luma + 2 * i];
                planes[quarter + i] = nv12[luma + 2 * i + 1];
            }
            yuv.write(reinterpret_cast<const char*>(nv12.data()), static_cast<long>(luma));
            yuv.write(reinterpret_cast<const char*>(planes.data()),
                      static_cast<long>(planes.size()));
        }
    }

    auto environment = lumenvale::host::system_encoder_environment();
    auto encoder = lumenvale::host::open_video_encoder(
        width, height, {}, [](std::string_view line) { std::cerr << line << "\n"; },
        environment);
    if (!encoder) {
        std::cerr << "lumenvale-screen-encode: no encoder: " << encoder.error().text() << "\n";
        return 1;
    }
    std::ofstream out;
    if (!out_path.empty()) out.open(out_path, std::ios::binary | std::ios::trunc);
    std::uint64_t bytes = 0, encoded = 0;
    const double cpu0 = process_cpu_seconds(), wall0 = wall_seconds();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto result = lumenvale::host::encode_frame(*encoder, frames[i],
                                                    static_cast<std::int64_t>(i) * 333'333,
                                                    i == 0, environment);
        if (!result) {
            std::cerr << "lumenvale-screen-encode: frame " << i << ": " << result.error().text()
                      << "\n";
            return 1;
        }
        for (const auto& frame : *result) {
            ++encoded;
            bytes += frame.data.size();
            for (const Bytes& set : frame.parameter_sets) bytes += set.size();
            if (out.is_open())
                lumenvale::tools::append_annexb(lumenvale::host::encode_video_frame(frame), out);
        }
    }
    const double cpu = process_cpu_seconds() - cpu0, wall = wall_seconds() - wall0;
    const double n = static_cast<double>(frames.size());
    std::printf(
        "encoded %llu frames: %llu bytes (%.0f bits a frame), convert %.2f ms a frame, encode "
        "%.2f ms CPU a frame (%.2f ms wall)\n",
        static_cast<unsigned long long>(encoded), static_cast<unsigned long long>(bytes),
        static_cast<double>(bytes) * 8 / static_cast<double>(encoded ? encoded : 1),
        convert_cpu * 1000 / n, cpu * 1000 / n, wall * 1000 / n);
    return encoded > 0 ? 0 : 1;
}
