#include "host/src/screen/frame.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LV_FRAME_X86 1
#endif

namespace lumenvale::host {

namespace {

// BT.709 limited range, scaled by 256.
inline std::uint8_t luma(unsigned b, unsigned g, unsigned r) {
    return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

inline std::uint8_t clamp_byte(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Chroma of a 2 × 2 block from the block's channel means. >> of a negative int rounds towards
// minus infinity, as the arithmetic shift the coefficients are written for.
inline std::uint8_t chroma_u(int b, int g, int r) {
    return clamp_byte(((112 * b - 86 * g - 26 * r + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(int b, int g, int r) {
    return clamp_byte(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
}

struct FrameSize {
    std::uint32_t reduced_width, reduced_height, width, height;
};

FrameSize frame_size(const BgraImage& image, std::uint32_t factor) {
    std::uint32_t w = image.width / factor, h = image.height / factor;
    return {w, h, w & ~1u, h & ~1u};
}

// Whether the image's bytes hold every row the conversion reads.
bool holds_rows(const BgraImage& image, std::uint32_t rows, std::uint32_t row_bytes) {
    if (rows == 0) return true;
    return image.bytes.size() >= std::size_t{rows - 1} * image.stride + row_bytes;
}

// Converts the frame's rows y and y + 1 from two rows of BGRA frame pixels, one pixel at a time,
// from column `from` on.
void convert_rows_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from,
                         std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                         std::uint8_t* chroma) {
    for (std::uint32_t x = from; x < width; x += 2) {
        const std::uint8_t* p[4] = {row0 + x * 4, row0 + x * 4 + 4, row1 + x * 4, row1 + x * 4 + 4};
        luma0[x] = luma(p[0][0], p[0][1], p[0][2]);
        luma0[x + 1] = luma(p[1][0], p[1][1], p[1][2]);
        luma1[x] = luma(p[2][0], p[2][1], p[2][2]);
        luma1[x + 1] = luma(p[3][0], p[3][1], p[3][2]);
        int b = (p[0][0] + p[1][0] + p[2][0] + p[3][0]) / 4;
        int g = (p[0][1] + p[1][1] + p[2][1] + p[3][1]) / 4;
        int r = (p[0][2] + p[1][2] + p[2][2] + p[3][2]) / 4;
        chroma[x] = chroma_u(b, g, r);
        chroma[x + 1] = chroma_v(b, g, r);
    }
}

// One row of frame pixels reduced by `factor` from source rows y × factor onwards, into `out`
// (width × 4 bytes; alpha left 0).
void reduce_row_scalar(const BgraImage& image, std::uint32_t factor, std::uint32_t y,
                       std::uint32_t width, std::uint8_t* out) {
    const std::uint32_t area = factor * factor;
    for (std::uint32_t x = 0; x < width; ++x) {
        unsigned sum[3] = {0, 0, 0};
        for (std::uint32_t dy = 0; dy < factor; ++dy) {
            const std::uint8_t* row =
                image.bytes.data() + std::size_t{y * factor + dy} * image.stride + x * factor * 4;
            for (std::uint32_t dx = 0; dx < factor; ++dx) {
                sum[0] += row[dx * 4];
                sum[1] += row[dx * 4 + 1];
                sum[2] += row[dx * 4 + 2];
            }
        }
        out[x * 4] = static_cast<std::uint8_t>(sum[0] / area);
        out[x * 4 + 1] = static_cast<std::uint8_t>(sum[1] / area);
        out[x * 4 + 2] = static_cast<std::uint8_t>(sum[2] / area);
        out[x * 4 + 3] = 0;
    }
}

#ifdef LV_FRAME_X86

#define LV_SIMD __attribute__((target("sse4.1")))

// Sixteen pixels (64 bytes) into their blue, green and red bytes.
LV_SIMD inline void deinterleave16(const std::uint8_t* p, __m128i& b, __m128i& g, __m128i& r) {
    const __m128i group = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m128i s0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), group);
    __m128i s1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), group);
    __m128i s2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), group);
    __m128i s3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), group);
    __m128i t0 = _mm_unpacklo_epi32(s0, s1);  // B0-7 G0-7
    __m128i t1 = _mm_unpackhi_epi32(s0, s1);  // R0-7 A0-7
    __m128i t2 = _mm_unpacklo_epi32(s2, s3);  // B8-15 G8-15
    __m128i t3 = _mm_unpackhi_epi32(s2, s3);  // R8-15 A8-15
    b = _mm_unpacklo_epi64(t0, t2);
    g = _mm_unpackhi_epi64(t0, t2);
    r = _mm_unpacklo_epi64(t1, t3);
}

