// The user commands through `run_cli` on a real folder: the command line's rules, the usage text
// byte for byte, the role, allow and remove commands with their answers and their effect on
// peers.json, and their refusals before any file is opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/daemon_cli.h"
#include "lumenvale-net/src/daemon_config.h"
#include "platform/src/daemon_files.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::net {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string usage =
    "Usage:\n"
    "  lumenvaled join [--name <name>]            join a Mac's network: paste the invite from "
    "its Add Computer window\n"
    "  lumenvaled status                          this computer and its paired devices\n"
    "  lumenvaled peers                           the paired devices\n"
    "  lumenvaled role auto|overseer|never        whether this computer helps others connect\n"
    "  lumenvaled allow <device> all|<rule>\u2026      what a device may reach here, e.g. tcp:22 "
    "udp:5353-5354\n"
    "  lumenvaled remove <device>                 unpair a device\n"
    "Each takes --dir <folder> (default: the service's folder).";

const std::string phone_key = "0a0b" + std::string(60, 'c');
const std::string other_key = "1402" + std::string(60, 'd');

using platform::testing::read_file;

class UserCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/lvd-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        context.peers = {&platform::system_daemon_files(platform::Accounts{::getuid(), ::getgid()}),
                         [](std::chrono::nanoseconds) {}, 99};
        context.clock = &clock;
        context.default_folder = dir / "not-there";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write_peers() {
        std::ofstream(dir / "peers.json")
            << R"({"peers":[{"name":"My Phone","public_key":")" + phone_key +
                   R"("},{"name":"Desk","public_key":")" + other_key +
                   R"("},{"name":"My Phone again","public_key":")" + phone_key + R"("}]})";
    }
    DaemonConfig peers() { return *parse_daemon_config(read_file(dir / "peers.json")); }

    // "{dir}" in an argument stands for the test's folder.
    std::pair<bool, std::string> run(std::vector<std::string> args) {
        for (auto& arg : args) {
            if (arg == "{dir}") arg = dir.string();
        }
        std::ostringstream out;
        auto done = run_cli(args, context, out);
        return {done.has_value(), done ? out.str() : done.error()};
    }

    base::ManualClock clock;
    fs::path dir;
    CliContext context;
};

TEST_F(UserCommands, TheCommandLinesRules) {
    write_peers();
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string text;
    };
    const std::string cant_use = "can't use \"--bogus\".\n" + usage;
    const std::vector<Case> cases = {
        {{"status", "--help", "--bogus"}, true, usage + "\n"},
        {{"status", "-h"}, true, usage + "\n"},
        {{"status", "--bogus", "--help"}, false, cant_use},
        {{"status", "--"}, false, "can't use \"--\".\n" + usage},
        {{"role", "--name", "x", "auto"}, false, "can't use \"--name\".\n" + usage},
        {{"join", "--name"}, false, "--name needs a name"},
        {{"status", "--dir"}, false, "--dir needs a folder"},
        {{"role", "--dir", "{dir}", "Auto"},
         false,
         "the role is auto (decide by itself), overseer (always help others connect) or never"},
        {{"role", "--dir", "{dir}"}, false, usage},
        {{"role", "--dir", "{dir}", "auto", "never"}, false, usage},
        {{"status", "--dir", "{dir}", "extra"}, false, usage},
        {{"allow", "--dir", "{dir}", "desk"}, false, usage},
        {{"remove", "--dir", "{dir}"}, false, usage},
        {{"bogus"}, false, usage},
        {{"allow", "--dir", "{dir}", "desk", "all", "tcp:22"},
         false,
         "\u201Call\u201D isn't a rule: use tcp:22, udp:5353-5354 or any:8765, or all"},
        {{"allow", "--dir", "{dir}", "desk", " TCP:9-8 "},
         false,
         "\u201Ctcp:9-8\u201D isn't a rule: use tcp:22, udp:5353-5354 or any:8765, or all"},
        {{"allow", "--dir", "{dir}", "phone"}, false, usage},
        {{"remove", "--dir", "{dir}", "nobody"},
         false,
         "no paired device called \u201Cnobody\u201D (see lumenvaled peers)"},
        // --dir may come anywhere; a later one replaces an earlier one.
        {{"--dir", "/nowhere", "role", "never", "--dir", "{dir}"}, true, "Role: never.\n"},
    };
    for (const auto& [args, ok, text] : cases) {
        const auto [done, got] = run(args);
        EXPECT_EQ(done, ok) << args.front() << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_EQ(got, text) << args.front() << " " << (args.size() > 1 ? args[1] : "");
    }
    // Refused rules and roles never reached the file: only the last case changed it.
    EXPECT_EQ(peers().role, "never");
    EXPECT_EQ(peers().peers.at(1).allow, std::vector<std::string>{});
}

TEST_F(UserCommands, RoleAllowAndRemoveChangePeersJson) {
    write_peers();
    // The second entry with the phone's key shares its host name and address: only the name
    // tells the two apart.
    EXPECT_EQ(run({"allow", "--dir", "{dir}", "10.77.10.12", "tcp:1"}).second,
              "more than one device matches \u201C10.77.10.12\u201D: use its .lumenvale name or "
              "address");
    EXPECT_EQ(run({"role", "--dir", "{dir}", "overseer"}), std::pair(true, "Role: overseer.\n"s));
    EXPECT_TRUE(peers().lighthouse);
    EXPECT_EQ(run({"role", "--dir", "{dir}", "auto"}), std::pair(true, "Role: auto.\n"s));
    EXPECT_FALSE(peers().lighthouse);

    EXPECT_EQ(run({"allow", "--dir", "{dir}", "my phone", " TCP:22 , udp:53-54", "tcp:22"}),
              std::pair(true,
                        "\u201CMy Phone\u201D may reach only tcp:22, udp:53-54, tcp:22 on this "
                        "computer.\n"s));
    EXPECT_EQ(peers().peers.at(0).allow,
              (std::vector<std::string>{"tcp:22", "udp:53-54", "tcp:22"}));
    EXPECT_EQ(peers().peers.at(2).allow, std::vector<std::string>{});  // the first entry only
    EXPECT_EQ(run({"allow", "--dir", "{dir}", " MY PHONE ", "ALL"}),
              std::pair(true, "\u201CMy Phone\u201D may reach everything on this computer.\n"s));
    EXPECT_EQ(peers().peers.at(0).allow, std::vector<std::string>{});
    EXPECT_EQ(run({"allow", "--dir", "{dir}", "desk", " , ", ","}),
              std::pair(true, "\u201CDesk\u201D may reach everything on this computer.\n"s));

    EXPECT_EQ(run({"remove", "--dir", "{dir}", "My Phone"}),
              std::pair(true,
                        "Removed \u201CMy Phone\u201D. To link again, make a new invite on "
                        "it.\n"s));
    ASSERT_EQ(peers().peers.size(), 1u);  // both entries with that key went
    EXPECT_EQ(peers().peers.at(0).name, "Desk");
}

}  // namespace
}  // namespace lumenvale::net
