// Transfer ids (their text forms and the ids this PC makes) and the chunk layout.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "host/src/files/files_transfer.h"

namespace lumenvale::host {
namespace {

const TransferId sample_id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                           0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(TransferIds, TextFormsThatNameTheSameBytes) {
    for (std::string_view text : {
             "0123456789abcdeffedcba9876543210",
             "01234567-89AB-CDEF-FEDC-BA9876543210",
             "0-123456789abcdeffedcba9876543210",
             "--01234567-89ab-cdef-fedc-ba98765432-10--",
         }) {
        SCOPED_TRACE(text);
        auto id = parse_hex_id(text);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(*id, sample_id);
    }
}

TEST(TransferIds, TextsThatNameNothing) {
    for (std::string_view text : {
             "0123456789abcdeffedcba987654321",    // 31 digits
             "0123456789abcdeffedcba98765432100",  // 33 digits
             "0123456789abcdegfedcba9876543210",   // a "g"
             "0123456789abcdef fedcba9876543210",  // a blank
             "{0123456789abcdeffedcba9876543210}",
             "",
             "----",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_hex_id(text).has_value());
    }
}

TEST(TransferIds, OwnIdsAreUpperCaseUuidsThatDoNotRepeat) {
    EXPECT_EQ(transfer_id_text(sample_id), "01234567-89AB-CDEF-FEDC-BA9876543210");
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    const base::UtcTime same_instant{std::chrono::seconds{1'700'000'000}};
    for (int i = 0; i < 200; ++i) {
        const std::string text = transfer_id_text(new_transfer_id(same_instant));
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        EXPECT_EQ(parse_hex_id(text), parse_hex_id(text));
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

TEST(FileChunks, LayoutAndBounds) {
    const base::Bytes data{0xde, 0xad};
    const base::Bytes chunk = build_file_chunk(sample_id, 0x0102030405060708, data);
    const base::Bytes expected{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe,
                               0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0x01, 0x02,
                               0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xde, 0xad};
    EXPECT_EQ(chunk, expected);

    auto read = read_file_chunk(expected);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id, sample_id);
    EXPECT_EQ(read->position, 0x0102030405060708u);
    EXPECT_EQ(base::Bytes(read->data.begin(), read->data.end()), data);

    for (std::size_t size : {0u, 24u, 65561u, 70000u}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(read_file_chunk(base::Bytes(size, 7)).has_value());
    }
    for (std::size_t size : {25u, 65560u}) {
        SCOPED_TRACE(size);
        auto ok = read_file_chunk(base::Bytes(size, 7));
        ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(ok->data.size(), size - 24);
    }
}

}  // namespace
}  // namespace lumenvale::host
