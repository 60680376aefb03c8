// The built lumenvale-host as a real process: its command line against a real helper in a
// sandbox LV_ROOT, and the helper's refusals of data folders and key files that are not safe.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "host/src/common/text.h"
#include "host/src/store/device_book.h"
#include "host/src/tray/pairing_window.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/recorders.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-base/src/crypto.h"
#include "platform/src/elevation.h"
#include "platform/src/local_pipe.h"
#include "platform/src/socket_handover.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::RootSandbox;
using testing::RunResult;

constexpr std::string_view usage =
    "usage: lumenvale-host install | uninstall | status | pair <code> | forget <device> | send "
    "[--quiet] [--to <phone>] <files> | console on|off | tray | --version\n";
constexpr std::string_view console_off_status =
    "Console is off (lumenvale-host console on turns it on).\n";
constexpr std::string_view console_on =
    "Console is on: paired phones can open a login shell as whoever is signed in at this PC.\n";

void expect_run(const RunResult& result, std::string_view out, std::string_view err, int code) {
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.code, code);
}

class HostProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(installed().parent_path());
        std::filesystem::copy_file(testing::built_host_program(), installed());
    }

    std::filesystem::path installed() const { return sandbox.roots.installed_host_program(); }
    std::filesystem::path data_folder() const { return sandbox.roots.host_data_folder; }
    std::vector<std::string> environment() const {
        return {sandbox.environment(), "COMPUTERNAME=DESK"};
    }

    // Runs the built (not installed) program as a verb would be run from a prompt.
    RunResult run(const std::vector<std::string>& args) {
        return testing::run_program(testing::built_host_program(), args, environment());
    }

    // Starts the helper from `program` and waits until its control pipe answers.
    std::unique_ptr<testing::HelperProcess> start_helper(const std::filesystem::path& program) {
        auto helper = std::make_unique<testing::HelperProcess>(
            program, std::vector<std::string>{"--port", "0"}, environment(),
            sandbox.path() / "helper.err");
        EXPECT_TRUE(testing::wait_for_socket(sandbox.roots.pipe_path(platform::host_pipe_name)))
            << read_file(sandbox.path() / "helper.err");
        return helper;
    }

    std::string read_file(const std::filesystem::path& path) { return testing::read_file(path); }

    // The status fingerprint of the helper's identity file.
    std::string fingerprint() {
        const std::string text = read_file(data_folder() / "identity");
        const base::Bytes secret = decode_hex_pairs(trim_white_space(text));
        EXPECT_EQ(secret.size(), 32u);
        const base::Secret<32> seed(std::span<const std::uint8_t, 32>(secret.data(), 32));
        return lower_hex(base::crypto::sha256(base::crypto::ed25519_public_key(seed)));
    }

    RootSandbox sandbox;
};

TEST_F(HostProgram, CommandLineWithoutAHelper) {
    expect_run(run({}), "", usage, 2);
    expect_run(run({"Status"}), "", usage, 2);
    expect_run(run({"console", "ON"}), "", "lumenvale-host: usage: lumenvale-host console on|off\n",
               1);
    expect_run(run({"status"}), "",
               "lumenvale-host: Lumenvale Host isn't running: install it with `lumenvale-host "
               "install`, or start the Lumenvale Host service\n",
               1);
    const RunResult version = run({"--version"});
    EXPECT_TRUE(
        std::regex_match(version.out, std::regex(R"(Lumenvale Host 0\.1\.0 \([0-9a-f]{8}\)\n)")))
        << version.out;
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(run({"version"}).out, version.out);
}

TEST_F(HostProgram, VerbsAgainstARunningHelper) {
    auto helper = start_helper(installed());
    const std::string header = "DESK (" + fingerprint() + "), port 0\n";
    expect_run(run({"status"}),
               header + "No paired devices yet.\n" + std::string(console_off_status), "", 0);
    expect_run(run({"pair"}), header + "No paired devices yet.\n" + std::string(console_off_status),
               "", 0);
    expect_run(run({"console", "on"}), console_on, "", 0);
    EXPECT_EQ(read_file(data_folder() / "settings.json"), R"({"console":true})");
    expect_run(run({"status"}), header + "No paired devices yet.\n" + std::string(console_on), "",
               0);
    expect_run(run({"pair", "123 456", "ignored"}), "",
               "lumenvale-host: no phone is waiting to pair: start pairing on the phone first\n",
               3);
    expect_run(run({"forget", "Some", "Phone"}), "",
               "lumenvale-host: no paired device is called Some Phone\n", 1);
    EXPECT_EQ(helper->stop(), 0);
    const std::string log = read_file(sandbox.path() / "helper.err");
    EXPECT_TRUE(log.ends_with(" stopping\n")) << log;
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d DESK \([0-9a-f]{16}\) listening on port 0\n)")))
        << log;
}

