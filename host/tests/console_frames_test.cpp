// Console pipe frames: the bytes of each frame, the length limits, and reading frames out of a
// stream that arrives in arbitrary pieces.
#include <gtest/gtest.h>

#include <random>

#include "host/src/console/console_frames.h"

namespace lumenvale::host {
namespace {

base::Bytes concat(std::initializer_list<base::Bytes> parts) {
    base::Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Feeds `stream` to a reader in pieces of `piece` bytes; the frames read, and whether the reader
// failed.
struct ReadOutcome {
    std::vector<ConsoleFrame> frames;
    bool failed = false;
};

ReadOutcome read_all(base::ByteView stream, std::size_t piece) {
    ConsoleFrameReader reader;
    ReadOutcome outcome;
    std::size_t at = 0;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            outcome.failed = true;
            return outcome;
        }
        if (*next) {
            outcome.frames.push_back(std::move(**next));
            continue;
        }
        if (at == stream.size()) return outcome;
        auto space = reader.read_space();
        const std::size_t count = std::min({piece, space.size(), stream.size() - at});
        std::copy_n(stream.data() + at, count, space.data());
        reader.commit(count);
        at += count;
    }
}

TEST(ConsoleFrames, BytesOfEachKind) {
    struct Case {
        base::Bytes frame;
        base::Bytes expected;
    };
    const Case cases[] = {
        {build_console_frame(ConsoleFrameKind::open, 1, console_size_payload(80, 24)),
         {0x09, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0x50, 0x00, 0x18, 0x00}},
        {build_console_frame(ConsoleFrameKind::input, 0x01020304, base::as_bytes("ls")),
         {0x07, 0, 0, 0, 0x02, 0x04, 0x03, 0x02, 0x01, 'l', 's'}},
        {build_console_frame(ConsoleFrameKind::close, 0xFFFFFFFF),
         {0x05, 0, 0, 0, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
        {build_console_frame(ConsoleFrameKind::ended, 7, exit_code_payload(-1)),
         {0x09, 0, 0, 0, 0x0E, 0x07, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {build_console_frame(ConsoleFrameKind::resize, 2, console_size_payload(1000, 2)),
         {0x09, 0, 0, 0, 0x03, 0x02, 0, 0, 0, 0xE8, 0x03, 0x02, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected);
}

TEST(ConsoleFrames, PayloadReaders) {
    EXPECT_EQ(read_exit_code(base::Bytes{0xFF, 0xFF, 0xFF, 0xFF}), -1);
    EXPECT_EQ(read_exit_code(base::Bytes{0x03, 0, 0, 0}), 3);
    EXPECT_EQ(read_exit_code(base::Bytes{0x03, 0, 0}), std::nullopt);
    EXPECT_EQ(read_exit_code(base::Bytes{0x03, 0, 0, 0, 0}), std::nullopt);
    EXPECT_EQ(read_exit_code(base::Bytes{}), std::nullopt);
    const auto size = read_console_size(base::Bytes{0x84, 0x00, 0x2B, 0x00});
    ASSERT_TRUE(size);
    EXPECT_EQ(size->columns, 132);
    EXPECT_EQ(size->rows, 43);
    EXPECT_FALSE(read_console_size(base::Bytes{0x84, 0x00, 0x2B, 0x00, 0x00}));
    EXPECT_FALSE(read_console_size(base::Bytes{0x84, 0x00, 0x2B}));
}

TEST(ConsoleFrames, LengthBounds) {
    struct Case {
        std::uint32_t length;
        bool valid;
    };
    const Case cases[] = {{0, false},      {4, false},       {5, true},          {6, true},
                          {1048576, true}, {1048577, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        base::Bytes stream{
            static_cast<std::uint8_t>(c.length), static_cast<std::uint8_t>(c.length >> 8),
            static_cast<std::uint8_t>(c.length >> 16), static_cast<std::uint8_t>(c.length >> 24)};
        if (c.length >= 5 && c.length <= 1048576) {
            stream.push_back(13);
            stream.insert(stream.end(), {9, 0, 0, 0});
            stream.resize(4 + c.length, 'z');
        }
        const auto outcome = read_all(stream, 65536);
        EXPECT_EQ(outcome.failed, !c.valid) << c.length;
        if (c.valid) {
            ASSERT_EQ(outcome.frames.size(), 1u) << c.length;
            EXPECT_EQ(outcome.frames[0].kind, 13);
            EXPECT_EQ(outcome.frames[0].shell, 9u);
            EXPECT_EQ(outcome.frames[0].payload.size(), c.length - 5);
        }
    }
}

TEST(ConsoleFrames, StreamInAnyPiecesGivesTheSameFrames) {
    base::Bytes big(300000);
    std::mt19937 random(7);
    for (auto& b : big) b = static_cast<std::uint8_t>(random());
    const base::Bytes stream =
        concat({build_console_frame(ConsoleFrameKind::started, 1),
                build_console_frame(ConsoleFrameKind::output, 1, base::as_bytes("hello")),
                build_console_frame(ConsoleFrameKind::output, 1, big),
                build_console_frame(ConsoleFrameKind::ended, 1, exit_code_payload(3))});
    for (std::size_t piece : {1, 3, 4, 5, 9, 4096, 65536, 1000000}) {
        const auto outcome = read_all(stream, piece);
        ASSERT_FALSE(outcome.failed) << piece;
        ASSERT_EQ(outcome.frames.size(), 4u) << piece;
        EXPECT_EQ(outcome.frames[0].kind, 11);
        EXPECT_TRUE(outcome.frames[0].payload.empty());
        EXPECT_EQ(base::as_text(outcome.frames[1].payload), "hello");
        EXPECT_EQ(outcome.frames[2].payload, big) << piece;
        EXPECT_EQ(read_exit_code(outcome.frames[3].payload), 3);
    }
}

TEST(ConsoleFrames, ErrorStaysAfterAWrongSize) {
    const base::Bytes stream =
        concat({base::Bytes{4, 0, 0, 0}, build_console_frame(ConsoleFrameKind::started, 1)});
    ConsoleFrameReader reader;
    auto space = reader.read_space();
    std::copy(stream.begin(), stream.end(), space.begin());
    reader.commit(stream.size());
    EXPECT_FALSE(reader.next());
    EXPECT_FALSE(reader.next());
}

}  // namespace
}  // namespace lumenvale::host
