// The command lines of the test peers (the test relay, the fake Mac): a missing value, an unknown
// option or a value that does not read ends the program with status 2 and one line that says
// what is wrong, before it listens or writes anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lumenvale-net/bin/lumenvaled/tests/child_peer.h"

namespace lumenvale::daemon::testing {
namespace {

TEST(TestPeerArguments, AMistakeEndsTheProgramWithStatusTwoAndSaysWhat) {
    TempFolder folder;
    const std::string ca = folder.path() + "/ca";
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{LV_FAKE_MAC, "--name"}, "lumenvale-fake-mac: --name needs a value\n"},
        {{LV_FAKE_MAC, "--away", "--frobnicate"}, "lumenvale-fake-mac: can't use --frobnicate\n"},
        {{LV_FAKE_MAC, "--hold", "soon"}, "lumenvale-fake-mac: --hold takes a number, not \"soon\"\n"},
        {{LV_FAKE_MAC, "--expires-in", "5s"},
         "lumenvale-fake-mac: --expires-in takes a number, not \"5s\"\n"},
        {{LV_FAKE_MAC, "--listen", "127.0.0.1:http"},
         "lumenvale-fake-mac: --listen takes an address and a port (\"127.0.0.1:0\"), not "
         "\"127.0.0.1:http\"\n"},
        {{LV_FAKE_MAC, "--listen", "localhost:0"},
         "lumenvale-fake-mac: --listen takes an IP address, not \"localhost\"\n"},
        {{LV_TEST_RELAY, "--name", "relay"}, "lumenvale-test-relay: --ca-dir is needed\n"},
        {{LV_TEST_RELAY, "--ca-dir"}, "lumenvale-test-relay: --ca-dir needs a value\n"},
        {{LV_TEST_RELAY, "--ca-dir", ca, "--listen", "127.0.0.1:65536"},
         "lumenvale-test-relay: --listen takes an address and a port (\"127.0.0.1:0\"), not "
         "\"127.0.0.1:65536\"\n"},
        {{LV_TEST_RELAY, "--ca-dir", ca, "--drop-after", "3x"},
         "lumenvale-test-relay: --drop-after takes a whole number, not \"3x\"\n"},
        {{LV_TEST_RELAY, "--ca-dir", ca, "--loud"}, "lumenvale-test-relay: can't use --loud\n"},
    };
    for (const Case& c : cases) {
        const RunResult result = run_program(c.argv);
        const std::string label = c.argv.back();
        EXPECT_EQ(result.status, 2) << label;
        EXPECT_EQ(result.err, c.error) << label;
        EXPECT_EQ(result.out, "") << label;
    }
    // The relay read its whole command line before it made its certificate authority.
    EXPECT_FALSE(std::filesystem::exists(ca));
}

}  // namespace
}  // namespace lumenvale::daemon::testing
