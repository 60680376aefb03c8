// Keeps the whole screen of the X display named by DISPLAY changing at a steady rate, as a video
// playing full screen would: a textured picture (gradient, text-like stripes, noise) that pans a
// few pixels each frame, put through MIT-SHM on a fixed schedule. The screen-capture benchmark
// shows it to the capture it measures.
//
//   lumenvale-screen-painter [--rate N] [--seconds S] [--still | --flip MS]
//
// Paints until it is stopped (or for S seconds), N frames a second (60 by default); at the end
// it writes "painted N frames in S s, M late" (late: frames that could not start on time).
// With --still it paints a desktop-like picture (windows with text) once, writes "painted", and
// keeps it on the screen until it is stopped (a fixed picture to compare a remote view with). With
// --flip MS it turns the screen from dark to light and back every MS milliseconds and writes "flip
// T L" after each change has reached the display: T the wall-clock time in microseconds, L 1 for
// light, 0 for dark (the marks a latency measurement compares its viewers' pictures with).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/screen_picture.h"
#include "tools/tool_arguments.h"

namespace {

volatile sig_atomic_t stopping = 0;

void stop(int) {
    stopping = 1;
}

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    int rate = 60;
    double seconds = 0;
    const auto usage = [](const std::string& why) {
        std::fprintf(stderr,
                     "lumenvale-screen-painter: %s\nusage: lumenvale-screen-painter [--rate N] "
                     "[--seconds S] [--still | --flip MS]\n",
                     why.c_str());
        return 2;
    };
    bool still = false;
    long flip_ms = 0;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--still") {
            still = true;
            --i;
            continue;
        }
        if (option == "--flip") {
            const auto parsed =
                i + 1 < argc ? lumenvale::tools::parse_unsigned(argv[i + 1], 60000) : std::nullopt;
            if (!parsed || *parsed == 0) return usage("--flip takes milliseconds from 1 to 60000");
            flip_ms = static_cast<long>(*parsed);
            continue;
        }
        if (option != "--rate" && option != "--seconds") return usage("unknown option " + option);
        if (i + 1 >= argc) return usage(option + " needs a value");
        const std::string value = argv[i + 1];
        if (option == "--rate") {
            const auto parsed = lumenvale::tools::parse_unsigned(value, 1000);
            if (!parsed || *parsed == 0)
                return usage("--rate takes pictures a second from 1 to 1000, not \"" + value +
                             "\"");
            rate = static_cast<int>(*parsed);
        } else {
            const auto parsed = lumenvale::tools::parse_number(value);
            if (!parsed || *parsed < 0)
                return usage("--seconds takes a number of seconds from 0, not \"" + value + "\"");
            seconds = *parsed;
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr || !XShmQueryExtension(display)) {
        std::fprintf(stderr, "no X display with MIT-SHM\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    if (DefaultDepth(display, screen) < 24) {
        std::fprintf(stderr, "the display is not 24-bit\n");
        return 1;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window =
        XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, window);
    const GC gc = XCreateGC(display, window, 0, nullptr);

    XShmSegmentInfo segment{};
    XImage* image =
        XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                        ZPixmap, nullptr, &segment, 2 * width, height);
    if (image == nullptr) {
        std::fprintf(stderr, "no shared image\n");
        return 1;
    }
    segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height,
                           IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = True;
    if (segment.shmid < 0 || segment.shmaddr == reinterpret_cast<char*>(-1) ||
        !XShmAttach(display, &segment)) {
        std::fprintf(stderr, "no shared memory\n");
        return 1;
    }
    XSync(display, False);
    // Removed now, the segment goes when both ends have detached, also after a crash.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    // The picture is twice the screen's width, so that any pan stays inside it.
    lumenvale::tools::fill_screen_picture(reinterpret_cast<std::uint8_t*>(image->data),
                                          static_cast<std::uint32_t>(2 * width),
                                          static_cast<std::uint32_t>(height));

    signal(SIGINT, stop);
    signal(SIGTERM, stop);
    if (flip_ms > 0) {
        const GC flat = XCreateGC(display, window, 0, nullptr);
        for (int light = 1; !stopping; light = 1 - light) {
            XSetForeground(display, flat, light ? 0xE0E0E0 : 0x202020);
            XFillRectangle(display, window, flat, 0, 0, width, height);
            XSync(display, False);
            timespec at{};
            clock_gettime(CLOCK_REALTIME, &at);
            std::printf("flip %lld %d\n",
                        static_cast<long long>(at.tv_sec) * 1'000'000 + at.tv_nsec / 1000, light);
            std::fflush(stdout);
            timespec wait{flip_ms / 1000, (flip_ms % 1000) * 1'000'000};
            nanosleep(&wait, nullptr);
        }
        XFreeGC(display, flat);
    } else if (still) {
        lumenvale::tools::fill_desktop_picture(reinterpret_cast<std::uint8_t*>(image->data),
                                               static_cast<std::uint32_t>(2 * width),
                                               static_cast<std::uint32_t>(height));
        XShmPutImage(display, window, gc, image, 0, 0, 0, 0, width, height, False);
        XSync(display, False);
        std::puts("painted");
        std::fflush(stdout);
        while (!stopping) pause();
    } else {
        const std::int64_t period = 1'000'000'000 / rate, start = now_ns();
        const std::int64_t end = seconds > 0 ? start + static_cast<std::int64_t>(seconds * 1e9) : 0;
        long frames = 0, late = 0;
        for (std::int64_t due = start; !stopping && (end == 0 || due < end); due += period) {
            if (now_ns() > due + period / 2) {
                ++late;
                continue;
            }
            timespec at{static_cast<time_t>(due / 1'000'000'000),
                        static_cast<long>(due % 1'000'000'000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            const int pan = static_cast<int>((frames * 8) % width);
            XShmPutImage(display, window, gc, image, pan, 0, 0, 0, width, height, False);
            XSync(display, False);
            ++frames;
        }
        std::printf("painted %ld frames in %.3f s, %ld late\n", frames, (now_ns() - start) / 1e9,
                    late);
    }
    XShmDetach(display, &segment);
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
