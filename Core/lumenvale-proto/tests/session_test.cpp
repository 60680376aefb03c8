#include "lumenvale-proto/src/session.h"

#include <gtest/gtest.h>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/tests/support/memory_scan.h"
#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/message.h"
#include "lumenvale-proto/tests/support/handshake_fixtures.h"

namespace lumenvale::proto {
namespace {

using base::Bytes;
using base::ByteView;
namespace crypto = base::crypto;

const std::string_view key_a_hex =
    "4104ed12d8730bd3e6aaa883dabb4d67fcd3e63f2eb5eb7cfbf74957ea38128f";
const std::string_view key_b_hex =
    "685d8540a295cfc8c5d4451783732aef4c2080f4c373c0ecf44d5251b6363e7f";

RecordCipher cipher(std::string_view send_hex, std::string_view receive_hex,
                    std::uint64_t send_number = 0, std::uint64_t receive_number = 0) {
    return testing::RecordCipherAccess::with_numbers(testing::secret_from_hex<32>(send_hex),
                                                     testing::secret_from_hex<32>(receive_hex),
                                                     send_number, receive_number);
}

// The nonce of record `number`, written out here rather than taken from the record layer.
base::ByteArray<12> nonce_of(std::uint64_t number) {
    base::ByteArray<12> nonce{};
    for (int byte = 0; byte < 8; ++byte)
        nonce[4 + byte] = static_cast<std::uint8_t>(number >> (56 - 8 * byte));
    return nonce;
}

// Opens a sealed frame's body with the AEAD directly.
std::optional<Bytes> open_directly(std::string_view key_hex, std::uint64_t number, ByteView frame) {
    const ByteView sealed = frame.subspan(frame_header_bytes);
    Bytes plain(sealed.size() - 16);
    if (!crypto::chacha20poly1305_open(testing::secret_from_hex<32>(key_hex), nonce_of(number), {},
                                       sealed, plain))
        return std::nullopt;
    return plain;
}

Bytes seal_directly(std::string_view key_hex, std::uint64_t number, ByteView plain) {
    Bytes sealed(plain.size() + 16);
    crypto::chacha20poly1305_seal(testing::secret_from_hex<32>(key_hex), nonce_of(number), {},
                                  plain, sealed);
    return sealed;
}

TEST(SealRecord, FramesAndNoncesMatchAnIndependentComputation) {
    RecordCipher sender = cipher(key_a_hex, key_b_hex);
    const Bytes payload = {'h', 'i'};
    const auto first = seal_record(sender, 0, {});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 22u);
    EXPECT_EQ(Bytes(first->begin(), first->begin() + 5), (Bytes{0, 0, 0, 0x12, 1}));
    EXPECT_EQ(open_directly(key_a_hex, 0, *first), Bytes{0});  // nonce of twelve zero bytes

    const auto second = seal_record(sender, 3, payload);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), payload.size() + 22);
    EXPECT_EQ(Bytes(second->begin(), second->begin() + 5), (Bytes{0, 0, 0, 0x14, 1}));
    EXPECT_EQ(nonce_of(1), (base::ByteArray<12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(open_directly(key_a_hex, 1, *second), (Bytes{3, 'h', 'i'}));
    EXPECT_FALSE(open_directly(key_a_hex, 0, *second));
    EXPECT_EQ(sender.send_number(), 2u);
    EXPECT_EQ(sender.receive_number(), 0u);

    // The frame cuts like any other kind 1 frame.
    FrameReader reader(session_record_limit_bytes);
    reader.append(*second);
    auto frame = take_frame(reader);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->kind, 1);
    EXPECT_EQ((*frame)->payload.size(), payload.size() + 17);
}

