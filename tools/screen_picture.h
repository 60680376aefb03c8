// A screen-like test picture in BGRA: a ramp across the top third, text-like stripes in the
// middle and noise below (the same on every run), so an encoder meets what a desktop shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace lumenvale::tools {

inline void fill_screen_picture(std::uint8_t* bgra, std::uint32_t width, std::uint32_t height) {
    std::mt19937 random(1);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = bgra + (std::size_t{y} * width + x) * 4;
            std::uint8_t v;
            if (y < height / 3) {
                v = static_cast<std::uint8_t>(x * 255 / width);
            } else if (y < height * 2 / 3) {
                v = ((x / 3 + y / 7) % 5 == 0) ? 20 : 235;
            } else {
                v = static_cast<std::uint8_t>(random());
            }
            p[0] = v;
            p[1] = static_cast<std::uint8_t>(255 - v);
            p[2] = static_cast<std::uint8_t>(v / 2 + 60);
            p[3] = 255;
        }
    }
}

// A desktop-like still picture in BGRA: a gradient background, window frames with coloured
// title bars, and lines of dark text-like marks on their white content (the same on every run).
inline void fill_desktop_picture(std::uint8_t* bgra, std::uint32_t width, std::uint32_t height) {
    std::mt19937 random(2);
    const auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b) {
        std::uint8_t* p = bgra + (std::size_t{y} * width + x) * 4;
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
    };
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            put(x, y, static_cast<std::uint8_t>(30 + x * 60 / width),
                static_cast<std::uint8_t>(60 + y * 90 / height), 150);
    struct Window {
        std::uint32_t left, top, width, height;
        std::uint8_t r, g, b;
    };
    const Window windows[] = {{width / 20, height / 12, width / 2, height / 2, 40, 90, 200},
                              {width * 2 / 5, height / 3, width / 2, height / 2, 200, 80, 40},
                              {width / 10, height * 2 / 3, width / 4, height / 4, 40, 160, 80}};
    for (const Window& w : windows) {
        for (std::uint32_t y = w.top; y < w.top + w.height && y < height; ++y) {
            for (std::uint32_t x = w.left; x < w.left + w.width && x < width; ++x) {
                if (y < w.top + 24)
                    put(x, y, w.r, w.g, w.b);
                else
                    put(x, y, 250, 250, 250);
            }
        }
        // Text: rows of marks 2 to 9 pixels wide, 7 pixels high, a line every 16 pixels.
        for (std::uint32_t line = w.top + 36; line + 7 < w.top + w.height && line + 7 < height;
             line += 16) {
            std::uint32_t x = w.left + 10;
            while (x + 10 < w.left + w.width && x + 10 < width) {
                const std::uint32_t mark = 2 + random() % 8;
                for (std::uint32_t dy = 0; dy < 7; ++dy)
                    for (std::uint32_t dx = 0; dx < mark; ++dx) put(x + dx, line + dy, 30, 30, 30);
                x += mark + 2 + (random() % 5 == 0 ? 6 : 0);
            }
        }
    }
}

}  // namespace lumenvale::tools