// Luma of eight pixels whose channels are 16-bit lanes. The weighted sum reaches 56,228, past
// the signed range, so it is kept unsigned: wrapping products and a logical shift are exact.
LV_SIMD inline __m128i luma8(__m128i b, __m128i g, __m128i r) {
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(47)),
                                _mm_mullo_epi16(g, _mm_set1_epi16(157)));
    sum = _mm_add_epi16(sum, _mm_slli_epi16(b, 4));
    sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
    return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// Chroma of eight blocks from their channel means (16-bit lanes, 0..255); the weighted sums lie
// within ±28,688, so signed 16-bit lanes and an arithmetic shift are exact.
LV_SIMD inline __m128i chroma8(__m128i b, __m128i g, __m128i r) {
    __m128i u = _mm_sub_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(112)),
                              _mm_mullo_epi16(g, _mm_set1_epi16(86)));
    u = _mm_sub_epi16(u, _mm_mullo_epi16(r, _mm_set1_epi16(26)));
    u = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(u, _mm_set1_epi16(128)), 8),
                      _mm_set1_epi16(128));
    __m128i v = _mm_sub_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(112)),
                              _mm_mullo_epi16(g, _mm_set1_epi16(102)));
    v = _mm_sub_epi16(v, _mm_mullo_epi16(b, _mm_set1_epi16(10)));
    v = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(128)), 8),
                      _mm_set1_epi16(128));
    // U in the low byte, V in the high byte of each lane: the NV12 byte order.
    return _mm_or_si128(u, _mm_slli_epi16(v, 8));
}

LV_SIMD std::uint32_t convert_rows_simd(const std::uint8_t* row0, const std::uint8_t* row1,
                                        std::uint32_t width, std::uint8_t* luma0,
                                        std::uint8_t* luma1, std::uint8_t* chroma) {
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i b0, g0, r0, b1, g1, r1;
        deinterleave16(row0 + x * 4, b0, g0, r0);
        deinterleave16(row1 + x * 4, b1, g1, r1);
        __m128i b0l = _mm_cvtepu8_epi16(b0), b0h = _mm_unpackhi_epi8(b0, zero);
        __m128i g0l = _mm_cvtepu8_epi16(g0), g0h = _mm_unpackhi_epi8(g0, zero);
        __m128i r0l = _mm_cvtepu8_epi16(r0), r0h = _mm_unpackhi_epi8(r0, zero);
        __m128i b1l = _mm_cvtepu8_epi16(b1), b1h = _mm_unpackhi_epi8(b1, zero);
        __m128i g1l = _mm_cvtepu8_epi16(g1), g1h = _mm_unpackhi_epi8(g1, zero);
        __m128i r1l = _mm_cvtepu8_epi16(r1), r1h = _mm_unpackhi_epi8(r1, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0 + x),
                         _mm_packus_epi16(luma8(b0l, g0l, r0l), luma8(b0h, g0h, r0h)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1 + x),
                         _mm_packus_epi16(luma8(b1l, g1l, r1l), luma8(b1h, g1h, r1h)));
        // Block sums: the two rows, then neighbouring columns.
        __m128i bs = _mm_hadd_epi16(_mm_add_epi16(b0l, b1l), _mm_add_epi16(b0h, b1h));
        __m128i gs = _mm_hadd_epi16(_mm_add_epi16(g0l, g1l), _mm_add_epi16(g0h, g1h));
        __m128i rs = _mm_hadd_epi16(_mm_add_epi16(r0l, r1l), _mm_add_epi16(r0h, r1h));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(chroma + x),
            chroma8(_mm_srli_epi16(bs, 2), _mm_srli_epi16(gs, 2), _mm_srli_epi16(rs, 2)));
    }
    return x;
}

// Frame row y of a factor-2 reduction: each output pixel the floored mean of a 2 × 2 block.
LV_SIMD std::uint32_t reduce_row_by_2_simd(const std::uint8_t* row0, const std::uint8_t* row1,
                                           std::uint32_t width, std::uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i colour = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    std::uint32_t x = 0;
    // Four output pixels from eight source pixels of each row.
    for (; x + 4 <= width; x += 4) {
        __m128i halves[2];
        for (int k = 0; k < 2; ++k) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + x * 8 + k * 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + x * 8 + k * 16));
            __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(c, zero));
            __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(c, zero));
            __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
            halves[k] = _mm_and_si128(_mm_srli_epi16(sum, 2), colour);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4),
                         _mm_packus_epi16(halves[0], halves[1]));
    }
    return x;
}