TEST_F(HostProgram, ForgetRewritesTheDeviceBook) {
    std::filesystem::create_directories(data_folder());
    const std::string ann(64, 'a'), bo(64, 'b');
    testing::write_file(data_folder() / "trusted.json",
                        write_trusted_devices({{ann, "Ann", 1}, {bo, "Bo\x1b[2J", 2}}));
    auto helper = start_helper(installed());
    expect_run(run({"status"}),
               "DESK (" + fingerprint() +
                   "), port 0\nPaired devices:\n  Ann  (key aaaaaaaaaaaa)\n  Bo\xEF\xBF\xBD[2J  "
                   "(key bbbbbbbbbbbb)\n" +
                   std::string(console_off_status),
               "", 0);
    expect_run(run({"forget", "  ANN "}), "Forgot Ann: it needs pairing again to connect.\n", "",
               0);
    EXPECT_EQ(read_file(data_folder() / "trusted.json"),
              "[\n  {\n    \"public_key\": \"" + bo +
                  "\",\n    \"name\": \"Bo\\u001b[2J\",\n    \"paired_at\": 2\n  }\n]");
}

TEST_F(HostProgram, HelperOutsideTheInstallFolderIsNotTrusted) {
    auto helper = start_helper(testing::built_host_program());
    expect_run(run({"status"}), "",
               "lumenvale-host: something other than Lumenvale Host is answering on its pipe; "
               "restart the Lumenvale Host service\n",
               1);
}

// The pairing window runs `pair` elevated and shows why it failed: a helper that could not save
// the phone is no helper that did not answer. A real elevator program (a script that runs the
// program in the sandbox's environment), the real verb and the real helper.
TEST_F(HostProgram, ThePairingWindowSaysWhyAPairingWasNotSaved) {
    const std::filesystem::path elevator = sandbox.path() / "elevator";
    std::string script = "#!/bin/sh\nexec /usr/bin/env";
    for (const std::string& entry : environment()) script += " '" + entry + "'";
    testing::write_file(elevator, script + " \"$@\"\n");
    ASSERT_EQ(::chmod(elevator.c_str(), 0755), 0);
    ASSERT_EQ(::setenv(std::string(platform::elevator_variable).c_str(), elevator.c_str(), 1), 0);
    struct Unset {
        ~Unset() { ::unsetenv(std::string(platform::elevator_variable).c_str()); }
    } unset;
    const auto pair_in_window = [&](const std::string& code) {
        return tray::pair_result_status(platform::run_elevated(installed(), {"pair", code}));
    };
    const tray::PairStatus no_answer{tray::PairStatus::message,
                                     "Lumenvale Host didn't answer. Try again in a moment."};

    // No helper: the verb fails on the pipe, and the window says the helper did not answer.
    EXPECT_EQ(pair_in_window("123456"), no_answer);

    // A helper whose device list cannot be written: trusted.json is a folder once it runs.
    const auto listener = testing::listen_on_loopback();
    ASSERT_GE(listener.fd, 0);
    testing::HelperProcess helper(installed(), {}, environment(), sandbox.path() / "helper.err",
                                  {listener.fd});
    auto info = platform::duplicate_socket(listener.fd, helper.pid(), 3);
    ASSERT_TRUE(info);
    helper.write_input("listen " + lower_hex(*info) + "\nstart\n");
    ASSERT_TRUE(testing::wait_for_socket(sandbox.roots.pipe_path(platform::host_pipe_name)))
        << read_file(sandbox.path() / "helper.err");
    std::filesystem::create_directories(data_folder() / "trusted.json");

    auto phone = phone::PhoneClient::connect("127.0.0.1", listener.port);
    ASSERT_TRUE(phone) << phone.error();
    ASSERT_TRUE(
        phone->handshake(phone::new_phone_identity("Ann's phone"), proto::HandshakeMode::Plain));
    ASSERT_TRUE(phone->send_message(proto::cases::PairingConfirmed{}));
    ASSERT_TRUE(testing::eventually(
        [&] {
            return read_file(sandbox.path() / "helper.err").find("Ann's phone is waiting to pair") !=
                   std::string::npos;
        },
        30s));
    EXPECT_EQ(pair_in_window(phone->code()),
              (tray::PairStatus{tray::PairStatus::message,
                                "Ann's phone isn't paired: couldn't save the device list: Is a "
                                "directory (os error 21)"}))
        << read_file(sandbox.path() / "helper.err");
    EXPECT_EQ(helper.stop(), 0);
    ::close(listener.fd);
}

