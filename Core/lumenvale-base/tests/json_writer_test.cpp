#include "lumenvale-base/src/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace lumenvale::base::json {
namespace {

TEST(JsonStreamWriter, CompactKeepsTheDeclaredMemberOrder) {
    std::string out;
    Writer(out)
        .begin_object()
        .key("clientCommit")
        .begin_object()
        .key("version")
        .unsigned_integer(1)
        .key("name")
        .string("Pad \"2\"")
        .key("signingKey")
        .string("AAAA")
        .key("commitment")
        .string("")
        .end_object()
        .end_object();
    EXPECT_EQ(
        out,
        R"({"clientCommit":{"version":1,"name":"Pad \"2\"","signingKey":"AAAA","commitment":""}})");

    std::string scalars;
    Writer(scalars)
        .begin_array()
        .null()
        .boolean(false)
        .signed_integer(-3)
        .floating(2.0)
        .floating(1e16)
        .begin_array()
        .end_array()
        .begin_object()
        .end_object()
        .end_array();
    EXPECT_EQ(scalars, "[null,false,-3,2.0,1e16,[],{}]");
}

TEST(JsonStreamWriter, PrettyDeviceList) {
    auto book = [](int devices) {
        std::string out;
        Writer writer(out, Writer::Style::pretty);
        writer.begin_array();
        for (int i = 0; i < devices; ++i) {
            writer.begin_object()
                .key("public_key")
                .string(std::string(64, 'a' + i))
                .key("name")
                .string(i == 0 ? "Anna's iPhone" : "Pad")
                .key("paired_at")
                .unsigned_integer(1700000000 + i)
                .end_object();
        }
        writer.end_array();
        return out;
    };
    EXPECT_EQ(book(0), "[]");
    EXPECT_EQ(book(1),
              "[\n"
              "  {\n"
              "    \"public_key\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "    \"name\": \"Anna's iPhone\",\n"
                  "    \"paired_at\": 1700000000\n"
                  "  }\n"
                  "]");
    EXPECT_EQ(book(2),
              "[\n"
              "  {\n"
              "    \"public_key\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "    \"name\": \"Anna's iPhone\",\n"
                  "    \"paired_at\": 1700000000\n"
                  "  },\n"
                  "  {\n"
                  "    \"public_key\": \"" +
                  std::string(64, 'b') +
                  "\",\n"
                  "    \"name\": \"Pad\",\n"
                  "    \"paired_at\": 1700000001\n"
                  "  }\n"
                  "]");
}

TEST(JsonStreamWriter, PrettySettingsWithNestedLists) {
    std::string out;
    Writer writer(out, Writer::Style::pretty);
    writer.begin_object().key("private_key").null().key("listen_port").unsigned_integer(47200);
    writer.key("advertise").begin_array().end_array();
    writer.key("peers").begin_array().begin_object().key("name").string("Mac").key("allow");
    writer.begin_array().string("tcp:22").string("udp:53").end_array();
    writer.key("reach").null().end_object().end_array().end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"private_key\": null,\n"
              "  \"listen_port\": 47200,\n"
              "  \"advertise\": [],\n"
              "  \"peers\": [\n"
              "    {\n"
              "      \"name\": \"Mac\",\n"
              "      \"allow\": [\n"
              "        \"tcp:22\",\n"
              "        \"udp:53\"\n"
              "      ],\n"
              "      \"reach\": null\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(JsonStreamWriter, WritesValueTreesInEitherStyle) {
    auto tree = parse(R"({"b":[1,{"c":"\u0001"}],"a":{}})");
    ASSERT_TRUE(tree);
    std::string compact;
    Writer(compact).value(*tree);
    EXPECT_EQ(compact, write(*tree));
    std::string pretty;
    Writer(pretty, Writer::Style::pretty).value(*tree);
    EXPECT_EQ(
        pretty,
        "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": \"\\u0001\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace lumenvale::base::json