TEST(SealRecord, LastNumbersAndExhaustion) {
    const std::uint64_t last_usable = exhausted_record_number - 1;
    RecordCipher sender = cipher(key_a_hex, key_b_hex, last_usable);
    const auto last = seal_record(sender, 0, Bytes{7});
    ASSERT_TRUE(last);
    EXPECT_EQ(open_directly(key_a_hex, last_usable, *last), (Bytes{0, 7}));
    EXPECT_EQ(sender.send_number(), exhausted_record_number);

    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto refused = seal_record(sender, 0, Bytes{7});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), RecordError::NumbersExhausted);
        EXPECT_EQ(describe_record_error(refused.error()), "the session ran out of record numbers");
        EXPECT_EQ(sender.send_number(), exhausted_record_number);  // nothing changed
    }
    EXPECT_EQ(sender.receive_number(), 0u);
}

TEST(OpenRecord, EdgeTable) {
    // What the sender put on the wire for records 0, 1 and 2 (bodies of kind 1 frames).
    const Bytes record0 = seal_directly(key_b_hex, 0, Bytes{0, 'a'});
    const Bytes record1 = seal_directly(key_b_hex, 1, Bytes{2, 'b', 'c'});
    ASSERT_EQ(record0.size(), 18u);
    Bytes tampered_tag = record0;
    tampered_tag[17] ^= 1;  // the last byte of the tag
    Bytes tampered_body = record0;
    tampered_body[1] ^= 0x80;

    struct Step {
        Bytes sealed;
        std::optional<Bytes> plain;  // none: NotAuthentic
        std::uint64_t receive_number_after;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Row> rows = {
        {"in order", {{record0, Bytes{0, 'a'}, 1}, {record1, Bytes{2, 'b', 'c'}, 2}}},
        {"15 bytes", {{Bytes(15, 0), std::nullopt, 0}, {record0, Bytes{0, 'a'}, 1}}},
        {"empty", {{Bytes{}, std::nullopt, 0}}},
        {"corrupted tag, then the right record",
         {{tampered_tag, std::nullopt, 0}, {record0, Bytes{0, 'a'}, 1}}},
        {"corrupted ciphertext", {{tampered_body, std::nullopt, 0}}},
        {"replayed", {{record0, Bytes{0, 'a'}, 1}, {record0, std::nullopt, 1}}},
        {"reordered", {{record1, std::nullopt, 0}, {record0, Bytes{0, 'a'}, 1}}},
        {"sealed with the other key", {{seal_directly(key_a_hex, 0, Bytes{0}), std::nullopt, 0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordCipher receiver = cipher(key_a_hex, key_b_hex);
        for (const auto& step : row.steps) {
            const auto opened = open_record(receiver, step.sealed);
            if (step.plain) {
                ASSERT_TRUE(opened);
                EXPECT_EQ(*opened, *step.plain);
            } else {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error(), RecordError::NotAuthentic);
                EXPECT_EQ(describe_record_error(opened.error()), "a record didn't authenticate");
            }
            EXPECT_EQ(receiver.receive_number(), step.receive_number_after);
            EXPECT_EQ(receiver.send_number(), 0u);
        }
        // The same steps opened in place: the plaintext where the ciphertext was, and a record
        // that fails left exactly as it came.
        RecordCipher in_place = cipher(key_a_hex, key_b_hex);
        for (const auto& step : row.steps) {
            Bytes buffer = step.sealed;
            const auto opened = open_record_in_place(in_place, buffer);
            if (step.plain) {
                ASSERT_TRUE(opened);
                EXPECT_EQ(opened->type, (*step.plain)[0]);
                EXPECT_EQ(Bytes(opened->payload.begin(), opened->payload.end()),
                          Bytes(step.plain->begin() + 1, step.plain->end()));
                EXPECT_EQ(opened->payload.data(), buffer.data() + 1);
            } else {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error(), RecordError::NotAuthentic);
                EXPECT_EQ(buffer, step.sealed);
            }
            EXPECT_EQ(in_place.receive_number(), step.receive_number_after);
        }
    }
}

// A payload built behind the header room and sealed where it lies gives the bytes the one-call
// form gives; an exhausted cipher leaves the buffer as it was.
TEST(SealRecordInPlace, SameFrameAsTheOneCallFormWithoutACopy) {
    const Bytes payload = {'i', 'n', ' ', 'p', 'l', 'a', 'c', 'e'};
    for (const std::size_t size : {std::size_t{0}, payload.size(), std::size_t{5000}}) {
        SCOPED_TRACE(size);
        Bytes content(size);
        for (std::size_t i = 0; i < size; ++i) content[i] = payload[i % payload.size()];
        RecordCipher one_call = cipher(key_a_hex, key_b_hex);
        RecordCipher in_place = cipher(key_a_hex, key_b_hex);
        const auto expected = seal_record(one_call, 2, content);
        ASSERT_TRUE(expected);

        Bytes frame = begin_record(size);
        EXPECT_EQ(frame.size(), record_header_bytes);
        frame.insert(frame.end(), content.begin(), content.end());
        const std::uint8_t* storage = frame.data();
        ASSERT_TRUE(seal_record_in_place(in_place, 2, frame));
        EXPECT_EQ(frame, *expected);
        EXPECT_EQ(frame.data(), storage);  // the room reserved was enough: no new buffer
        EXPECT_EQ(in_place.send_number(), 1u);
    }
    RecordCipher exhausted = cipher(key_a_hex, key_b_hex, exhausted_record_number);
    Bytes frame = begin_record(1);
    frame.push_back(9);
    const Bytes before = frame;
    EXPECT_EQ(seal_record_in_place(exhausted, 0, frame).error(), RecordError::NumbersExhausted);
    EXPECT_EQ(frame, before);
}

// A moved-from cipher seals nothing (it used to seal under the all-zero key) and opens nothing;
// the cipher it moved to carries on with the same numbers.
TEST(RecordCipher, MovedFromCipherHasNoKeys) {
    RecordCipher sender = cipher(key_a_hex, key_b_hex);
    ASSERT_TRUE(seal_record(sender, 0, Bytes{1}));
    RecordCipher taken = std::move(sender);
    EXPECT_FALSE(sender.has_keys());
    EXPECT_TRUE(taken.has_keys());
    EXPECT_EQ(taken.send_number(), 1u);

    EXPECT_EQ(seal_record(sender, 0, Bytes{2}).error(), RecordError::NumbersExhausted);
    EXPECT_EQ(seal_message(sender, cases::Goodbye{}).error(), RecordError::NumbersExhausted);
    Bytes frame = begin_record(1);
    frame.push_back(3);
    EXPECT_EQ(seal_record_in_place(sender, 0, frame).error(), RecordError::NumbersExhausted);
    const Bytes zero_key_record = seal_directly(std::string(64, '0'), 0, Bytes{0, 'z'});
    EXPECT_EQ(open_record(sender, zero_key_record).error(), RecordError::NotAuthentic);
    Bytes in_place = zero_key_record;
    EXPECT_EQ(open_record_in_place(sender, in_place).error(), RecordError::NotAuthentic);

    const auto next = seal_record(taken, 0, Bytes{4});
    ASSERT_TRUE(next);
    EXPECT_EQ(open_directly(key_a_hex, 1, *next), (Bytes{0, 4}));

    RecordCipher assigned = cipher(key_b_hex, key_a_hex);
    assigned = std::move(taken);
    EXPECT_FALSE(taken.has_keys());
    EXPECT_EQ(seal_record(taken, 0, Bytes{5}).error(), RecordError::NumbersExhausted);
    const auto after = seal_record(assigned, 0, Bytes{6});
    ASSERT_TRUE(after);
    EXPECT_EQ(open_directly(key_a_hex, 2, *after), (Bytes{0, 6}));
}

// The record keys live in the cipher alone: once it is dropped they are nowhere in memory, not
// in the crypto library's contexts either (long records go through those). The keys are held by
// this test only in masked form.
TEST(RecordCipher, KeysAreGoneOnceTheCipherIsDropped) {
    constexpr std::uint8_t mask = 0x3C;
    const Bytes send_masked =
        testing::from_hex("9b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f5061728394a5b6c7d8e9f1");
    const Bytes receive_masked =
        testing::from_hex("1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f802");
    const auto unmask = [&](const Bytes& masked) {
        base::Secret<32> key;
        for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = masked[i] ^ mask;
        return key;
    };
    {
        RecordCipher sender(unmask(send_masked), unmask(receive_masked));
        RecordCipher receiver(unmask(receive_masked), unmask(send_masked));
        const Bytes payload(4000, 0x42);
        for (int i = 0; i < 2; ++i) {
            auto frame = seal_record(sender, 1, payload);
            ASSERT_TRUE(frame);
            ASSERT_TRUE(split_record_type(receiver, ByteView(*frame).subspan(frame_header_bytes)));
        }
        EXPECT_TRUE(base::testing::memory_holds_masked(send_masked, mask));
    }
    EXPECT_FALSE(base::testing::memory_holds_masked(send_masked, mask));
    EXPECT_FALSE(base::testing::memory_holds_masked(receive_masked, mask));
}

TEST(SplitRecordType, TypeAndPayloadAndTheEmptyPlaintext) {
    RecordCipher receiver = cipher(key_a_hex, key_b_hex);
    const auto opened =
        split_record_type(receiver, seal_directly(key_b_hex, 0, Bytes{2, 'x', 'y'}));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type(), 2);
    EXPECT_EQ(Bytes(opened->payload().begin(), opened->payload().end()), (Bytes{'x', 'y'}));

    const auto type_only = split_record_type(receiver, seal_directly(key_b_hex, 1, Bytes{5}));
    ASSERT_TRUE(type_only);
    EXPECT_EQ(type_only->type(), 5);
    EXPECT_TRUE(type_only->payload().empty());

    // Exactly 16 bytes with a valid tag: authentic, but there is no record type.
    const Bytes empty = seal_directly(key_b_hex, 2, {});
    ASSERT_EQ(empty.size(), 16u);
    const auto no_type = split_record_type(receiver, empty);
    ASSERT_FALSE(no_type);
    EXPECT_EQ(no_type.error(), RecordError::NotAuthentic);
    EXPECT_EQ(receiver.receive_number(), 3u);
}

TEST(SealMessage, SealsTheMessageTextAsType0) {
    RecordCipher sender = cipher(key_a_hex, key_b_hex);
    const auto first = seal_message(sender, cases::Ping{7});
    ASSERT_TRUE(first);
    const std::string text = R"({"ping":{"_0":7}})";
    Bytes expected{0};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(open_directly(key_a_hex, 0, *first), expected);
    EXPECT_EQ(first->size(), text.size() + 22);

    const auto second = seal_message(sender, cases::TypeText{"h\"i"});
    ASSERT_TRUE(second);
    const std::string text2 = R"({"typeText":{"_0":"h\"i"}})";
    expected.assign({0});
    expected.insert(expected.end(), text2.begin(), text2.end());
    EXPECT_EQ(open_directly(key_a_hex, 1, *second), expected);

    RecordCipher exhausted = cipher(key_a_hex, key_b_hex, exhausted_record_number);
    const auto refused = seal_message(exhausted, cases::Goodbye{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RecordError::NumbersExhausted);
    EXPECT_EQ(exhausted.send_number(), exhausted_record_number);
}

TEST(RecordCipher, TwoEndsCountEachDirectionSeparately) {
    RecordCipher client = cipher(key_a_hex, key_b_hex);
    RecordCipher server = cipher(key_b_hex, key_a_hex);
    for (int i = 0; i < 3; ++i) {
        auto frame = seal_record(client, 0, Bytes{static_cast<std::uint8_t>(i)});
        ASSERT_TRUE(frame);
        auto opened = split_record_type(server, ByteView(*frame).subspan(frame_header_bytes));
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->payload()[0], i);
    }
    auto reply = seal_record(server, 1, Bytes{'o', 'k'});
    ASSERT_TRUE(reply);
    auto opened = split_record_type(client, ByteView(*reply).subspan(frame_header_bytes));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type(), 1);
    EXPECT_EQ(client.send_number(), 3u);
    EXPECT_EQ(client.receive_number(), 1u);
    EXPECT_EQ(server.send_number(), 1u);
    EXPECT_EQ(server.receive_number(), 3u);
}

}  // namespace
}  // namespace lumenvale::proto
