// Frame conversion, rotation and pointer drawing. The colour table and the size rules run
// against every form of the conversion; a randomised comparison holds the vectorised form to
// the plain reference byte for byte.
#include "host/src/screen/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace lumenvale::host {
namespace {

using Convert =
    std::function<std::pair<std::uint32_t, std::uint32_t>(const BgraImage&, std::uint32_t, Bytes&)>;

struct Form {
    const char* name;
    Convert convert;
};

const Form forms[] = {
    {"reference", convert_bgra_to_yuv_reference},
    {"unvectorised", convert_bgra_to_yuv_unvectorised},
    {"vectorised", convert_bgra_to_yuv},
};

struct Pixels {
    Pixels(std::uint32_t width, std::uint32_t height, std::uint32_t pad = 0)
        : width(width), height(height), stride(width * 4 + pad), bytes(stride * height, 0) {}
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return bytes.data() + y * stride + x * 4; }
    void set(std::uint32_t x, std::uint32_t y, int b, int g, int r, int a = 255) {
        auto* p = at(x, y);
        p[0] = static_cast<std::uint8_t>(b);
        p[1] = static_cast<std::uint8_t>(g);
        p[2] = static_cast<std::uint8_t>(r);
        p[3] = static_cast<std::uint8_t>(a);
    }
    void fill(int b, int g, int r) {
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) set(x, y, b, g, r);
    }
    BgraImage image() { return {bytes, width, height, stride}; }

    std::uint32_t width, height, stride;
    Bytes bytes;
};

TEST(Conversion, ColoursOfTheTable) {
    struct Case {
        const char* name;
        int r, g, b;
        int y, u, v;
    };
    const Case cases[] = {
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
        {"grey", 128, 128, 128, 126, 128, 128},  {"red", 255, 0, 0, 63, 102, 240},
        {"green", 0, 255, 0, 172, 42, 26},       {"blue", 0, 0, 255, 32, 240, 118},
    };
    for (const auto& form : forms) {
        for (const auto& c : cases) {
            // 36 wide: the vectorised kernel's 16-pixel steps and a tail.
            Pixels pixels(36, 4);
            pixels.fill(c.b, c.g, c.r);
            Bytes nv12;
            auto [w, h] = form.convert(pixels.image(), 1, nv12);
            ASSERT_EQ(w, 36u);
            ASSERT_EQ(h, 4u);
            ASSERT_EQ(nv12.size(), 36u * 4 * 3 / 2);
            for (std::size_t i = 0; i < 36 * 4; ++i)
                ASSERT_EQ(nv12[i], c.y) << form.name << " " << c.name << " luma " << i;
            for (std::size_t i = 36 * 4; i < nv12.size(); i += 2) {
                ASSERT_EQ(nv12[i], c.u) << form.name << " " << c.name << " U " << i;
                ASSERT_EQ(nv12[i + 1], c.v) << form.name << " " << c.name << " V " << i;
            }
        }
    }
}

