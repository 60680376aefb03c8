// Annex B splitting, parameter-set keeping and the video frame bytes, against byte strings
// written out by hand.
#include "host/src/screen/annexb.h"

#include <gtest/gtest.h>

namespace lumenvale::host {
namespace {

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

std::vector<Bytes> units_of(const Bytes& stream) {
    std::vector<Bytes> out;
    for (auto unit : split_annexb(stream)) out.emplace_back(unit.begin(), unit.end());
    return out;
}

TEST(AnnexB, Splitting) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"four-byte start code ends the unit before it, trailing zeros go",
         bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC}),
         {bytes({0x67, 0xAA}), bytes({0x68, 0xBB}), bytes({0x65, 0xCC})}},
        {"trailing zeros of the last unit are removed",
         bytes({0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 0x9A, 0, 0}),
         {bytes({0x09, 0x10}), bytes({0x41, 0x9A})}},
        {"no start code", bytes({0x12, 0x34}), {}},
        {"empty unit between codes is dropped", bytes({0, 0, 1, 0, 0, 1, 0x65}), {bytes({0x65})}},
        {"bytes before the first code are ignored",
         bytes({0x55, 0x66, 0, 0, 1, 0x41, 0x01}),
         {bytes({0x41, 0x01})}},
        {"a start code at the very end gives nothing after it",
         bytes({0, 0, 1, 0x41, 0, 0, 1}),
         {bytes({0x41})}},
        {"too short", bytes({0, 0}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(units_of(c.stream), c.units) << c.name;
}

TEST(AnnexB, AnH264KeyframeTakesItsParameterSetsFromTheSameAccessUnit) {
    ParameterSetSlots slots(true);
    auto frame = to_length_prefixed(
        slots, bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC}), 5, 64,
        48);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->keyframe);
    EXPECT_TRUE(frame->is_h264);
    EXPECT_EQ(frame->data, bytes({0, 0, 0, 2, 0x65, 0xCC}));
    EXPECT_EQ(frame->parameter_sets,
              (std::vector<Bytes>{bytes({0x67, 0xAA}), bytes({0x68, 0xBB})}));
    EXPECT_EQ(encode_video_frame(*frame),
              bytes({0x03, 0, 0,    0,    0, 0, 0,    0,    5, 0, 64, 0, 48,   2,
                     0,    2, 0x67, 0xAA, 0, 2, 0x68, 0xBB, 0, 0, 0,  2, 0x65, 0xCC}));
}

TEST(AnnexB, DelimitersAreDroppedAndOtherPicturesAreNotKeyframes) {
    ParameterSetSlots slots(true);
    auto frame =
        to_length_prefixed(slots, bytes({0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 0x9A, 0, 0}), 0, 2, 2);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->keyframe);
    EXPECT_TRUE(frame->parameter_sets.empty());
    EXPECT_EQ(frame->data, bytes({0, 0, 0, 2, 0x41, 0x9A}));
}

TEST(AnnexB, NoFrameWithoutAPictureOrWithoutEveryParameterSet) {
    ParameterSetSlots slots(true);
    EXPECT_FALSE(to_length_prefixed(slots, bytes({0x12, 0x34}), 0, 2, 2));
    // Parameter sets alone are kept, but make no frame.
    EXPECT_FALSE(to_length_prefixed(slots, bytes({0, 0, 1, 0x67, 0x01}), 0, 2, 2));
    EXPECT_TRUE(slots.slots[0].has_value());
    // An IDR picture without a picture parameter set yet is held back.
    EXPECT_FALSE(to_length_prefixed(slots, bytes({0, 0, 1, 0x65, 0x88}), 0, 2, 2));
    // Sets that arrive later (from the sequence header) complete it; newer units replace older.
    collect_parameter_sets(
        slots, bytes({0, 0, 0, 1, 0x68, 0x02, 0, 0, 1, 0x67, 0x03, 0, 0, 1, 0x65, 0x99}));
    auto frame = to_length_prefixed(slots, bytes({0, 0, 1, 0x65, 0x88}), 0, 2, 2);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->parameter_sets,
              (std::vector<Bytes>{bytes({0x67, 0x03}), bytes({0x68, 0x02})}));
}