#define LV_AVX2 __attribute__((target("avx2")))

// Thirty-two pixels (128 bytes) into their blue, green and red bytes, in pixel order.
LV_AVX2 inline void deinterleave32(const std::uint8_t* p, __m256i& b, __m256i& g, __m256i& r) {
    const __m256i group = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                           4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    // Each load holds 8 pixels; after this, its 64-bit units are B0-7, G0-7, R0-7, A0-7.
    const __m256i gather = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i s[4];
    for (int i = 0; i < 4; ++i) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * 32));
        s[i] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, group), gather);
    }
    __m256i br01 = _mm256_unpacklo_epi64(s[0], s[1]);  // B0-15 | R0-15
    __m256i ga01 = _mm256_unpackhi_epi64(s[0], s[1]);  // G0-15 | A0-15
    __m256i br23 = _mm256_unpacklo_epi64(s[2], s[3]);  // B16-31 | R16-31
    __m256i ga23 = _mm256_unpackhi_epi64(s[2], s[3]);  // G16-31 | A16-31
    b = _mm256_permute2x128_si256(br01, br23, 0x20);
    r = _mm256_permute2x128_si256(br01, br23, 0x31);
    g = _mm256_permute2x128_si256(ga01, ga23, 0x20);
}

LV_AVX2 inline __m256i luma16(__m256i b, __m256i g, __m256i r) {
    __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(47)),
                                   _mm256_mullo_epi16(g, _mm256_set1_epi16(157)));
    sum = _mm256_add_epi16(sum, _mm256_slli_epi16(b, 4));
    sum = _mm256_add_epi16(sum, _mm256_set1_epi16(128));
    return _mm256_add_epi16(_mm256_srli_epi16(sum, 8), _mm256_set1_epi16(16));
}

LV_AVX2 inline __m256i chroma16(__m256i b, __m256i g, __m256i r) {
    __m256i u = _mm256_sub_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(112)),
                                 _mm256_mullo_epi16(g, _mm256_set1_epi16(86)));
    u = _mm256_sub_epi16(u, _mm256_mullo_epi16(r, _mm256_set1_epi16(26)));
    u = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(u, _mm256_set1_epi16(128)), 8),
                         _mm256_set1_epi16(128));
    __m256i v = _mm256_sub_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(112)),
                                 _mm256_mullo_epi16(g, _mm256_set1_epi16(102)));
    v = _mm256_sub_epi16(v, _mm256_mullo_epi16(b, _mm256_set1_epi16(10)));
    v = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(128)), 8),
                         _mm256_set1_epi16(128));
    return _mm256_or_si256(u, _mm256_slli_epi16(v, 8));
}

LV_AVX2 inline __m256i widen_low(__m256i v) {
    return _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
}
LV_AVX2 inline __m256i widen_high(__m256i v) {
    return _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
}

// The same as `convert_rows_simd`, 32 pixels at a time. packus and hadd work within each
// 128-bit half, so their results have their 64-bit units put back in order (0xD8: 0, 2, 1, 3).
LV_AVX2 std::uint32_t convert_rows_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                        std::uint32_t width, std::uint8_t* luma0,
                                        std::uint8_t* luma1, std::uint8_t* chroma) {
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i b0, g0, r0, b1, g1, r1;
        deinterleave32(row0 + x * 4, b0, g0, r0);
        deinterleave32(row1 + x * 4, b1, g1, r1);
        __m256i b0l = widen_low(b0), b0h = widen_high(b0);
        __m256i g0l = widen_low(g0), g0h = widen_high(g0);
        __m256i r0l = widen_low(r0), r0h = widen_high(r0);
        __m256i b1l = widen_low(b1), b1h = widen_high(b1);
        __m256i g1l = widen_low(g1), g1h = widen_high(g1);
        __m256i r1l = widen_low(r1), r1h = widen_high(r1);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(luma0 + x),
            _mm256_permute4x64_epi64(
                _mm256_packus_epi16(luma16(b0l, g0l, r0l), luma16(b0h, g0h, r0h)), 0xD8));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(luma1 + x),
            _mm256_permute4x64_epi64(
                _mm256_packus_epi16(luma16(b1l, g1l, r1l), luma16(b1h, g1h, r1h)), 0xD8));
        __m256i bs = _mm256_permute4x64_epi64(
            _mm256_hadd_epi16(_mm256_add_epi16(b0l, b1l), _mm256_add_epi16(b0h, b1h)), 0xD8);
        __m256i gs = _mm256_permute4x64_epi64(
            _mm256_hadd_epi16(_mm256_add_epi16(g0l, g1l), _mm256_add_epi16(g0h, g1h)), 0xD8);
        __m256i rs = _mm256_permute4x64_epi64(
            _mm256_hadd_epi16(_mm256_add_epi16(r0l, r1l), _mm256_add_epi16(r0h, r1h)), 0xD8);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(chroma + x),
            chroma16(_mm256_srli_epi16(bs, 2), _mm256_srli_epi16(gs, 2), _mm256_srli_epi16(rs, 2)));
    }
    return x;
}

