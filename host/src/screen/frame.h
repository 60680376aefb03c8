// Preparing a captured desktop image for the video encoder: turning the image of a rotated
// display upright, painting the mouse pointer into it, and reducing it by an integer factor
// into an NV12 frame with BT.709 limited-range coefficients in integer arithmetic.
//
// The capture loop calls them in that order, up to 30 times a second on whole desktop images,
// with destination buffers that it reuses (they only grow). `convert_bgra_to_yuv` is the hot
// path: it runs vectorised where the processor allows and gives exactly the bytes of
// `convert_bgra_to_yuv_reference`, the plain per-pixel form of the same rules.
//
// Pure functions on memory; any thread, each on its own buffers.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::host {

using base::Bytes;
using base::ByteView;

// A view of BGRA pixels: pixel (x, y) starts at y × stride + x × 4 (blue, green, red, alpha).
struct BgraImage {
    std::span<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
};

enum class PointerKind { colour, masked_colour, monochrome };

// A pointer shape. For monochrome the height covers both masks: the AND mask's rows, then the
// XOR mask's rows, one bit per pixel with the leftmost pixel in the most significant bit.
struct PointerShape {
    PointerKind kind = PointerKind::colour;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    ByteView bytes;
};

// Turns `source` by 0, 90 (a quarter turn clockwise), 180 or 270 degrees into `destination`
// (any other value copies); the result's size, its stride being its width × 4.
std::pair<std::uint32_t, std::uint32_t> rotate_image(ByteView source, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t stride,
                                                     std::uint32_t degrees, Bytes& destination);

// Paints the shape with its top-left corner at (x, y) of the image (the hot spot is not used).
// Never writes outside the image nor reads outside the shape; alpha bytes are left alone.
void draw_cursor(BgraImage image, const PointerShape& shape, std::int32_t x, std::int32_t y);

// The image's part that `draw_cursor` may change for this shape and place, and the bytes to put
// back afterwards, so the pointer can be drawn into a captured image and taken out again.
struct CursorArea {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
};
CursorArea save_cursor_area(const BgraImage& image, const PointerShape& shape, std::int32_t x,
                            std::int32_t y, Bytes& saved);
void restore_cursor_area(BgraImage image, const CursorArea& area, ByteView saved);

// Reduces the image by `factor` (1, 2, 4 or 8; not 0) and converts it to NV12 in `destination`:
// a luma plane of w × h bytes, then h / 2 rows of w / 2 (U, V) pairs, where w and h are the
// reduced size rounded down to even numbers. Returns (w, h); the frame is empty below 2 × 2.
std::pair<std::uint32_t, std::uint32_t> convert_bgra_to_yuv(const BgraImage& image,
                                                            std::uint32_t factor,
                                                            Bytes& destination);

// The same conversion without the vectorised kernels (the path processors without them take).
std::pair<std::uint32_t, std::uint32_t> convert_bgra_to_yuv_unvectorised(const BgraImage& image,
                                                                         std::uint32_t factor,
                                                                         Bytes& destination);

// The same conversion written plainly, one frame pixel at a time, to check the others against.
std::pair<std::uint32_t, std::uint32_t> convert_bgra_to_yuv_reference(const BgraImage& image,
                                                                      std::uint32_t factor,
                                                                      Bytes& destination);

// Whether `convert_bgra_to_yuv` runs vectorised on this processor.
bool conversion_is_vectorised();

}  // namespace lumenvale::host