// ---- the helper's start-up refusals

class HelperStartup : public HostProgram {
  protected:
    RunResult start(const std::filesystem::path& dir, const std::string& port = "0") {
        return testing::run_program(installed(), {"helper", "--dir", dir.string(), "--port", port},
                                    environment());
    }
};

TEST_F(HelperStartup, BadPortValues) {
    for (const std::string port : {"65536", "-1", "", "+", "12a", "1e3"}) {
        expect_run(start(sandbox.path() / "data", port), "", "lumenvale-host: bad --port\n", 1);
    }
    // "+80" is a port; the helper then starts and stops at the end of its input.
    EXPECT_EQ(start(sandbox.path() / "data", "+80").code, 0);
}

TEST_F(HelperStartup, DataFolderThatIsALinkOrSomeoneElses) {
    const auto real = sandbox.path() / "real";
    std::filesystem::create_directories(real);
    const auto link = sandbox.path() / "link";
    std::filesystem::create_directory_symlink(real, link);
    expect_run(start(link), "",
               "lumenvale-host: can't use " + link.string() + ": the service folder is a link\n",
               1);

    const auto foreign = sandbox.path() / "foreign";
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), testing::other_uid, testing::other_uid), 0);
    expect_run(start(foreign), "",
               "lumenvale-host: can't use " + foreign.string() +
                   ": not owned by SYSTEM or Administrators\n",
               1);
    EXPECT_FALSE(std::filesystem::exists(foreign / "identity"));
}

TEST_F(HelperStartup, IdentityThatIsNotSafe) {
    const auto dir = sandbox.path() / "data";
    const auto identity = dir / "identity";
    const std::string refused = "lumenvale-host: " + identity.string() +
                                " isn't safe to use (a link, or someone else's file)\n";
    std::filesystem::create_directories(dir);

    std::filesystem::create_directory(identity);  // a folder
    expect_run(start(dir), "", refused, 1);
    std::filesystem::remove(identity);

    testing::write_file(dir / "elsewhere", std::string(64, '1'));
    std::filesystem::create_symlink(dir / "elsewhere", identity);  // a link
    expect_run(start(dir), "", refused, 1);
    std::filesystem::remove(identity);

    testing::write_file(identity, std::string(64, '1'));  // someone else's file
    ASSERT_EQ(::chown(identity.c_str(), testing::other_uid, testing::other_uid), 0);
    expect_run(start(dir), "", refused, 1);
    std::filesystem::remove(identity);

    std::filesystem::create_symlink(dir / "nowhere", identity);  // a link that leads nowhere
    const RunResult dangling = start(dir);
    EXPECT_TRUE(dangling.err.starts_with("lumenvale-host: can't save " + identity.string() + ": "))
        << dangling.err;
    EXPECT_EQ(dangling.code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST_F(HelperStartup, IdentityFileForms) {
    const auto dir = sandbox.path() / "data";
    std::filesystem::create_directories(dir);
    const auto identity = dir / "identity";
    testing::write_file(identity, std::string(63, 'a'));
    ::chmod(identity.c_str(), 0600);
    expect_run(start(dir), "", "lumenvale-host: " + identity.string() + " isn't a key\n", 1);
    testing::write_file(identity, "");
    expect_run(start(dir), "", "lumenvale-host: " + identity.string() + " isn't a key\n", 1);

    // Upper case with a line feed is the same key as lower case.
    testing::write_file(identity, std::string(64, 'A') + "\n");
    EXPECT_EQ(start(dir).code, 0);
    EXPECT_EQ(read_file(identity), std::string(64, 'A') + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(identity.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HelperStartup, NewIdentityIsMadeOnceAndKept) {
    const auto dir = sandbox.path() / "fresh" / "data";
    EXPECT_EQ(start(dir).code, 0);
    const std::string first = read_file(dir / "identity");
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
    struct stat info {};
    ASSERT_EQ(::stat((dir / "identity").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(start(dir).code, 0);
    EXPECT_EQ(read_file(dir / "identity"), first);
}

TEST_F(HelperStartup, BrokenDeviceBookStopsTheHelper) {
    const auto dir = sandbox.path() / "data";
    std::filesystem::create_directories(dir);
    testing::write_file(dir / "trusted.json", R"([{"public_key":"k","name":"A"}])");
    expect_run(start(dir), "",
               "lumenvale-host: trusted.json: missing field `paired_at` at line 1 column 30\n", 1);
}

}  // namespace
}  // namespace lumenvale::host
