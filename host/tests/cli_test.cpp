// The command line: argv in, standard output, standard error and exit code out, with the
// control pipe replaced by a canned answer and a record of the requests sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "host/src/app/cli.h"

namespace lumenvale::host {
namespace {

namespace json = base::json;

constexpr std::string_view console_on =
    "Console is on: paired phones can open a login shell as whoever is signed in at this PC.\n";
constexpr std::string_view console_off_status =
    "Console is off (lumenvale-host console on turns it on).\n";
constexpr std::string_view not_running =
    "Lumenvale Host isn't running: install it with `lumenvale-host install`, or start the "
    "Lumenvale Host service";

struct Row {
    std::string name;
    std::vector<std::string> args;
    // The pipe's answer as JSON text, or a failure text of the pipe client.
    std::string answer = "{}";
    bool pipe_fails = false;
    std::optional<Request> sent;  // the request the verb must send; none: nothing sent
    std::string out;
    std::string err;
    int code = 0;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string all;
    for (auto part : parts) all += part;
    return all;
}

std::vector<Row> golden_rows() {
    const std::string usage(usage_text);
    return {
        {"no argument", {}, "{}", false, std::nullopt, "", usage, 2},
        {"mis-cased verb", {"Status"}, "{}", false, std::nullopt, "", usage, 2},
        {"unknown verb", {"statuses"}, "{}", false, std::nullopt, "", usage, 2},
        {"option that is no verb", {"--help"}, "{}", false, std::nullopt, "", usage, 2},
        {"status in full",
         {"status"},
         R"({"console":true,"devices":[{"key":"0123456789abcdef0123","name":"Ann's phone","pairedAt":5},)"
         R"({"key":"abc","name":"Bo"}],"fingerprint":"ff00","name":"DESK","port":47020,)"
         R"("waiting":[{"name":"Cy"},{"id":3}]})",
         false,
         StatusRequest{},
         cat({"DESK (ff00), port 47020\nPaired devices:\n  Ann's phone  (key 0123456789ab)\n"
              "  Bo  (key abc)\n"
              "Waiting to pair: Cy. To pair it: lumenvale-host pair <the code the phone shows>\n"
              "Waiting to pair: ?. To pair it: lumenvale-host pair <the code the phone shows>\n",
              console_on}),
         "",
         0},
        {"status with an empty device list",
         {"status"},
         R"({"console":false,"devices":[],"fingerprint":"aa","name":"PC","port":0,"waiting":[]})",
         false,
         StatusRequest{},
         cat({"PC (aa), port 0\nNo paired devices yet.\n", console_off_status}),
         "",
         0},
        {"status with every key missing",
         {"status"},
         "{}",
         false,
         StatusRequest{},
         cat({"? (?), port null\nNo paired devices yet.\n", console_off_status}),
         "",
         0},
        {"status with ill-typed keys",
         {"status"},
         R"({"console":"true","devices":{"a":1},"fingerprint":7,"name":null,"port":"x","waiting":"Cy"})",
         false,
         StatusRequest{},
         cat({"? (?), port \"x\"\nNo paired devices yet.\n", console_off_status}),
         "",
         0},
        {"status with a device without name or key",
         {"status"},
         R"({"devices":[{"name":7,"key":12}],"port":1.5})",
         false,
         StatusRequest{},
         cat({"? (?), port 1.5\nPaired devices:\n  ?  (key )\n", console_off_status}),
         "",
         0},
        {"status cleans a phone's name",
         {"status"},
         R"({"devices":[{"name":"A\u202eB","key":"k"}],"waiting":[{"name":"Evil\u001b[2J\nX"}]})",
         false,
         StatusRequest{},
         cat({"? (?), port null\nPaired devices:\n  A\xEF\xBF\xBD"
              "B  (key k)\nWaiting to pair: Evil\xEF\xBF\xBD[2J\xEF\xBF\xBDX. To pair it: "
              "lumenvale-host pair <the code the phone shows>\n",
              console_off_status}),
         "",
         0},
        {"status answered with an error",
         {"status"},
         R"({"error":"boom"})",
         false,
         StatusRequest{},
         "",
         "lumenvale-host: boom\n",
         1},
        {"status with the pipe failing",
         {"status"},
         std::string(not_running),
         true,
         StatusRequest{},
         "",
         cat({"lumenvale-host: ", not_running, "\n"}),
         1},
        {"pair without a code reports the status",
         {"pair"},
         R"({"devices":[],"name":"PC","fingerprint":"aa","port":47020})",
         false,
         StatusRequest{},
         cat({"PC (aa), port 47020\nNo paired devices yet.\n", console_off_status}),
         "",
         0},
        {"pair sends only the first argument",
         {"pair", "123 456", "789"},
         R"({"paired":"Ann"})",
         false,
         AcceptRequest{"123 456"},
         "Paired with Ann.\n",
         "",
         0},
        {"pair without a name",
         {"pair", "1"},
         "{}",
         false,
         AcceptRequest{"1"},
         "Paired with the phone.\n",
         "",
         0},
        {"pair with a reason but no error is paired",
         {"pair", "1"},
         R"({"reason":"several"})",
         false,
         AcceptRequest{"1"},
         "Paired with the phone.\n",
         "",
         0},
        {"pair with an error that is no text is paired",
         {"pair", "1"},
         R"({"error":5,"reason":"gone","paired":"P"})",
         false,
         AcceptRequest{"1"},
         "Paired with P.\n",
         "",
         0},
        {"pair: noneWaiting",
         {"pair", "1"},
         R"({"error":"E0","reason":"noneWaiting"})",
         false,
         AcceptRequest{"1"},
         "",
         "lumenvale-host: E0\n",
         3},
        {"pair: noMatch",
         {"pair", "1"},
         R"({"error":"E1","reason":"noMatch"})",
         false,
         AcceptRequest{"1"},
         "",
         "lumenvale-host: E1\n",
         4},
        {"pair: several",
         {"pair", "1"},
         R"({"error":"E2","reason":"several"})",
         false,
         AcceptRequest{"1"},
         "",
         "lumenvale-host: E2\n",
         5},
        {"pair: gone",
         {"pair", "1"},
         R"({"error":"E3","reason":"gone"})",
         false,
         AcceptRequest{"1"},
         "",
         "lumenvale-host: E3\n",
         6},
        {"pair: unknown reason",
         {"pair", "1"},
         R"({"error":"E","reason":"Several"})",
         false,
         AcceptRequest{"1"},
         "",
         "lumenvale-host: E\n",
         1},
        {"pair: reason of another type",
         {"pair", "1"},
         R"({"error":"E","reason":2})",
         false,
         AcceptRequest{"1"},
         "",
         "lumenvale-host: E\n",
         1},
        {"pair: error without reason",
         {"pair", "1"},
         R"({"error":"E"})",
         false,
         AcceptRequest{"1"},
         "",
         "lumenvale-host: E\n",
         1},
        {"pair with the pipe failing",
         {"pair", "1"},
         "access denied: run it from an Administrator prompt",
         true,
         AcceptRequest{"1"},
         "",
         "lumenvale-host: access denied: run it from an Administrator prompt\n",
         1},
        {"pair with a code that is not text",
         {"pair", "12\xff"},
         "{}",
         false,
         std::nullopt,
         "",
         "lumenvale-host: the arguments must be valid UTF-8 text\n",
         1},
        {"forget without a device",
         {"forget"},
         "{}",
         false,
         std::nullopt,
         "",
         "lumenvale-host: usage: lumenvale-host forget <device name, or the start of its key>\n",
         1},
        {"forget joins its arguments",
         {"forget", "Ann's", "old  phone"},
         R"({"ended":1,"forgot":"Ann"})",
         false,
         ForgetRequest{"Ann's old  phone"},
         "Forgot Ann: it needs pairing again to connect. Its open session was ended.\n",
         "",
         0},
        {"forget with ended 0",
         {"forget", "x"},
         R"({"ended":0,"forgot":"X"})",
         false,
         ForgetRequest{"x"},
         "Forgot X: it needs pairing again to connect.\n",
         "",
         0},
        {"forget with ended true",
         {"forget", "x"},
         R"({"ended":true,"forgot":"X"})",
         false,
         ForgetRequest{"x"},
         "Forgot X: it needs pairing again to connect.\n",
         "",
         0},
        {"forget with ended 2.0",
         {"forget", "x"},
         R"({"ended":2.0,"forgot":"X"})",
         false,
         ForgetRequest{"x"},
         "Forgot X: it needs pairing again to connect.\n",
         "",
         0},
        {"forget with ended 3",
         {"forget", "x"},
         R"({"ended":3})",
         false,
         ForgetRequest{"x"},
         "Forgot the device: it needs pairing again to connect. Its open session was ended.\n",
         "",
         0},
        {"forget answered with an error",
         {"forget", "x"},
         R"({"error":"no paired device is called x"})",
         false,
         ForgetRequest{"x"},
         "",
         "lumenvale-host: no paired device is called x\n",
         1},
        {"console on",
         {"console", "on"},
         R"({"console":true})",
         false,
         ConsoleRequest{true},
         std::string(console_on),
         "",
         0},
        {"console off",
         {"console", "off", "more"},
         R"({"console":false})",
         false,
         ConsoleRequest{false},
         "Console is off: no phone can open a shell here, and open ones ended.\n",
         "",
         0},
        {"console ON",
         {"console", "ON"},
         "{}",
         false,
         std::nullopt,
         "",
         "lumenvale-host: usage: lumenvale-host console on|off\n",
         1},
        {"console without argument",
         {"console"},
         "{}",
         false,
         std::nullopt,
         "",
         "lumenvale-host: usage: lumenvale-host console on|off\n",
         1},
        {"console answered with an error",
         {"console", "off"},
         R"({"error":"This computer has no Console."})",
         false,
         ConsoleRequest{false},
         "",
         "lumenvale-host: This computer has no Console.\n",
         1},
        {"version",
         {"version"},
         "{}",
         false,
         std::nullopt,
         cat({"Lumenvale Host ", host_version_text(), "\n"}),
         "",
         0},
        {"--version",
         {"--version", "extra"},
         "{}",
         false,
         std::nullopt,
         cat({"Lumenvale Host ", host_version_text(), "\n"}),
         "",
         0},
    };
}

class CommandLine : public ::testing::TestWithParam<Row> {};

TEST_P(CommandLine, PrintsAndExitsAsTheTableSays) {
    const Row& row = GetParam();
    std::vector<Request> sent;
    const HostPipeConnector connect =
        [&](const Request& request) -> std::expected<json::Value, std::string> {
        sent.push_back(request);
        if (row.pipe_fails) return std::unexpected(row.answer);
        auto value = json::parse(row.answer);
        if (!value) return std::unexpected(std::string("bad canned answer"));
        return std::move(*value);
    };
    std::ostringstream out, err;
    const int code = run_host_main(row.args, {out, err}, connect);
    EXPECT_EQ(out.str(), row.out);
    EXPECT_EQ(err.str(), row.err);
    EXPECT_EQ(code, row.code);
    if (row.sent) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent.front(), *row.sent);
    } else {
        EXPECT_TRUE(sent.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Golden, CommandLine, ::testing::ValuesIn(golden_rows()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : info.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(CommandLine, UsageTextIsByteExact) {
    EXPECT_EQ(
        usage_text,
        "usage: lumenvale-host install | uninstall | status | pair <code> | forget <device> | "
        "send [--quiet] [--to <phone>] <files> | console on|off | tray | --version\n");
    EXPECT_EQ(usage_text.size(), 159u);
}

TEST(CommandLine, VersionIsPackageVersionAndShortRevision) {
    const std::string version(host_version_text());
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(0\.1\.0 \([0-9a-f]{8}\))"))) << version;
}

TEST(CommandLine, VerbsOfLaterSubsystemsFailWithOneLine) {
    for (const std::string verb : {"send", "tray", "install", "uninstall", "--service"}) {
        std::vector<std::string> args{verb, "file.txt"};
        std::ostringstream out, err;
        bool asked = false;
        const int code = run_host_main(args, {out, err}, [&](const Request&) {
            asked = true;
            return std::expected<json::Value, std::string>(json::Value());
        });
        EXPECT_EQ(code, 1) << verb;
        EXPECT_EQ(out.str(), "");
        const std::string printed = err.str();
        EXPECT_TRUE(printed.starts_with("lumenvale-host: " + verb + " isn't available yet: "))
            << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
        EXPECT_FALSE(asked);
    }
}

TEST(CommandLine, PairingReasonsMapToTheirIndex) {
    EXPECT_EQ(match_pairing_reason("noneWaiting"), 0);
    EXPECT_EQ(match_pairing_reason("noMatch"), 1);
    EXPECT_EQ(match_pairing_reason("several"), 2);
    EXPECT_EQ(match_pairing_reason("gone"), 3);
    EXPECT_EQ(match_pairing_reason("Gone"), std::nullopt);
    EXPECT_EQ(match_pairing_reason(""), std::nullopt);
}

}  // namespace
}  // namespace lumenvale::host
