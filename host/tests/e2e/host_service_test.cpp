// The host service as a real process, started as the service manager starts it: it listens
// itself, hands the sockets to a real helper (which a real phone then reaches), starts the tray
// as the signed-in user, follows the session that has the screen, starts a helper that was
// killed again, ends copies of itself an earlier run left behind, and stops on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/tray_process.h"
#include "platform/src/processes.h"
#include "platform/tests/support/xvfb.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// A TCP port nothing listens on now.
std::uint16_t free_port() {
    const auto listener = testing::listen_on_loopback();
    ::close(listener.fd);
    return listener.port;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The seat records of the login manager, in the sandbox: `session` active, `uid` signed in.
void write_seat(const platform::PlatformRoots& roots, const std::string& session, uid_t uid,
                const std::string& session_class = "user", const std::string& display = {}) {
    const fs::path records = roots.sandbox / "run" / "systemd";
    fs::create_directories(records / "seats");
    fs::create_directories(records / "sessions");
    const auto write = [](const fs::path& path, const std::string& text) {
        const fs::path part = path.string() + ".new";
        std::ofstream(part) << text;
        ::chmod(part.c_str(), 0644);
        fs::rename(part, path);
    };
    write(records / "sessions" / session,
          "UID=" + std::to_string(uid) + "\nACTIVE=1\nCLASS=" + session_class +
              (display.empty() ? "\nTYPE=tty\n" : "\nTYPE=x11\nDISPLAY=" + display + "\n"));
    write(records / "seats" / "seat0",
          "IS_SEAT0=1\nACTIVE=" + session + "\nACTIVE_UID=" + std::to_string(uid) + "\n");
}

class HostService : public ::testing::Test {
  protected:
    void SetUp() override {
        installed = sandbox.roots.installed_host_program();
        fs::create_directories(installed.parent_path());
        fs::copy_file(testing::built_host_program(), installed);
        port = free_port();
    }
    void TearDown() override {
        if (service) {
            service.request_stop();
            if (!service.wait_for(60s)) service.terminate();
        }
    }

    // Starts `lumenvale-host --service` as the service manager would.
    void start_service(const std::vector<std::string>& extra = {}) {
        platform::ChildStart start;
        start.program = installed;
        start.arguments = {"--service"};
        start.environment = {sandbox.environment(), "COMPUTERNAME=DESK",
                             "INVOCATION_ID=0123456789abcdef0123456789abcdef",
                             "LV_PHONE_PORT=" + std::to_string(port),
                             "PATH=/usr/local/bin:/usr/bin:/bin"};
        start.environment.insert(start.environment.end(), extra.begin(), extra.end());
        journal = platform::UniqueFd(::open((sandbox.path() / "journal").c_str(),
                                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        start.standard_output = journal.get();
        auto started = platform::start_child(start);
        ASSERT_TRUE(started) << started.error().text();
        service = std::move(*started);
    }
    std::string log() const { return read_file(sandbox.roots.host_data_folder / "host.log"); }
    // Waits until host.log holds `text` `times` times.
    bool log_has(const std::string& text, std::size_t times = 1,
                 std::chrono::seconds limit = 90s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count_of(log(), text) >= times) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::vector<pid_t> helpers() const {
        return testing::processes_running(0, installed.string() + " helper");
    }

    testing::RootSandbox sandbox;
    fs::path installed;
    std::uint16_t port = 0;
    platform::ProcessHandle service;
    platform::UniqueFd journal;
};

TEST_F(HostService, HandsItsSocketsToAHelperThatIsStartedAgainWhenKilled) {
    start_service();
    ASSERT_TRUE(log_has("started the Host in session console")) << log();
    ASSERT_TRUE(log_has(") listening on port " + std::to_string(port))) << log();
    EXPECT_NE(log().find(" the service started\n"), std::string::npos) << log();

    // A phone reaches the helper through the socket the service holds.
    auto phone = phone::PhoneClient::connect("127.0.0.1", port);
    ASSERT_TRUE(phone) << phone.error();
    ASSERT_TRUE(
        phone->handshake(phone::new_phone_identity("Ann's phone"), proto::HandshakeMode::Plain))
        << log();
    EXPECT_TRUE(log_has("Ann's phone is waiting to pair")) << log();

    // The helper runs as the superuser without capabilities, and cannot gain any.
    auto running = helpers();
    ASSERT_EQ(running.size(), 1u) << log();
    const auto privileges = platform::query_process_privileges(running.front());
    ASSERT_TRUE(privileges);
    EXPECT_EQ(privileges->effective, 0u);
    EXPECT_EQ(privileges->permitted, 0u);
    EXPECT_EQ(privileges->bounding, 0u);
    EXPECT_TRUE(privileges->no_new_privs);

    // Killed, it comes back (at once, or 5 s later when it ran under 10 s).
    ::kill(running.front(), SIGKILL);
    ASSERT_TRUE(log_has("the Host in session console stopped")) << log();
    ASSERT_TRUE(log_has("started the Host in session console", 2)) << log();
    ASSERT_TRUE(log_has(") listening on port " + std::to_string(port), 2)) << log();
    auto again = phone::PhoneClient::connect("127.0.0.1", port);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(
        again->handshake(phone::new_phone_identity("Ann's phone"), proto::HandshakeMode::Plain));

    // SIGTERM stops the service, which stops its helper first.
    const pid_t second = helpers().front();
    service.request_stop();
    ASSERT_TRUE(service.wait_for(60s));
    EXPECT_TRUE(log().ends_with(" the service stopped\n")) << log();
    EXPECT_EQ(::kill(second, 0), -1);
    EXPECT_NE(log().find(" stopping\n"), std::string::npos) << log();
}

TEST_F(HostService, APortInUseIsReportedOnceUntilItIsFree) {
    // Another program holds the phone port on all addresses.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    start_service();
    const std::string failure = "can't listen on port " + std::to_string(port) +
                                " (Address already in use (os error 98)); another program may "
                                "have it. Trying again";
    ASSERT_TRUE(log_has(failure)) << log();
    // At least two more attempts pass without another report and without a helper.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(count_of(log(), failure), 1u);
    EXPECT_TRUE(helpers().empty());
    ::close(holder);
    ASSERT_TRUE(log_has("port " + std::to_string(port) + " is free again")) << log();
    ASSERT_TRUE(log_has("started the Host in session console")) << log();
}

TEST_F(HostService, TheTrayRunsAsTheSignedInUserAndTheHelperMovesWithTheScreen) {
    write_seat(sandbox.roots, "2", testing::other_uid);
    const fs::path profile = sandbox.roots.user_profile("nobody");
    fs::create_directories(profile);
    ASSERT_EQ(::chown(profile.c_str(), testing::other_uid, testing::other_uid), 0);
    start_service();
    ASSERT_TRUE(log_has("started the Host in session 2")) << log();
    const std::string tray_command = installed.string() + " tray";
    std::vector<pid_t> trays;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         trays.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
        trays = testing::processes_running(testing::other_uid, tray_command);
    ASSERT_EQ(trays.size(), 1u) << log();
    const std::string environment =
        read_file("/proc/" + std::to_string(trays.front()) + "/environ");
    for (const std::string& entry : std::vector<std::string>{
             "USER=nobody", "LOGNAME=nobody", "HOME=" + profile.string(), sandbox.environment()})
        EXPECT_NE(environment.find(entry + '\0'), std::string::npos) << entry;
    EXPECT_EQ(environment.find("INVOCATION_ID="), std::string::npos);

    // Another session takes the screen: the helper moves there in the same pass, the tray ends.
    const pid_t first_helper = helpers().front();
    write_seat(sandbox.roots, "3", testing::other_uid);
    ASSERT_TRUE(log_has("session 3 has the screen now; moving the Host there")) << log();
    ASSERT_TRUE(log_has("started the Host in session 3")) << log();
    EXPECT_EQ(::kill(first_helper, 0), -1);
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         ::kill(trays.front(), 0) == 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
    }
    EXPECT_EQ(::kill(trays.front(), 0), -1);
    // The sign-in screen of another session: the helper follows, and no tray starts there.
    write_seat(sandbox.roots, "c4", 110, "greeter");
    ASSERT_TRUE(log_has("started the Host in session c4")) << log();
}

TEST_F(HostService, APhonePairsAndSeesTheDisplayOfTheSignedInSession) {
    // The session's display is private to this test; the service learns of it only from the
    // login manager's records, never from its own environment.
    platform::testing::Xvfb x(640, 480);
    ASSERT_TRUE(x.ready()) << x.failure();
    write_seat(sandbox.roots, "2", testing::other_uid, "user", x.name());
    start_service();
    ASSERT_TRUE(log_has("started the Host in session 2")) << log();
    ASSERT_TRUE(log_has(") listening on port " + std::to_string(port))) << log();

    // The phone simulator, its lines into a file.
    const fs::path lines = sandbox.path() / "phone.out";
    const fs::path frame = sandbox.path() / "frame.pgm";
    const platform::UniqueFd out(
        ::open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::ChildStart phone_start;
    phone_start.program = LV_PHONE_SIMULATOR;
    phone_start.arguments = {"--port",      std::to_string(port), "--name",
                             "Ann's phone", "--save-frame",       frame.string()};
    phone_start.environment = {"PATH=/usr/bin:/bin"};
    phone_start.standard_output = out.get();
    auto phone = platform::start_child(phone_start);
    ASSERT_TRUE(phone) << phone.error().text();
    const auto line_starting = [&](const std::string& start) -> std::string {
        for (auto deadline = std::chrono::steady_clock::now() + 90s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            std::istringstream text(read_file(lines));
            for (std::string line; std::getline(text, line);)
                if (line.starts_with(start)) return line;
        }
        return {};
    };
    const std::string code = line_starting("code ");
    ASSERT_FALSE(code.empty()) << read_file(lines) << log();
    // An administrator pairs it through the helper the service started.
    testing::RunResult paired;
    for (int attempt = 0; attempt < 50; ++attempt) {
        paired = testing::run_program(installed, {"pair", code.substr(5)}, {sandbox.environment()});
        if (paired.code == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(paired.code, 0) << paired.err;
    EXPECT_EQ(line_starting("welcome "), "welcome DESK displays 1") << read_file(lines) << log();
    EXPECT_EQ(line_starting("frame "), "frame 640 480 " + frame.string())
        << read_file(lines) << log();
    EXPECT_TRUE(read_file(frame).starts_with("P5\n640 480\n")) << read_file(lines);
    phone->terminate();
    phone->wait_for(10s);
}

TEST_F(HostService, EndsOrphanedCopiesOfItselfAndSparesTheOthers) {
    // This test takes in orphans, as the service manager does for the services it runs.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path elsewhere = sandbox.path() / "elsewhere" / "lumenvale-host";
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(installed, elsewhere);
    const auto environment = sandbox.environment();
    // The orphans' standard input stays open while the test runs (its end would stop them).
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const platform::UniqueFd input_read(input[0]), input_write(input[1]);
    // Starts `program helper --port 0` whose parent ends at once: the helper is an orphan.
    const auto orphan = [&](const fs::path& program, const std::string& dir) {
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        std::string path = program.string();
        std::string env = environment;
        std::vector<std::string> words{path, "helper", "--port", "0", "--dir", dir};
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        char* envp[] = {env.data(), nullptr};
        const pid_t middle = ::fork();
        if (middle == 0) {
            const pid_t helper = ::fork();
            if (helper == 0) {
                ::dup2(input_read.get(), STDIN_FILENO);
                ::execve(path.c_str(), argv.data(), envp);
                ::_exit(127);
            }
            if (::write(ready[1], &helper, sizeof helper) != sizeof helper) ::_exit(1);
            ::_exit(0);
        }
        pid_t helper = -1;
        EXPECT_EQ(::read(ready[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
        ::close(ready[0]);
        ::close(ready[1]);
        ::waitpid(middle, nullptr, 0);
        return helper;
    };
    const pid_t orphaned = orphan(installed, (sandbox.path() / "d1").string());
    const pid_t other_folder = orphan(elsewhere, (sandbox.path() / "d2").string());
    // One started from a shell that still runs (the shell's own command follows the helper, so
    // the shell stays its parent).
    platform::ChildStart shell_start;
    shell_start.program = "/bin/sh";
    shell_start.arguments = {"-c", "\"$0\" helper --port 0 --dir \"$1\"; :", installed.string(),
                             (sandbox.path() / "d3").string()};
    shell_start.environment = {environment};
    shell_start.standard_input = input_read.get();
    auto shell = platform::start_child(shell_start);
    ASSERT_TRUE(shell) << shell.error().text();
    std::vector<pid_t> under_shell;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         under_shell.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
        under_shell = testing::processes_running(
            0, installed.string() + " helper --port 0 --dir " + (sandbox.path() / "d3").string());
    ASSERT_EQ(under_shell.size(), 1u);

    start_service();
    ASSERT_TRUE(log_has("started the Host in session console")) << log();
    EXPECT_EQ(count_of(log(), "ending a Host left running in session console"), 1u) << log();
    // The orphan was ended: this process reaps it.
    int status = 0;
    EXPECT_EQ(::waitpid(orphaned, &status, 0), orphaned);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(::kill(other_folder, 0), 0);
    EXPECT_EQ(::kill(under_shell.front(), 0), 0);
    ::kill(other_folder, SIGKILL);
    ::waitpid(other_folder, nullptr, 0);
    ::kill(under_shell.front(), SIGKILL);
    shell->wait_for(10s);
}

TEST_F(HostService, RefusesToRunWhenTheServiceManagerDidNotStartIt) {
    const auto result = testing::run_program(installed, {"--service"}, {sandbox.environment()});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err,
              "lumenvale-host: --service is for Windows' service manager (not started by the "
              "service manager); use `lumenvale-host install`\n");
    EXPECT_FALSE(fs::exists(sandbox.roots.host_data_folder / "host.log"));
}

}  // namespace
}  // namespace lumenvale::host
