// The send pipe's JSON records and decimal positions: the texts written, what the readers take
// and what they refuse.
#include <gtest/gtest.h>

#include "host/src/files/sending_records.h"

namespace lumenvale::host {
namespace {

TEST(SendRecords, ListedIsWrittenCompactlyAndReadBackWithEscapes) {
    EXPECT_EQ(write_listed({}), "[]");
    const std::vector<Listed> phones{{7, "Ann's \"work\" iPhone"}, {12, "back\\slash"}};
    const std::string text = write_listed(phones);
    EXPECT_EQ(
        text,
        R"([{"session":7,"name":"Ann's \"work\" iPhone"},{"session":12,"name":"back\\slash"}])");
    auto read = read_listed(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, phones);
}

TEST(SendRecords, ListedReaderTable) {
    struct Case {
        std::string text;
        std::optional<std::vector<Listed>> phones;
    };
    const std::vector<Case> cases{
        {R"( [ {"name":"A","session":1} ] )", std::vector<Listed>{{1, "A"}}},
        {R"([{"session":1,"name":"A","model":"iPad"}])", std::vector<Listed>{{1, "A"}}},
        {R"([[3,"B"]])", std::vector<Listed>{{3, "B"}}},
        {R"([{"session":1}])", std::nullopt},
        {R"([{"session":1,"name":"A","name":"B"}])", std::nullopt},
        {R"([{"session":-1,"name":"A"}])", std::nullopt},
        {R"([{"session":1,"name":"A"}] x)", std::nullopt},
        {R"({"session":1,"name":"A"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_listed(c.text);
        EXPECT_EQ(read.has_value(), c.phones.has_value());
        if (read && c.phones) {
            EXPECT_EQ(*read, *c.phones);
        }
    }
}

TEST(SendRecords, ToSendTable) {
    EXPECT_EQ(write_to_send({4, "a \"b\".txt", 1024}),
              R"({"session":4,"name":"a \"b\".txt","size":1024})");
    struct Case {
        std::string text;
        std::optional<ToSend> file;
    };
    const std::vector<Case> cases{
        {R"({"session":4,"name":"x","size":9})", ToSend{4, "x", 9}},
        {R"({"size":9,"name":"x","session":4,"extra":[1,{"a":2}]})", ToSend{4, "x", 9}},
        {R"([4,"x",9])", ToSend{4, "x", 9}},
        {R"({"name":"x","size":9})", std::nullopt},
        {R"({"session":4,"name":"x","size":9,"size":9})", std::nullopt},
        {R"({"session":4,"name":"x","size":9.5})", std::nullopt},
        {R"({"session":4,"name":"x","size":18446744073709551616})", std::nullopt},
        {R"({"session":4,"name":7,"size":9})", std::nullopt},
        {R"({"session":4,"name":"x","size":9}{})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_to_send(c.text);
        EXPECT_EQ(read.has_value(), c.file.has_value());
        if (read && c.file) {
            EXPECT_EQ(*read, *c.file);
        }
    }
}

TEST(SendRecords, SendAnswerTable) {
    EXPECT_EQ(write_send_answer(Saved{"photo (2).jpg"}), R"({"Saved":"photo (2).jpg"})");
    EXPECT_EQ(write_send_answer(Reread{65536}), R"({"Reread":65536})");
    struct Case {
        std::string text;
        std::optional<SendAnswer> answer;
    };
    const std::vector<Case> cases{
        {R"({"Saved":"a.txt"})", SendAnswer{Saved{"a.txt"}}},
        {R"({"Saved":""})", SendAnswer{Saved{""}}},
        {R"( {"Reread":0} )", SendAnswer{Reread{0}}},
        {R"({"Reread":18446744073709551615})", SendAnswer{Reread{18446744073709551615u}}},
        {R"("Saved")", std::nullopt},
        {R"({"Saved":"a","Reread":1})", std::nullopt},
        {R"({"Other":1})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"Reread":-1})", std::nullopt},
        {R"({"Reread":"1"})", std::nullopt},
        {R"({"Saved":1})", std::nullopt},
        {R"(["Saved","a"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_send_answer(c.text);
        EXPECT_EQ(read.has_value(), c.answer.has_value());
        if (read && c.answer) {
            EXPECT_EQ(*read, *c.answer);
        }
    }
}

TEST(SendRecords, DecimalPositions) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> position;
    };
    const std::vector<Case> cases{
        {"0", 0},
        {"65536", 65536},
        {"+65536", 65536},
        {"+100", 100},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-0", std::nullopt},
        {"-5", std::nullopt},
        {"5a", std::nullopt},
        {"5 ", std::nullopt},
        {" 5", std::nullopt},
        {"++5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_decimal_position(c.text), c.position);
    }
}

}  // namespace
}  // namespace lumenvale::host