// The same as `reduce_row_by_2_simd`, eight output pixels at a time.
LV_AVX2 std::uint32_t reduce_row_by_2_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                           std::uint32_t width, std::uint8_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i colour =
        _mm256_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0);
    std::uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256i halves[2];
        for (int k = 0; k < 2; ++k) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + x * 8 + k * 32));
            __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + x * 8 + k * 32));
            __m256i lo =
                _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(c, zero));
            __m256i hi =
                _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(c, zero));
            __m256i sum =
                _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
            halves[k] = _mm256_and_si256(_mm256_srli_epi16(sum, 2), colour);
        }
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out + x * 4),
            _mm256_permute4x64_epi64(_mm256_packus_epi16(halves[0], halves[1]), 0xD8));
    }
    return x;
}

bool simd_available() {
    static const bool available = __builtin_cpu_supports("sse4.1");
    return available;
}

bool avx2_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

#else

bool simd_available() {
    return false;
}

#endif

// A reduced row pair for factors above 1, kept per thread and grown as needed.
Bytes& reduction_rows() {
    thread_local Bytes rows;
    return rows;
}

std::pair<std::uint32_t, std::uint32_t> convert(const BgraImage& image, std::uint32_t factor,
                                                Bytes& destination, bool vectorised) {
    // Row pairs of frame pixels (reduced first for factors above 1) go through the vectorised
    // kernel, and what it leaves at the end of a row goes pixel by pixel.
    const FrameSize size = frame_size(image, factor);
    const std::uint32_t w = size.width, h = size.height;
    destination.resize(std::size_t{w} * h * 3 / 2);
    if (size.reduced_width < 2 || size.reduced_height < 2) return {w, h};
    if (!holds_rows(image, h * factor, w * factor * 4)) {
        std::fill(destination.begin(), destination.end(), 0);
        return {w, h};
    }
    std::uint8_t* luma_plane = destination.data();
    std::uint8_t* chroma_plane = luma_plane + std::size_t{w} * h;
    Bytes& reduced = reduction_rows();
    if (factor != 1) reduced.resize(std::size_t{w} * 8 + 64);
    for (std::uint32_t y = 0; y < h; y += 2) {
        const std::uint8_t* row0;
        const std::uint8_t* row1;
        if (factor == 1) {
            row0 = image.bytes.data() + std::size_t{y} * image.stride;
            row1 = row0 + image.stride;
        } else {
            std::uint8_t* out0 = reduced.data();
            std::uint8_t* out1 = reduced.data() + std::size_t{w} * 4;
            for (int k = 0; k < 2; ++k) {
                std::uint8_t* out = k == 0 ? out0 : out1;
                std::uint32_t done = 0;
#ifdef LV_FRAME_X86
                if (vectorised && factor == 2) {
                    const std::uint8_t* source =
                        image.bytes.data() + std::size_t{(y + k) * 2} * image.stride;
                    if (avx2_available())
                        done = reduce_row_by_2_avx2(source, source + image.stride, w, out);
                    done +=
                        reduce_row_by_2_simd(source + done * 8, source + image.stride + done * 8,
                                             w - done, out + done * 4);
                }
#endif
                if (done < w) {
                    // The rest of the row (or all of it) one pixel at a time.
                    BgraImage shifted = image;
                    shifted.bytes = image.bytes.subspan(std::size_t{done} * factor * 4);
                    reduce_row_scalar(shifted, factor, y + k, w - done, out + done * 4);
                }
            }
            row0 = out0;
            row1 = out1;
        }
        std::uint8_t* luma0 = luma_plane + std::size_t{y} * w;
        std::uint8_t* chroma = chroma_plane + std::size_t{y / 2} * w;
        std::uint32_t done = 0;
#ifdef LV_FRAME_X86
        if (vectorised) {
            if (avx2_available()) done = convert_rows_avx2(row0, row1, w, luma0, luma0 + w, chroma);
            done += convert_rows_simd(row0 + done * 4, row1 + done * 4, w - done, luma0 + done,
                                      luma0 + w + done, chroma + done);
        }
#endif
        convert_rows_scalar(row0, row1, done, w, luma0, luma0 + w, chroma);
    }
    return {w, h};
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> rotate_image(ByteView source, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t stride,
                                                     std::uint32_t degrees, Bytes& destination) {
    destination.resize(std::size_t{width} * height * 4);
    const bool quarter = degrees == 90 || degrees == 270;
    const std::uint32_t width_r = quarter ? height : width;
    const std::uint32_t height_r = quarter ? width : height;
    if (width == 0 || height == 0) return {width_r, height_r};
    if (source.size() < std::size_t{height - 1} * stride + std::size_t{width} * 4) {
        std::fill(destination.begin(), destination.end(), 0);
        return {width_r, height_r};
    }
    std::uint8_t* out = destination.data();
    for (std::uint32_t r = 0; r < height_r; ++r) {
        for (std::uint32_t c = 0; c < width_r; ++c) {
            std::uint32_t sx, sy;
            switch (degrees) {
                case 90:
                    sx = r;
                    sy = height - 1 - c;
                    break;
                case 180:
                    sx = width - 1 - c;
                    sy = height - 1 - r;
                    break;
                case 270:
                    sx = width - 1 - r;
                    sy = c;
                    break;
                default:
                    sx = c;
                    sy = r;
            }
            std::memcpy(out + (std::size_t{r} * width_r + c) * 4,
                        source.data() + std::size_t{sy} * stride + std::size_t{sx} * 4, 4);
        }
    }
    return {width_r, height_r};
}

void draw_cursor(BgraImage image, const PointerShape& shape, std::int32_t x, std::int32_t y) {
    const bool monochrome = shape.kind == PointerKind::monochrome;
    const std::uint32_t rows = monochrome ? shape.height / 2 : shape.height;
    if (rows == 0 || shape.width == 0) return;
    const auto& bytes = shape.bytes;
    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::int64_t ty = std::int64_t{y} + i;
        if (ty < 0 || ty >= image.height) continue;
        for (std::uint32_t j = 0; j < shape.width; ++j) {
            const std::int64_t tx = std::int64_t{x} + j;
            if (tx < 0 || tx >= image.width) continue;
            const std::size_t target =
                static_cast<std::size_t>(ty) * image.stride + static_cast<std::size_t>(tx) * 4;
            if (target + 4 > image.bytes.size()) continue;
            std::uint8_t* pixel = image.bytes.data() + target;
            if (!monochrome) {
                const std::size_t at = std::size_t{i} * shape.pitch + std::size_t{j} * 4;
                if (at + 4 > bytes.size()) continue;
                const std::uint8_t* s = bytes.data() + at;
                if (shape.kind == PointerKind::colour) {
                    const unsigned a = s[3];
                    for (int k = 0; k < 3; ++k)
                        pixel[k] =
                            static_cast<std::uint8_t>((s[k] * a + pixel[k] * (255 - a)) / 255);
                } else if (s[3] == 0xFF) {
                    for (int k = 0; k < 3; ++k) pixel[k] ^= s[k];
                } else {
                    for (int k = 0; k < 3; ++k) pixel[k] = s[k];
                }
                continue;
            }
            const std::size_t and_at = std::size_t{i} * shape.pitch + j / 8;
            const std::size_t xor_at = std::size_t{shape.height / 2 + i} * shape.pitch + j / 8;
            if (and_at >= bytes.size() || xor_at >= bytes.size()) continue;
            const unsigned bit = 7 - (j % 8);
            const bool and_bit = (bytes[and_at] >> bit) & 1;
            const bool xor_bit = (bytes[xor_at] >> bit) & 1;
            for (int k = 0; k < 3; ++k) {
                if (and_bit) {
                    if (xor_bit) pixel[k] ^= 0xFF;
                } else {
                    pixel[k] = xor_bit ? 0xFF : 0x00;
                }
            }
        }
    }
}

