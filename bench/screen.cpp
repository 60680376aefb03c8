// The screen path's hot spots, each beside a reference measured in the same run:
//   - BGRA to NV12 at 1080p (factor 1) and from 4K (factor 2): ours, our plain reference,
//     libswscale's own conversion, and a memcpy of the source frame;
//   - the per-frame stages other than the encoder at 1080p on a real X server (Xvfb): reading
//     the changed image through MIT-SHM, pointer drawing, conversion, serialising and delivering
//     a frame to two subscribers; p50 and p90 are reported as counters;
//   - encoded frames per second at 1080p with libx264 and libx265 (run the program under
//     `taskset -c 0,1` to hold them to two cores).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "host/src/screen/frame.h"
#include "host/src/screen/screen_streams.h"
#include "host/src/screen/video_encoder.h"
#include "platform/src/desktop_duplication.h"
#include "platform/src/display.h"
#include "platform/tests/support/xvfb.h"
#include "tools/screen_picture.h"

#include <X11/Xlib.h>

namespace {

using namespace lumenvale;
using base::Bytes;

// A screen-like picture: flat areas, text-like stripes, a ramp and some noise.
Bytes screen_picture(std::uint32_t width, std::uint32_t height) {
    Bytes bgra(std::size_t{width} * height * 4);
    tools::fill_screen_picture(bgra.data(), width, height);
    return bgra;
}

void convert_ours(benchmark::State& state, std::uint32_t width, std::uint32_t height,
                  std::uint32_t factor, bool vectorised) {
    Bytes picture = screen_picture(width, height);
    host::BgraImage image{picture, width, height, width * 4};
    Bytes nv12;
    for (auto _ : state) {
        if (vectorised) {
            host::convert_bgra_to_yuv(image, factor, nv12);
        } else {
            host::convert_bgra_to_yuv_unvectorised(image, factor, nv12);
        }
        benchmark::DoNotOptimize(nv12.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(picture.size()));
    state.counters["vectorised"] = vectorised && host::conversion_is_vectorised();
}

void convert_swscale(benchmark::State& state, int width, int height, int factor) {
    Bytes picture = screen_picture(width, height);
    const int out_w = width / factor, out_h = height / factor;
    SwsContext* context =
        sws_getContext(width, height, AV_PIX_FMT_BGRA, out_w, out_h, AV_PIX_FMT_NV12,
                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    // BT.709, limited range, as ours.
    sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_ITU709), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    Bytes nv12(std::size_t(out_w) * out_h * 3 / 2);
    const std::uint8_t* source[1] = {picture.data()};
    const int source_stride[1] = {width * 4};
    std::uint8_t* destination[2] = {nv12.data(), nv12.data() + std::size_t(out_w) * out_h};
    const int destination_stride[2] = {out_w, out_w};
    for (auto _ : state) {
        sws_scale(context, source, source_stride, 0, height, destination, destination_stride);
        benchmark::DoNotOptimize(nv12.data());
    }
    sws_freeContext(context);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(picture.size()));
}

void copy_frame(benchmark::State& state, std::uint32_t width, std::uint32_t height) {
    Bytes picture = screen_picture(width, height);
    Bytes copy(picture.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), picture.data(), picture.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(picture.size()));
}

BENCHMARK_CAPTURE(convert_ours, ours_1080p, 1920, 1080, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert_ours, plain_1080p, 1920, 1080, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert_swscale, swscale_1080p, 1920, 1080, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_frame, memcpy_1080p, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert_ours, ours_4k_half, 3840, 2160, 2, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert_ours, plain_4k_half, 3840, 2160, 2, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert_swscale, swscale_4k_half, 3840, 2160, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_frame, memcpy_4k, 3840, 2160)->Unit(benchmark::kMillisecond);

