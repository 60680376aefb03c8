// Reading a control request line: members in any order, unknown members skipped, and what is
// not a request refused.
#include <gtest/gtest.h>

#include "host/src/pairing/control.h"

namespace lumenvale::host {
namespace {

TEST(RequestLine, ReadsEveryKindInAnyMemberOrder) {
    const std::vector<std::pair<std::string, Request>> cases{
        {R"({"command":"status"})", StatusRequest{}},
        {R"({"command":"waiting"})", WaitingRequest{}},
        {R"({"command":"accept","code":"123 456"})", AcceptRequest{"123 456"}},
        {R"({"code":"1","command":"accept"})", AcceptRequest{"1"}},
        {R"({"command":"forget","device":"Ann"})", ForgetRequest{"Ann"}},
        {R"({"on":true,"command":"console"})", ConsoleRequest{true}},
        {R"({"command":"console","on":false})", ConsoleRequest{false}},
        {R"({"x":[1,{"y":2}],"command":"status","code":5})", StatusRequest{}},
        {R"({"command":"forget","device":"A","extra":{"a":1},"extra":2})", ForgetRequest{"A"}},
        {" \t{ \"command\" : \"waiting\" }\r\n", WaitingRequest{}},
    };
    for (const auto& [text, request] : cases) {
        const auto parsed = parse_request(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().text();
        EXPECT_EQ(*parsed, request) << text;
    }
}

TEST(RequestLine, RefusesWhatIsNotARequest) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"command":"Status"})",
         "unknown variant `Status`, expected one of `status`, `waiting`, `accept`, `forget`, "
         "`console` at line 1 column 20"},
        {R"({"command":"status","command":"status"})",
         "duplicate field `command` at line 1 column 29"},
        {R"({"command":"accept","code":"1","code":"2"})",
         "duplicate field `code` at line 1 column 42"},
        {R"({"command":"accept"})", "missing field `code` at line 1 column 20"},
        {R"({"code":"1"})", "missing field `command` at line 1 column 12"},
        {R"({"command":"accept","code":123456})",
         "invalid type: integer `123456`, expected a string at line 1 column 34"},
        {R"({"command":"console","on":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 33"},
        {R"({"command":"forget","device":null})",
         "invalid type: null, expected a string at line 1 column 34"},
        {R"({"command":7})",
         "invalid type: integer `7`, expected variant identifier at line 1 column 13"},
        {R"(["status"])",
         "invalid type: sequence, expected internally tagged enum Request at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"command":"status"} {})", "trailing characters at line 1 column 22"},
    };
    for (const auto& [text, error] : cases) {
        const auto parsed = parse_request(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().text(), error) << text;
    }
}

}  // namespace
}  // namespace lumenvale::host