CursorArea save_cursor_area(const BgraImage& image, const PointerShape& shape, std::int32_t x,
                            std::int32_t y, Bytes& saved) {
    const std::uint32_t rows =
        shape.kind == PointerKind::monochrome ? shape.height / 2 : shape.height;
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + shape.width, image.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + rows, image.height);
    CursorArea area;
    saved.clear();
    if (shape.width == 0 || rows == 0 || right <= left || bottom <= top) return area;
    area = {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
    for (std::uint32_t row = area.top; row < area.top + area.height; ++row) {
        const std::size_t at = std::size_t{row} * image.stride + std::size_t{area.left} * 4;
        const std::size_t length = std::size_t{area.width} * 4;
        if (at + length > image.bytes.size()) {
            area.height = row - area.top;
            break;
        }
        saved.insert(saved.end(), image.bytes.begin() + at, image.bytes.begin() + at + length);
    }
    return area;
}

void restore_cursor_area(BgraImage image, const CursorArea& area, ByteView saved) {
    const std::size_t length = std::size_t{area.width} * 4;
    for (std::uint32_t i = 0; i < area.height; ++i) {
        if ((i + 1) * length > saved.size()) return;
        const std::size_t at =
            std::size_t{area.top + i} * image.stride + std::size_t{area.left} * 4;
        std::memcpy(image.bytes.data() + at, saved.data() + i * length, length);
    }
}

