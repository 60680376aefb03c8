#include <gtest/gtest.h>

#include <string>

#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-net/src/grant_access.h"
#include "lumenvale-net/src/grant_records.h"
#include "lumenvale-net/src/grants_file.h"
#include "support/grant_fixture.h"

namespace lumenvale::net {
namespace {

using namespace testing;
namespace json = base::json;

const std::string me = std::string(64, 'a');
const std::string owner = std::string(64, 'b');
const std::string network = std::string(32, 'c');
const std::string key_text = "\"" + me + "\"";

struct FileCase {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
};

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(GrantsFile, EdgeTable) {
    const FileCase cases[] = {
        {"only me", R"({"me":)" + key_text + "}", ""},
        {"an empty state", R"({"state":{},"me":)" + key_text + "}", ""},
        {"white space around", " \t\r\n{\"me\":" + key_text + "}\n ", ""},
        {"no network", R"({"me":)" + key_text + R"(,"state":{"network":null}})", ""},
        {"an unknown member inside the state",
         R"({"me":)" + key_text + R"(,"state":{"later":[1,{"a":null}],"owners":[]}})", ""},
        {"a one-element array", "[" + key_text + "]", ""},
        // {"me":K,"state":{"x":...}} nests 2 levels before the arrays.
        {"127 levels", R"({"me":)" + key_text + R"(,"state":{"x":)" + nested(125) + "}}", ""},
        {"128 levels", R"({"me":)" + key_text + R"(,"state":{"x":)" + nested(126) + "}}",
         "recursion limit exceeded at line 1 column 212"},
        {"state null", R"({"me":)" + key_text + R"(,"state":null})",
         "invalid type: null, expected struct BookState at line 1 column 85"},
        {"state a string", R"({"me":)" + key_text + R"(,"state":"x"})",
         "invalid type: string \"x\", expected struct BookState at line 1 column 84"},
        {"an unknown member beside me and state", R"({"me":)" + key_text + R"(,"note":1})",
         "unknown field `note`, expected `me` or `state` at line 1 column 79"},
        {"no me", R"({"state":{}})", "missing field `me` at line 1 column 12"},
        {"me twice", R"({"me":)" + key_text + R"(,"me":)" + key_text + "}",
         "duplicate field `me` at line 1 column 77"},
        {"me of 63 digits", R"({"me":")" + std::string(63, 'a') + "\"}",
         "wrong length at line 1 column 71"},
        {"an upper-case owner",
         R"({"me":)" + key_text + R"(,"state":{"owners":[")" + std::string(63, 'b') + "B\"]}}",
         "not lowercase hex at line 1 column 158"},
        {"owners not an array", R"({"me":)" + key_text + R"(,"state":{"owners":"x"}})",
         "invalid type: string \"x\", expected a sequence at line 1 column 94"},
        {"owners twice", R"({"me":)" + key_text + R"(,"state":{"owners":[],"owners":[]}})",
         "duplicate field `owners` at line 1 column 102"},
        {"a token that is not a string", R"({"me":)" + key_text + R"(,"state":{"grants":[7]}})",
         "invalid type: integer `7`, expected a string at line 1 column 93"},
        {"an empty array", "[]",
         "invalid length 0, expected struct GrantsFile with 2 elements at line 1 column 2"},
        {"an array of three", "[" + key_text + ",{},1]", "trailing characters at line 1 column 72"},
        {"a number", "5",
         "invalid type: integer `5`, expected struct GrantsFile at line 1 column 1"},
        {"null", "null", "invalid type: null, expected struct GrantsFile at line 1 column 4"},
        {"text after the brace", R"({"me":)" + key_text + "} x",
         "trailing characters at line 1 column 75"},
        {"a second value", R"({"me":)" + key_text + "}{}",
         "trailing characters at line 1 column 74"},
        {"not JSON", "{\"me\":", "EOF while parsing a value at line 1 column 6"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        const auto file = read_book_state(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(file) << c.name << ": " << file.error();
            EXPECT_EQ(hex(file->me), me) << c.name;
            EXPECT_EQ(file->state, BookState{}) << c.name;
        } else {
            ASSERT_FALSE(file) << c.name;
            EXPECT_EQ(file.error(), "bad grants file: " + c.error) << c.name;
        }
    }
}

TEST(GrantsFile, ReadsEveryMemberInBothForms) {
    const std::string text = R"({"me":)" + key_text + R"(,"state":{"network":")" + network +
                             R"(","owners":[")" + owner +
                             R"("],"grants":["g1","g2"],)"
                             R"("removals":["r"],"outbox":["o"],"carried":["c1","c2"]}})";
    const auto file = read_book_state(text);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->state.network);
    EXPECT_EQ(hex(*file->state.network), network);
    ASSERT_EQ(file->state.owners.size(), 1u);
    EXPECT_EQ(hex(file->state.owners[0]), owner);
    EXPECT_EQ(file->state.grants, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(file->state.removals, std::vector<std::string>{"r"});
    EXPECT_EQ(file->state.outbox, std::vector<std::string>{"o"});
    EXPECT_EQ(file->state.carried, (std::vector<std::string>{"c1", "c2"}));

    // Written back, the file is the compact form with every member.
    std::string written;
    write_grants_file(*file, written);
    EXPECT_EQ(written, text);

    // A state given as an array of two: network and owners, empty token lists.
    const auto array =
        read_book_state("[" + key_text + R"(,[")" + network + R"(",[")" + owner + R"("]]])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_TRUE(array->state.network);
    EXPECT_EQ(array->state.owners.size(), 1u);
    EXPECT_TRUE(array->state.grants.empty() && array->state.carried.empty());

    // Seven elements is one too many.
    const auto seven = read_book_state("[" + key_text + R"(,[null,[],[],[],[],[],[]]])");
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error(), "bad grants file: trailing characters at line 1 column 90");

    std::string empty_state;
    write_book_state(BookState{}, empty_state);
    EXPECT_EQ(empty_state,
              R"({"network":null,"owners":[],"grants":[],"removals":[],"outbox":[],"carried":[]})");
}