TEST(Conversion, BlocksSizesAndFactors) {
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        Bytes nv12;
        // Two white and two black pixels: channel means of 127, chroma 128.
        Pixels block(2, 2);
        block.set(0, 0, 255, 255, 255);
        block.set(1, 1, 255, 255, 255);
        EXPECT_EQ(form.convert(block.image(), 1, nv12), std::make_pair(2u, 2u));
        EXPECT_EQ(nv12, (Bytes{235, 16, 16, 235, 128, 128}));

        // Factor 2 on 5 × 3: a 2 × 0 frame, empty.
        Pixels small(5, 3);
        small.fill(255, 255, 255);
        nv12.assign(10, 7);
        EXPECT_EQ(form.convert(small.image(), 2, nv12), std::make_pair(2u, 0u));
        EXPECT_TRUE(nv12.empty());

        // One white and three black source pixels: the frame pixel is 63 (from 63.75).
        Pixels reduce(4, 4);
        reduce.set(0, 0, 255, 255, 255);
        EXPECT_EQ(form.convert(reduce.image(), 2, nv12), std::make_pair(2u, 2u));
        // Y of grey 63 is 70; the block's mean of 63, 0, 0, 0 is 15, still grey.
        EXPECT_EQ(nv12, (Bytes{70, 16, 16, 16, 128, 128}));

        // 1367 × 769 at factor 1 is 1366 × 768; the last column and row are not read.
        Pixels odd(1367, 769, 12);
        std::mt19937 random(7);
        for (auto& byte : odd.bytes) byte = static_cast<std::uint8_t>(random());
        Bytes first;
        EXPECT_EQ(form.convert(odd.image(), 1, first), std::make_pair(1366u, 768u));
        for (std::uint32_t y = 0; y < 769; ++y) odd.set(1366, y, 1, 2, 3);
        for (std::uint32_t x = 0; x < 1367; ++x) odd.set(x, 768, 1, 2, 3);
        Bytes second;
        form.convert(odd.image(), 1, second);
        EXPECT_EQ(first, second);
    }
}

TEST(Conversion, VectorisedMatchesTheReferenceOverRandomImages) {
    if (!conversion_is_vectorised()) GTEST_SKIP() << "no vector unit on this processor";
    std::mt19937 random(20240611);
    const std::uint32_t factors[] = {1, 2, 4, 8};
    int compared = 0;
    for (int round = 0; round < 160; ++round) {
        std::uint32_t factor = factors[round % 4];
        std::uint32_t width = 1 + random() % (factor * 70);
        std::uint32_t height = 1 + random() % (factor * 12);
        std::uint32_t pad = (random() % 3) * 4 + (random() % 2) * 3;
        Pixels pixels(width, height, pad);
        for (auto& byte : pixels.bytes) byte = static_cast<std::uint8_t>(random());
        // Some images with long runs of extreme values, where rounding errors show.
        if (round % 5 == 0) {
            for (auto& byte : pixels.bytes) byte = (random() % 2) ? 255 : 0;
        }
        Bytes expected, got;
        auto size_expected = convert_bgra_to_yuv_reference(pixels.image(), factor, expected);
        auto size_got = convert_bgra_to_yuv(pixels.image(), factor, got);
        ASSERT_EQ(size_got, size_expected) << width << "x" << height << " /" << factor;
        ASSERT_EQ(got, expected) << width << "x" << height << " /" << factor << " pad " << pad;
        auto size_plain = convert_bgra_to_yuv_unvectorised(pixels.image(), factor, got);
        ASSERT_EQ(size_plain, size_expected);
        ASSERT_EQ(got, expected) << "unvectorised " << width << "x" << height << " /" << factor;
        ++compared;
    }
    EXPECT_EQ(compared, 160);
}

TEST(Rotation, QuarterTurnsAndHalfTurns) {
    const std::uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    Bytes source = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes out;
    EXPECT_EQ(rotate_image(source, 2, 1, 8, 90, out), std::make_pair(1u, 2u));
    EXPECT_EQ(out, (Bytes{a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]}));
    EXPECT_EQ(rotate_image(source, 2, 1, 8, 270, out), std::make_pair(1u, 2u));
    EXPECT_EQ(out, (Bytes{b[0], b[1], b[2], b[3], a[0], a[1], a[2], a[3]}));
    EXPECT_EQ(rotate_image(source, 2, 1, 8, 180, out), std::make_pair(2u, 1u));
    EXPECT_EQ(out, (Bytes{b[0], b[1], b[2], b[3], a[0], a[1], a[2], a[3]}));
    EXPECT_EQ(rotate_image(source, 2, 1, 8, 45, out), std::make_pair(2u, 1u));
    EXPECT_EQ(out, source);

    // 3 × 2 with a padded stride, pixels numbered row by row:  0 1 2 / 3 4 5.
    Bytes grid(2 * 16, 0xEE);
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 4; ++k)
            grid[(i / 3) * 16 + (i % 3) * 4 + k] = static_cast<std::uint8_t>(i);
    }
    auto order = [&](std::uint32_t degrees) {
        rotate_image(grid, 3, 2, 16, degrees, out);
        std::string text;
        for (std::size_t i = 0; i < out.size(); i += 4) text += static_cast<char>('0' + out[i]);
        return text;
    };
    EXPECT_EQ(order(90),
              "304152");  // clockwise: the left column, bottom first, becomes the top row
    EXPECT_EQ(order(270), "251403");
    EXPECT_EQ(order(180), "543210");
    EXPECT_EQ(order(0), "012345");
}

