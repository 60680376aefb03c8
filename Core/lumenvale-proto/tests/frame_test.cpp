#include "lumenvale-proto/src/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace lumenvale::proto {
namespace {

using base::Bytes;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Cuts every frame the reader holds now, as copies or (in place) as views copied at once.
std::vector<Frame> drain(FrameReader& reader, bool in_place = false) {
    std::vector<Frame> frames;
    for (;;) {
        if (in_place) {
            auto next = take_frame_in_place(reader);
            EXPECT_TRUE(next.has_value());
            if (!next || !*next) return frames;
            frames.push_back(
                Frame{(*next)->kind, Bytes((*next)->payload.begin(), (*next)->payload.end())});
            continue;
        }
        auto next = take_frame(reader);
        EXPECT_TRUE(next.has_value());
        if (!next || !*next) return frames;
        frames.push_back(std::move(**next));
    }
}

TEST(BuildFrame, GoldenBytes) {
    const Bytes payload(16, 0xAB);
    const Bytes frame = build_frame(1, payload);
    ASSERT_EQ(frame.size(), 21u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x00, 0x00, 0x00, 0x11, 0x01}));
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.end()), payload);

    EXPECT_EQ(build_frame(0, {}), (Bytes{0, 0, 0, 1, 0}));
    // The length counts the kind byte: 300 payload bytes give L = 301 = 0x12D.
    const Bytes big = build_frame(7, Bytes(300, 1));
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 5), (Bytes{0, 0, 1, 0x2D, 7}));
}

// One row: bytes appended at once, the limit, and what take_frame answers.
struct TakeCase {
    const char* name;
    Bytes held;
    std::uint64_t limit;
    enum { need_more, malformed, frame } answer;
    std::uint8_t kind = 0;
    std::size_t payload_size = 0;
    std::uint64_t held_after = 0;
};

TEST(TakeFrame, EdgeTable) {
    auto header = [](std::uint32_t length, std::uint8_t kind) {
        return Bytes{
            static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), kind};
    };
    const std::vector<TakeCase> cases = {
        {"nothing held", {}, 16384, TakeCase::need_more, 0, 0, 0},
        {"four zero bytes are not yet malformed",
         {0, 0, 0, 0},
         16384,
         TakeCase::need_more,
         0,
         0,
         4},
        {"length zero", {0, 0, 0, 0, 0}, 16384, TakeCase::malformed, 0, 0, 5},
        {"length one, empty payload", {0, 0, 0, 1, 0}, 16384, TakeCase::frame, 0, 0, 0},
        {"kind 7 is cut like any other", {0, 0, 0, 2, 7, 0x55}, 16384, TakeCase::frame, 7, 1, 0},
        {"length at the limit", concat({header(16384, 0), Bytes(16383, 1)}), 16384, TakeCase::frame,
         0, 16383, 0},
        {"length at the limit, payload incomplete", concat({header(16384, 0), Bytes(16382, 1)}),
         16384, TakeCase::need_more, 0, 0, 16387},
        {"limit + 1 refused from the header alone", header(16385, 0), 16384, TakeCase::malformed, 0,
         0, 5},
        {"largest length refused from the header alone", header(0xFFFFFFFF, 1), 8388608,
         TakeCase::malformed, 0, 0, 5},
        {"bytes behind the frame stay", concat({header(3, 1), Bytes{9, 8}, Bytes{0, 0}}), 16384,
         TakeCase::frame, 1, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(c.limit);
        reader.append(c.held);
        const auto answer = take_frame(reader);
        switch (c.answer) {
            case TakeCase::need_more:
                ASSERT_TRUE(answer.has_value());
                EXPECT_FALSE(answer->has_value());
                break;
            case TakeCase::malformed:
                ASSERT_FALSE(answer.has_value());
                EXPECT_EQ(answer.error().text(), "the other side sent a malformed record");
                // The answer does not consume anything, so it comes again.
                EXPECT_FALSE(take_frame(reader).has_value());
                break;
            case TakeCase::frame:
                ASSERT_TRUE(answer.has_value());
                ASSERT_TRUE(answer->has_value());
                EXPECT_EQ((*answer)->kind, c.kind);
                EXPECT_EQ((*answer)->payload.size(), c.payload_size);
                break;
        }
        EXPECT_EQ(reader.held(), c.held_after);
    }
}

TEST(TakeFrame, FourZeroBytesThenAFifthIsMalformed) {
    FrameReader reader(16384);
    reader.append(Bytes{0, 0, 0, 0});
    ASSERT_TRUE(take_frame(reader).has_value());
    reader.append(Bytes{0});
    EXPECT_FALSE(take_frame(reader).has_value());
}