// ---- the piece readers over text, beside the same readers over a parsed value

template <class F>
auto from_text(std::string_view text, const F& read) {
    return json::read_text(text, read);
}

TEST(GrantRecordText, RepeatedMembersArePositionedErrorsOnlyInText) {
    const std::string repeated = R"({"name":"a","name":"b","deviceKey":")" + me + "\"}";
    const auto text = from_text(repeated, &read_subject);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "duplicate field `name` at line 1 column 18");
    // A parsed object keeps the last value of a repeated name.
    const auto value = read_subject_value(*json::parse(repeated));
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(value->name, "b");
}

TEST(GrantRecordText, TextErrorsCarryPositionsValueErrorsDoNot) {
    const std::string short_key = R"({"name":"a",)"
                                  "\n"
                                  R"("deviceKey":"abc"})";
    const auto text = from_text(short_key, &read_subject);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "wrong length at line 2 column 17");
    const auto value = read_subject_value(*json::parse(short_key));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text(), "wrong length");
}

TEST(GrantRecordText, LongArrayFormsFailDifferently) {
    const std::string long_subject = R"(["x",")" + me + R"(",null,1])";
    const auto text = from_text(long_subject, &read_subject);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "trailing characters at line 1 column 78");
    const auto value = read_subject_value(*json::parse(long_subject));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text(), "invalid length 4, expected fewer elements in array");
}

TEST(GrantRecordText, SeveralFaultsReportTheFirstInReadingOrder) {
    // Text is read in document order, a parsed object in byte order of the names.
    const std::string faulty =
        R"({"screen":1,"audio":"x","control":true,"clipboard":true,"files":true,)"
        R"("privateNetwork":true,"console":true})";
    const auto text = from_text(faulty, &read_permissions);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(),
              "invalid type: integer `1`, expected a boolean at line 1 column 11");
    const auto value = read_permissions_value(*json::parse(faulty));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text(), "invalid type: string \"x\", expected a boolean");
}