PointerShape shape_of(PointerKind kind, std::uint32_t width, std::uint32_t height,
                      std::uint32_t pitch, const Bytes& bytes) {
    return {kind, width, height, pitch, bytes};
}

TEST(Pointer, ColourBlendsByAlpha) {
    Pixels pixels(4, 1);
    pixels.fill(100, 100, 100);
    pixels.set(3, 0, 100, 100, 100, 77);
    Bytes shape = {200, 50, 0, 0, 200, 50, 0, 255, 200, 50, 0, 128, 10, 20, 30, 255};
    draw_cursor(pixels.image(), shape_of(PointerKind::colour, 4, 1, 16, shape), 0, 0);
    EXPECT_EQ(Bytes(pixels.at(0, 0), pixels.at(0, 0) + 4), (Bytes{100, 100, 100, 255}));
    EXPECT_EQ(Bytes(pixels.at(1, 0), pixels.at(1, 0) + 4), (Bytes{200, 50, 0, 255}));
    // (200 × 128 + 100 × 127) / 255 = 150, (50 × 128 + 100 × 127) / 255 = 74, 100 × 127 / 255 = 49
    EXPECT_EQ(Bytes(pixels.at(2, 0), pixels.at(2, 0) + 4), (Bytes{150, 74, 49, 255}));
    // Alpha bytes of the image are never changed.
    EXPECT_EQ(Bytes(pixels.at(3, 0), pixels.at(3, 0) + 4), (Bytes{10, 20, 30, 77}));
}

TEST(Pointer, MaskedColourXorsUnderAFullMaskAndReplacesOtherwise) {
    Pixels pixels(3, 1);
    pixels.fill(0x0F, 0xF0, 0x55);
    Bytes shape = {0, 0, 0, 0xFF, 0xFF, 0x0F, 0x01, 0xFF, 9, 8, 7, 0};
    draw_cursor(pixels.image(), shape_of(PointerKind::masked_colour, 3, 1, 12, shape), 0, 0);
    EXPECT_EQ(Bytes(pixels.at(0, 0), pixels.at(0, 0) + 3), (Bytes{0x0F, 0xF0, 0x55}));
    EXPECT_EQ(Bytes(pixels.at(1, 0), pixels.at(1, 0) + 3), (Bytes{0xF0, 0xFF, 0x54}));
    EXPECT_EQ(Bytes(pixels.at(2, 0), pixels.at(2, 0) + 3), (Bytes{9, 8, 7}));
}

TEST(Pointer, MonochromeMasks) {
    // 4 × 1 masks: AND 1100, XOR 1010: screen, inverted screen, white, black.
    Pixels pixels(4, 1);
    pixels.fill(0x12, 0x34, 0x56);
    Bytes shape = {0b11000000, 0b10100000};
    draw_cursor(pixels.image(), shape_of(PointerKind::monochrome, 4, 2, 1, shape), 0, 0);
    EXPECT_EQ(Bytes(pixels.at(0, 0), pixels.at(0, 0) + 4), (Bytes{0xED, 0xCB, 0xA9, 255}));
    EXPECT_EQ(Bytes(pixels.at(1, 0), pixels.at(1, 0) + 4), (Bytes{0x12, 0x34, 0x56, 255}));
    EXPECT_EQ(Bytes(pixels.at(2, 0), pixels.at(2, 0) + 4), (Bytes{0xFF, 0xFF, 0xFF, 255}));
    EXPECT_EQ(Bytes(pixels.at(3, 0), pixels.at(3, 0) + 4), (Bytes{0x00, 0x00, 0x00, 255}));
}