TEST(TakeFrame, TwoWholeFramesAndAPartialThird) {
    FrameReader reader(16384);
    reader.append(
        concat({build_frame(0, Bytes{1, 2, 3}), build_frame(1, Bytes{4}), Bytes{0, 0, 0}}));
    auto first = take_frame(reader);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (Frame{0, {1, 2, 3}}));
    EXPECT_EQ(reader.held(), 6u + 3u);
    auto second = take_frame(reader);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, (Frame{1, {4}}));
    auto third = take_frame(reader);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->has_value());
    EXPECT_EQ(reader.held(), 3u);
}

// In place, a frame's payload is a view into the reader's own buffer, which the owner may change
// (open) where it lies; the refusal rules are those of the copying form.
TEST(TakeFrameInPlace, PayloadIsAViewTheOwnerMayChange) {
    FrameReader reader(16384);
    reader.append(concat(
        {build_frame(1, Bytes{4, 5, 6}), build_frame(0, Bytes{}), Bytes{0, 0, 0x40, 0x02, 1}}));
    auto first = take_frame_in_place(reader);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->kind, 1);
    ASSERT_EQ((*first)->payload.size(), 3u);
    (*first)->payload[0] = 40;  // opened in place, say
    EXPECT_EQ(Bytes((*first)->payload.begin(), (*first)->payload.end()), (Bytes{40, 5, 6}));
    auto second = take_frame_in_place(reader);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->kind, 0);
    EXPECT_TRUE((*second)->payload.empty());
    // L = 16386 is above the limit: refused at once, nothing consumed.
    EXPECT_FALSE(take_frame_in_place(reader).has_value());
    EXPECT_EQ(reader.held(), 5u);
}

TEST(TakeFrame, FramesSplitAcrossManySmallReadsAndManyInOneRead) {
    std::vector<Frame> sent;
    Bytes stream;
    for (std::size_t i = 0; i < 40; ++i) {
        Frame f{static_cast<std::uint8_t>(i % 3),
                Bytes(i * 37 % 500, static_cast<std::uint8_t>(i))};
        const Bytes framed = build_frame(f.kind, f.payload);
        stream.insert(stream.end(), framed.begin(), framed.end());
        sent.push_back(std::move(f));
    }
    // Bytes come in by `append`, or are read into the reader's `room` (asked for more than the
    // read fills, as a socket read does, so the held bytes move and the buffer grows in
    // between); frames are cut by copy or in place.
    enum class Feed { append, room };
    for (const Feed feed : {Feed::append, Feed::room}) {
        for (const bool in_place : {false, true}) {
            for (std::size_t chunk :
                 {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                  std::size_t{1000}, stream.size()}) {
                SCOPED_TRACE(chunk);
                SCOPED_TRACE(in_place ? "in place" : "copied");
                SCOPED_TRACE(feed == Feed::room ? "read into the room" : "appended");
                FrameReader reader(16384);
                std::vector<Frame> received;
                for (std::size_t at = 0; at < stream.size(); at += chunk) {
                    const std::size_t n = std::min(chunk, stream.size() - at);
                    const base::ByteView read = base::ByteView(stream).subspan(at, n);
                    if (feed == Feed::append) {
                        reader.append(read);
                    } else {
                        const base::MutableByteView room = reader.room(2 * chunk + at % 5);
                        ASSERT_GE(room.size(), 2 * chunk + at % 5);
                        std::copy(read.begin(), read.end(), room.begin());
                        reader.commit(n);
                    }
                    EXPECT_EQ(reader.held(), [&] {
                        std::size_t cut = 0;
                        for (const auto& f : received) cut += f.payload.size() + 5;
                        return at + n - cut;
                    }());
                    for (auto& f : drain(reader, in_place)) received.push_back(std::move(f));
                }
                EXPECT_EQ(received, sent);
                EXPECT_EQ(reader.held(), 0u);
            }
        }
    }
}

TEST(TakeFrame, RaisedLimitAppliesToBytesAlreadyHeld) {
    // The first sealed frames may arrive in the same read as the last handshake frame.
    FrameReader reader(handshake_record_limit_bytes);
    const Bytes big(20000, 3);
    reader.append(concat({build_frame(0, Bytes{1}), build_frame(1, big)}));
    auto first = take_frame(reader);
    ASSERT_TRUE(first && *first);
    EXPECT_FALSE(take_frame(reader).has_value());  // above the handshake limit
    reader.set_limit(session_record_limit_bytes);
    auto second = take_frame(reader);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->payload, big);
}

}  // namespace
}  // namespace lumenvale::proto
