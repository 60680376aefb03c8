// The per-user pipes' request and answer frames: their bytes, their size limits, the cut of long
// answer texts, and reading requests off a real socket whose partner stops at any point.
#include <gtest/gtest.h>

#include "host/src/pipes/host_pipe.h"
#include "host/tests/support/console_support.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

base::Bytes le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

TEST(HostPipeFrames, RequestBytesAndLimits) {
    auto frame = build_pipe_request(3, 0x0A0B0C0D, base::as_bytes("hi"));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (base::Bytes{0x07, 0, 0, 0, 0x03, 0x0D, 0x0C, 0x0B, 0x0A, 'h', 'i'}));

    EXPECT_TRUE(build_pipe_request(1, 0, base::Bytes(69627)));
    auto too_long = build_pipe_request(1, 0, base::Bytes(69628));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "The file's details are too long.");

    struct Case {
        std::uint32_t length;
        bool valid;
    };
    for (const Case c :
         {Case{4, false}, Case{5, true}, Case{69632, true}, Case{69633, false}, Case{0, false}}) {
        auto length = pipe_request_body_length(le32(c.length));
        EXPECT_EQ(length.has_value(), c.valid) << c.length;
        if (!length) {
            EXPECT_EQ(length.error(), "a request of the wrong size");
        }
    }
    for (const Case c : {Case{0, false}, Case{1, true}, Case{4096, true}, Case{4097, false}}) {
        auto length = pipe_answer_body_length(le32(c.length));
        EXPECT_EQ(length.has_value(), c.valid) << c.length;
        if (!length) {
            EXPECT_EQ(length.error(), "an answer of the wrong size");
        }
    }
}

TEST(HostPipeFrames, AnswerTextIsCutWithoutSplittingACharacter) {
    const std::string ascii(5000, 'a');
    auto long_answer = build_pipe_answer(true, ascii);
    EXPECT_EQ(long_answer.size(), 4u + 4096u);
    EXPECT_EQ(base::Bytes(long_answer.begin(), long_answer.begin() + 5),
              (base::Bytes{0x00, 0x10, 0, 0, 1}));

    // A three-byte character ("€") whose bytes 4094..4096 straddle the limit is left out whole.
    std::string straddling(4094, 'b');
    straddling += "\xE2\x82\xAC";
    straddling += "tail";
    auto cut = build_pipe_answer(false, straddling);
    ASSERT_EQ(cut.size(), 4u + 1u + 4094u);
    EXPECT_EQ(cut[0], 0xFF);  // L = 4095: status byte and 4094 text bytes
    EXPECT_EQ(cut[1], 0x0F);
    EXPECT_EQ(cut[4], 0);

    auto empty = build_pipe_answer(false, "");
    EXPECT_EQ(empty, (base::Bytes{1, 0, 0, 0, 0}));

    const auto answer = read_pipe_answer_body(base::Bytes{7, 'n', 'o', 0xC3});
    EXPECT_TRUE(answer.failed);
    EXPECT_EQ(answer.text, "no\xEF\xBF\xBD");
}

TEST(HostPipeFrames, ReadingRequestsFromASocket) {
    Runtime runtime;
    struct Case {
        std::string name;
        base::Bytes sent;
        std::string outcome;  // "end", "error: ...", or "request <kind> <id> <payload size>"
    };
    // Payload byte i is i * 7 (mod 256), so a payload read from the wrong place shows.
    auto payload_of = [](std::size_t size) {
        base::Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        return payload;
    };
    auto request = [&](std::uint8_t kind, std::uint32_t id, std::size_t size) {
        return *build_pipe_request(kind, id, payload_of(size));
    };
    auto cut_short = request(2, 3, 100);
    cut_short.resize(cut_short.size() - 1);
    const Case cases[] = {
        {"nothing", {}, "end"},
        {"part of a length", {0x05, 0x00}, "end"},
        {"empty payload", request(2, 9, 0), "request 2 9 0"},
        {"largest payload", request(4, 1, 69627), "request 4 1 69627"},
        {"length 4", {0x04, 0, 0, 0, 1, 2, 3, 4}, "error: a request of the wrong size"},
        {"length one above", le32(69633), "error: a request of the wrong size"},
        {"kind and id only", {0x05, 0, 0, 0, 2, 0x10, 0x20, 0, 0}, "request 2 8208 0"},
        {"body cut short", cut_short, "error: End of file"},
    };
    for (const auto& c : cases) {
        auto pair = testing::make_socket_pair(runtime.io());
        pair.test_end.send_bytes(c.sent);
        pair.test_end.close();
        auto socket = std::move(pair.code_end);
        const auto result = runtime.run(read_pipe_request(socket));
        std::string outcome;
        if (!result) {
            outcome = "error: " + result.error();
        } else if (!*result) {
            outcome = "end";
        } else {
            outcome = "request " + std::to_string((*result)->kind) + " " +
                      std::to_string((*result)->id) + " " +
                      std::to_string((*result)->payload.size());
            EXPECT_EQ((*result)->payload, payload_of((*result)->payload.size())) << c.name;
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

}  // namespace
}  // namespace lumenvale::host
