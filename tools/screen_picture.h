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

}  // namespace lumenvale::tools