TEST(AnnexB, HevcUnitKinds) {
    struct Case {
        int first_byte;
        bool frame;
        bool keyframe;
    };
    const Case cases[] = {
        {0x26, true, true},    // type 19, IDR
        {0x20, true, true},    // type 16, the first random-access type
        {0x2A, true, true},    // type 21, the last random-access type
        {0x2C, true, false},   // type 22, reserved picture type
        {0x02, true, false},   // type 1, a trailing picture
        {0x4E, false, false},  // type 39, SEI: written, but no picture
    };
    for (const auto& c : cases) {
        ParameterSetSlots slots(false);
        collect_parameter_sets(
            slots, bytes({0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01}));
        auto frame = to_length_prefixed(
            slots, bytes({0, 0, 1, 0x4E, 0x01, 0, 0, 1, c.first_byte, 0x01, 0xAF}), 1, 2, 2);
        ASSERT_EQ(frame.has_value(), c.frame) << c.first_byte;
        if (!frame) continue;
        EXPECT_EQ(frame->keyframe, c.keyframe) << c.first_byte;
        EXPECT_FALSE(frame->is_h264);
        EXPECT_EQ(frame->data,
                  bytes({0, 0, 0, 2, 0x4E, 0x01, 0, 0, 0, 3, c.first_byte, 0x01, 0xAF}));
        EXPECT_EQ(frame->parameter_sets.size(), c.keyframe ? 3u : 0u);
    }
    // An access-unit delimiter (type 35) is dropped.
    ParameterSetSlots slots(false);
    auto frame =
        to_length_prefixed(slots, bytes({0, 0, 1, 0x46, 0x01, 0, 0, 1, 0x02, 0x01}), 1, 2, 2);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, bytes({0, 0, 0, 2, 0x02, 0x01}));
}

TEST(AnnexB, SerialisedNonKeyframeHeader) {
    EncodedFrame frame;
    frame.timestamp = 1'000'000;
    frame.width = 1920;
    frame.height = 1080;
    frame.is_h264 = true;
    frame.data = bytes({0, 0, 0, 1, 0x41});
    EXPECT_EQ(encode_video_frame(frame), bytes({0x02, 0, 0, 0, 0, 0, 0x0F, 0x42, 0x40, 0x07, 0x80,
                                                0x04, 0x38, 0, 0, 0, 1, 0x41}));
}

TEST(AnnexB, SerialisedHevcKeyframeWithItsParameterSets) {
    EncodedFrame frame;
    frame.keyframe = true;
    frame.parameter_sets = {Bytes(24, 0xA1), Bytes(42, 0xB2), Bytes(7, 0xC3)};
    frame.data = bytes({0, 0, 0, 1, 0x26});
    Bytes out = encode_video_frame(frame);
    ASSERT_EQ(out.size(), 13u + 1 + 2 + 24 + 2 + 42 + 2 + 7 + 5);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[13], 0x03);
    EXPECT_EQ(Bytes(out.begin() + 14, out.begin() + 16), bytes({0x00, 0x18}));
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 40), Bytes(24, 0xA1));
    EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + 42), bytes({0x00, 0x2A}));
    EXPECT_EQ(Bytes(out.begin() + 42, out.begin() + 84), Bytes(42, 0xB2));
    EXPECT_EQ(Bytes(out.begin() + 84, out.begin() + 86), bytes({0x00, 0x07}));
    EXPECT_EQ(Bytes(out.begin() + 86, out.begin() + 93), Bytes(7, 0xC3));
    EXPECT_EQ(Bytes(out.begin() + 93, out.end()), bytes({0, 0, 0, 1, 0x26}));
}

}  // namespace
}  // namespace lumenvale::host