TEST(Pointer, MonochromePartlyOffTheTopLeftPaintsOnlyWhatIsInside) {
    // 32 × 32 masks (32 × 64 shape), AND all 0, XOR all 1: every pixel it paints turns white.
    Bytes shape(4 * 64, 0);
    std::fill(shape.begin() + 4 * 32, shape.end(), 0xFF);
    Pixels pixels(40, 40);
    pixels.fill(1, 2, 3);
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 40; ++x) pixels.at(x, y)[3] = 9;
    draw_cursor(pixels.image(), shape_of(PointerKind::monochrome, 32, 64, 4, shape), -5, -5);
    for (std::uint32_t y = 0; y < 40; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) {
            bool painted = x < 27 && y < 27;
            std::uint8_t expected = painted ? 0xFF : 1;
            ASSERT_EQ(pixels.at(x, y)[0], expected) << x << "," << y;
            ASSERT_EQ(pixels.at(x, y)[3], 9) << x << "," << y;
        }
    }
}

TEST(Pointer, NeverReadsPastTheShapeNorWritesPastTheImage) {
    // The shape claims 8 × 8 but holds 1.5 rows; the image's last row is cut short.
    Bytes shape(8 * 4 + 16, 255);
    Pixels pixels(6, 6);
    pixels.fill(0, 0, 0);
    BgraImage image = pixels.image();
    image.bytes = image.bytes.first(image.bytes.size() - 8);
    draw_cursor(image, shape_of(PointerKind::colour, 8, 8, 32, shape), 2, 2);
    EXPECT_EQ(pixels.at(2, 2)[0], 255);  // row 0 of the shape, whole
    EXPECT_EQ(pixels.at(5, 3)[0], 255);  // row 1, column 3: within the 16 bytes left
    EXPECT_EQ(pixels.at(2, 4)[0], 0);    // row 2: beyond the shape's bytes
    EXPECT_EQ(pixels.at(5, 5)[0], 0);    // beyond the cut image
    // A monochrome shape whose XOR rows are missing paints nothing.
    Bytes half(4, 0);
    draw_cursor(pixels.image(), shape_of(PointerKind::monochrome, 8, 8, 1, half), 0, 0);
    EXPECT_EQ(pixels.at(0, 0)[0], 0);
    // Zero-sized shapes paint nothing.
    draw_cursor(pixels.image(), shape_of(PointerKind::monochrome, 8, 1, 1, half), 0, 0);
    draw_cursor(pixels.image(), shape_of(PointerKind::colour, 0, 4, 0, half), 0, 0);
    EXPECT_EQ(pixels.at(0, 0)[0], 0);
}

TEST(Pointer, TheAreaUnderThePointerIsPutBackExactly) {
    Pixels pixels(50, 30, 8);
    std::mt19937 random(3);
    for (auto& byte : pixels.bytes) byte = static_cast<std::uint8_t>(random());
    const Bytes before = pixels.bytes;
    Bytes shape(16 * 16 * 4, 0xFF);
    for (auto [x, y] :
         {std::pair{-4, -6}, std::pair{40, 20}, std::pair{10, 10}, std::pair{60, 0}}) {
        auto pointer = shape_of(PointerKind::colour, 16, 16, 64, shape);
        Bytes saved;
        auto area = save_cursor_area(pixels.image(), pointer, x, y, saved);
        draw_cursor(pixels.image(), pointer, x, y);
        restore_cursor_area(pixels.image(), area, saved);
        ASSERT_EQ(pixels.bytes, before) << x << "," << y;
    }
}

}  // namespace
}  // namespace lumenvale::host