TEST(GrantRecordText, PieceTable) {
    struct PieceCase {
        std::string name;
        std::string text;
        std::string error;  // empty: reads
    };
    const std::string upper_list = "[\"" + std::string(64, 'A') + "\"]";
    const PieceCase targets[] = {
        {"all", R"("all")", ""},
        {"an empty list", "[]", ""},
        {"ALL", R"("ALL")", "unknown targets at line 1 column 5"},
        {"an upper-case key", upper_list,
         "data did not match any variant of untagged enum TargetsText at line 1 column 68"},
        {"a number", "12",
         "data did not match any variant of untagged enum TargetsText at line 1 column 2"},
        {"null", "null",
         "data did not match any variant of untagged enum TargetsText at line 1 column 4"},
    };
    for (const auto& c : targets) {
        const auto read = from_text(c.text, &read_targets);
        EXPECT_EQ(read ? std::string() : read.error().text(), c.error) << c.name;
        // The value form: the same text without the position.
        const auto value = read_targets_value(*json::parse(c.text));
        const std::string expected = c.error.substr(0, c.error.find(" at line"));
        EXPECT_EQ(value ? std::string() : value.error().text(), expected) << c.name;
    }
    const PieceCase roles[] = {
        {"member", R"("member")", ""},
        {"owner as a unit object", R"({"owner":null})", ""},
        {"an unknown name", R"("admin")",
         "unknown variant `admin`, expected `member` or `owner` at line 1 column 7"},
        {"an unknown object name", R"({"admin":null})",
         "unknown variant `admin`, expected `member` or `owner` at line 1 column 8"},
        {"a number", "1", "expected value at line 1 column 1"},
        {"an object with a value", R"({"owner":1})",
         "invalid type: integer `1`, expected unit at line 1 column 10"},
    };
    for (const auto& c : roles) {
        const auto read = from_text(c.text, &read_role);
        EXPECT_EQ(read ? std::string() : read.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(read_role_value(*json::parse("1")).error().text(),
              "invalid type: integer `1`, expected string or map");

    const auto key = from_text(" \"" + me + "\" ", &read_hex_key);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(*key), me);
}

TEST(GrantRecordText, OptionalReaders) {
    const auto none = from_text(" null", &read_optional_string_list);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const auto empty = from_text("[]", &read_optional_string_list);
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());
    const auto number = from_text(R"(["a",1])", &read_optional_string_list);
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().text(),
              "invalid type: integer `1`, expected a string at line 1 column 6");

    EXPECT_EQ(from_text("\"x\"", &read_optional_string).value(), std::optional<std::string>("x"));
    EXPECT_EQ(from_text("true", &read_optional_string).error().text(),
              "invalid type: boolean `true`, expected a string at line 1 column 4");
    EXPECT_EQ(from_text("-1", &read_optional_integer).error().text(),
              "invalid value: integer `-1`, expected usize at line 1 column 2");
    EXPECT_EQ(from_text("1.5", &read_optional_integer).error().text(),
              "invalid type: floating point `1.5`, expected usize at line 1 column 3");
    EXPECT_EQ(from_text("42", &read_optional_integer).value(), std::optional<std::uint64_t>(42));
    EXPECT_EQ(from_text("null", &read_optional_id).value(), std::optional<GrantId>());
    EXPECT_EQ(
        from_text(std::string("\"").append(64, 'c').append("\""), &read_optional_id).error().text(),
        "wrong length at line 1 column 66");
    const auto keys = from_text("[\"" + me + "\",\"" + owner + "\"]", &read_optional_key_list);
    ASSERT_TRUE(keys && *keys);
    EXPECT_EQ((*keys)->size(), 2u);
    EXPECT_EQ(from_text("null", &read_optional_key).value(), std::optional<Key>());
}

}  // namespace
}  // namespace lumenvale::net