// Everything one 1080p frame goes through besides the encoder, on a real X server whose whole
// screen changed: the changed image read through MIT-SHM, the pointer drawn in and taken out,
// the conversion, and the frame's bytes made and offered to two subscribers. Each round another
// client repaints the whole screen first; the time counted starts when the capture has learnt
// of the change.
void frame_stages_1080p(benchmark::State& state) {
    platform::testing::Xvfb x(1920, 1080);
    if (!x.ready()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto displays = platform::system_displays();
    auto outputs = displays->enumerate_outputs();
    auto duplication = displays->duplicate_output(*outputs.at(0).description);
    Display* painter = XOpenDisplay(nullptr);
    if (!duplication || !painter) {
        state.SkipWithError("no duplication");
        return;
    }
    GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
    platform::ImageBuffer image;
    image.resize(1920 * 1080 * 4);
    Bytes shape(32 * 32 * 4, 0x80);
    host::PointerShape pointer{host::PointerKind::colour, 32, 32, 128, shape};
    Bytes saved, nv12;
    host::ScreenCapture capture;
    auto [sender1, receiver1] = host::make_bounded_channel<Bytes>(4);
    auto [sender2, receiver2] = host::make_bounded_channel<Bytes>(4);
    capture.subscribers.push_back({sender1, 1, false});
    capture.subscribers.push_back({sender2, 2, false});
    host::EncodedFrame frame;
    frame.data = Bytes(40'000, 0x5A);  // a typical 1080p frame at 7.8 Mbit/s
    frame.width = 1920;
    frame.height = 1080;
    frame.is_h264 = true;
    std::vector<double> times;
    unsigned long colour = 0;
    for (auto _ : state) {
        state.PauseTiming();
        colour = colour == 0x204060 ? 0x406080 : 0x204060;
        XSetForeground(painter, gc, colour);
        XFillRectangle(painter, DefaultRootWindow(painter), gc, 0, 0, 1920, 1080);
        XSync(painter, False);
        bool changed = false;
        while (!changed) {
            auto info = (*duplication)->acquire_next_frame(std::chrono::milliseconds(100));
            changed = info && info->has_desktop_image;
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        (*duplication)->copy_frame_image(image);
        host::BgraImage work{image.bytes(), 1920, 1080, 1920 * 4};
        auto area = host::save_cursor_area(work, pointer, 900, 500, saved);
        host::draw_cursor(work, pointer, 900, 500);
        host::convert_bgra_to_yuv(work, 1, nv12);
        host::restore_cursor_area(work, area, saved);
        host::deliver_frames(capture, {frame});
        receiver1.try_receive();
        receiver2.try_receive();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    XFreeGC(painter, gc);
    XCloseDisplay(painter);
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        state.counters["p50_ms"] = times[times.size() / 2];
        state.counters["p90_ms"] = times[times.size() * 9 / 10];
    }
    state.counters["shared_memory"] = image.shared_id() >= 0;
}
BENCHMARK(frame_stages_1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Frames per second through a real encoder at 1080p: a screen with a moving square, one frame
// per iteration, a forced keyframe every 300 frames as the stream's group of pictures.
void encode_1080p(benchmark::State& state, const char* preference) {
    host::EncoderEnvironment environment = host::system_encoder_environment();
    environment.preference = preference;
    auto encoder = host::open_video_encoder(1920, 1080, {}, nullptr, environment);
    if (!encoder) {
        state.SkipWithError("no encoder");
        return;
    }
    Bytes picture = screen_picture(1920, 1080);
    Bytes nv12;
    host::convert_bgra_to_yuv({picture, 1920, 1080, 1920 * 4}, 1, nv12);
    std::int64_t n = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A 96 × 96 square moves 8 pixels a frame.
        const int left = static_cast<int>((n * 8) % (1920 - 96));
        for (int y = 400; y < 496; ++y) std::memset(nv12.data() + y * 1920 + left, 235, 96);
        auto frames = host::encode_frame(*encoder, nv12, n * 333'333, false, environment);
        for (int y = 400; y < 496; ++y) std::memset(nv12.data() + y * 1920 + left, 16, 96);
        if (!frames) {
            state.SkipWithError("encoding failed");
            return;
        }
        for (auto& f : *frames) bytes += f.data.size();
        ++n;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["kbit_per_frame"] = n ? bytes * 8.0 / 1000 / n : 0;
}
BENCHMARK_CAPTURE(encode_1080p, x264, "software h264")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);
BENCHMARK_CAPTURE(encode_1080p, x265, "software hevc")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);

}  // namespace