std::pair<std::uint32_t, std::uint32_t> convert_bgra_to_yuv(const BgraImage& image,
                                                            std::uint32_t factor,
                                                            Bytes& destination) {
    return convert(image, factor, destination, simd_available());
}

std::pair<std::uint32_t, std::uint32_t> convert_bgra_to_yuv_unvectorised(const BgraImage& image,
                                                                         std::uint32_t factor,
                                                                         Bytes& destination) {
    return convert(image, factor, destination, false);
}

std::pair<std::uint32_t, std::uint32_t> convert_bgra_to_yuv_reference(const BgraImage& image,
                                                                      std::uint32_t factor,
                                                                      Bytes& destination) {
    const std::uint32_t reduced_w = image.width / factor, reduced_h = image.height / factor;
    const std::uint32_t w = reduced_w & ~1u, h = reduced_h & ~1u;
    destination.assign(std::size_t{w} * h * 3 / 2, 0);
    if (reduced_w < 2 || reduced_h < 2) return {w, h};
    if (!holds_rows(image, h * factor, w * factor * 4)) return {w, h};
    struct Colour {
        unsigned b, g, r;
    };
    // The colour of frame pixel (X, Y): the floored mean of its factor × factor source pixels.
    auto colour = [&](std::uint32_t X, std::uint32_t Y) {
        unsigned b = 0, g = 0, r = 0;
        for (std::uint32_t sy = Y * factor; sy < Y * factor + factor; ++sy) {
            for (std::uint32_t sx = X * factor; sx < X * factor + factor; ++sx) {
                const std::uint8_t* p =
                    image.bytes.data() + std::size_t{sy} * image.stride + sx * 4;
                b += p[0];
                g += p[1];
                r += p[2];
            }
        }
        const unsigned area = factor * factor;
        return Colour{b / area, g / area, r / area};
    };
    for (std::uint32_t Y = 0; Y < h; Y += 2) {
        for (std::uint32_t X = 0; X < w; X += 2) {
            int b = 0, g = 0, r = 0;
            for (std::uint32_t dy = 0; dy < 2; ++dy) {
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    Colour c = colour(X + dx, Y + dy);
                    destination[std::size_t{Y + dy} * w + X + dx] = luma(c.b, c.g, c.r);
                    b += static_cast<int>(c.b);
                    g += static_cast<int>(c.g);
                    r += static_cast<int>(c.r);
                }
            }
            b /= 4;
            g /= 4;
            r /= 4;
            const std::size_t at = std::size_t{w} * h + std::size_t{Y / 2} * w + X;
            destination[at] = chroma_u(b, g, r);
            destination[at + 1] = chroma_v(b, g, r);
        }
    }
    return {w, h};
}

bool conversion_is_vectorised() {
    return simd_available();
}

}  // namespace lumenvale::host
