// What an unprivileged local account (uid 65534) can do to a real helper in a sandbox LV_ROOT:
// files it plants in the data folder while that folder was open to it, temporary files it puts in
// the way of a save, and the pipes it connects to or claims first.
//
// Whatever it does, the helper must not change a file outside the data folder, trust a device or
// a setting it did not write itself, hang its start-up or a request, or leave the tray's
// `waiting` request unanswered; and `status` must tell the truth throughout.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/pairing/pipe_client.h"
#include "host/src/store/device_book.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-base/src/crypto.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::other_uid;
using testing::RunResult;
using Clock = std::chrono::steady_clock;

// The signed-in user whose tray asks the pairing pipe: an account of its own, not the hostile one.
constexpr uid_t tray_uid = 65533;

constexpr std::string_view console_off =
    "Console is off (lumenvale-host console on turns it on).\n";
constexpr std::string_view console_on =
    "Console is on: paired phones can open a login shell as whoever is signed in at this PC.\n";
constexpr std::string_view console_switched_off =
    "Console is off: no phone can open a shell here, and open ones ended.\n";

// A helper that reads only what a valid file can hold stays far below this, whatever was planted.
// How far above a helper that reads nothing at all (a few hundred MiB under the sanitizers, and
// growing with the program) a helper that met a planted file may go: far less than any planted
// file it might have read whole.
constexpr long peak_memory_margin_kib = 64 * 1024;

// How long a wait for a helper or a verb may last before it counts as a hang: far longer than a
// loaded machine needs for what the tests wait for.
constexpr std::chrono::seconds hang_limit{60};

const std::string attacker_key(64, 'e');

std::string attacker_book() {
    return write_trusted_devices({{attacker_key, "attacker phone", 1}});
}

// Every file and named pipe the hostile account makes, made as that account.
bool write_as_is(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return written;
}

struct FileState {
    fs::path path;
    std::string content;
    mode_t mode = 0;
    uid_t owner = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

FileState state_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {path, testing::read_file(path), static_cast<mode_t>(info.st_mode & 07777), info.st_uid};
}

// One sandbox with an installed host program, a data folder that was open to every account
// before the helper first protected it, and a folder outside it.
class Scene {
  public:
    Scene() {
        fs::create_directories(sandbox.roots.installed_host_program().parent_path());
        fs::copy_file(testing::built_host_program(), sandbox.roots.installed_host_program());
        fs::create_directories(data());
        ::chmod(sandbox.roots.program_data.c_str(), 0755);
        ::chmod(data().c_str(), 0777);
        fs::create_directories(outside());
        ::chmod(outside().c_str(), 0777);
    }

    fs::path data() const { return sandbox.roots.host_data_folder; }
    fs::path outside() const { return sandbox.path() / "outside"; }
    fs::path run() const { return sandbox.roots.runtime_folder; }
    fs::path log_file() const { return sandbox.path() / "helper.err"; }
    std::vector<std::string> environment() const {
        return {sandbox.environment(), "COMPUTERNAME=DESK"};
    }

    // Runs `plant` as the hostile account.
    void as_hostile(const std::function<bool()>& plant) const {
        ASSERT_EQ(testing::run_as(other_uid, [&] { return plant() ? 0 : 1; }), 0);
    }
    // A file outside the data folder that must come through unchanged.
    void keep(const fs::path& path) { kept_.push_back(state_of(path)); }
    void expect_kept() const {
        for (const FileState& before : kept_)
            EXPECT_EQ(state_of(before.path), before) << before.path;
    }

    // "{data}", "{outside}" and "{run}" in `text` replaced by the scene's folders.
    std::string expand(std::string text) const {
        for (const auto& [name, value] : {std::pair<std::string, fs::path>{"{data}", data()},
                                          {"{outside}", outside()},
                                          {"{run}", run()}}) {
            for (std::size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), value.string());
        }
        return text;
    }

    std::unique_ptr<testing::HelperProcess> start_helper(std::vector<std::string> args = {}) const {
        args.insert(args.end(), {"--port", "0"});
        return std::make_unique<testing::HelperProcess>(sandbox.roots.installed_host_program(),
                                                        args, environment(), log_file());
    }
    RunResult run_helper_to_its_end(std::vector<std::string> args) const {
        args.insert(args.begin(), "helper");
        args.insert(args.end(), {"--port", "0"});
        return testing::run_program(sandbox.roots.installed_host_program(), args, environment(),
                                    hang_limit);
    }
    RunResult verb(const std::vector<std::string>& args) const {
        return testing::run_program(testing::built_host_program(), args, environment(), hang_limit);
    }
    // Whether both pipes are served within `limit`: the pairing pipe's name can appear after the
    // control pipe's, and a name is bound before it is listened on, so it must have answered.
    bool helper_serves(std::chrono::milliseconds limit) const {
        const auto deadline = Clock::now() + limit;
        if (!testing::wait_for_socket(sandbox.roots.pipe_path(platform::host_pipe_name), limit))
            return false;
        while (!std::holds_alternative<Waiting>(query_pairing_pipe(sandbox.roots, 1s))) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string helper_log() const { return testing::read_file(log_file()); }

    // What `status` prints for a helper that trusts no phone and has the console off.
    std::string untouched_status() const {
        const base::Bytes secret =
            decode_hex_pairs(trim_white_space(testing::read_file(data() / "identity")));
        EXPECT_EQ(secret.size(), 32u);
        if (secret.size() != 32) return "";
        const base::Secret<32> seed(std::span<const std::uint8_t, 32>(secret.data(), 32));
        const std::string fingerprint =
            lower_hex(base::crypto::sha256(base::crypto::ed25519_public_key(seed)));
        return "DESK (" + fingerprint + "), port 0\nNo paired devices yet.\n" +
               std::string(console_off);
    }

    testing::RootSandbox sandbox;

  private:
    std::vector<FileState> kept_;
};

// ---- files in the data folder

struct FileCase {
    const char* what;
    std::function<void(Scene&)> plant;
    // Empty: the helper starts, serves and trusts nothing planted. Else the text it ends with.
    std::string refusal;
    // A line the helper's log must hold (empty: nothing asked).
    std::string logged;
    std::vector<std::string> args = {};  // more arguments for the helper
};

std::vector<FileCase> planted_file_cases() {
    const std::string not_safe =
        "{data}/identity isn't safe to use (a link, or someone else's file)";
    return {
        {"its own trusted.json naming an attacker phone",
         [](Scene& s) {
             s.as_hostile([&] { return write_as_is(s.data() / "trusted.json", attacker_book()); });
         },
         "", "{data}/trusted.json is ignored: not owned by SYSTEM or Administrators"},
        {"its own settings.json turning the console on",
         [](Scene& s) {
             s.as_hostile(
                 [&] { return write_as_is(s.data() / "settings.json", R"({"console":true})"); });
         },
         "", "{data}/settings.json is ignored: not owned by SYSTEM or Administrators"},
        {"trusted.json as a link to /dev/zero",
         [](Scene& s) {
             s.as_hostile(
                 [&] { return ::symlink("/dev/zero", (s.data() / "trusted.json").c_str()) == 0; });
         },
         "", "{data}/trusted.json is ignored: it is a link"},
        {"settings.json as a link to /dev/zero",
         [](Scene& s) {
             s.as_hostile(
                 [&] { return ::symlink("/dev/zero", (s.data() / "settings.json").c_str()) == 0; });
         },
         "", "{data}/settings.json is ignored: it is a link"},
        {"trusted.json as a named pipe",
         [](Scene& s) {
             s.as_hostile([&] { return ::mkfifo((s.data() / "trusted.json").c_str(), 0666) == 0; });
         },
         "", "{data}/trusted.json is ignored: not owned by SYSTEM or Administrators"},
        {"settings.json as a named pipe",
         [](Scene& s) {
             s.as_hostile(
                 [&] { return ::mkfifo((s.data() / "settings.json").c_str(), 0666) == 0; });
         },
         "", "{data}/settings.json is ignored: not owned by SYSTEM or Administrators"},
        {"trusted.json hard-linked to a file outside that it may write",
         [](Scene& s) {
             testing::write_file(s.outside() / "shared", "");
             ::chmod((s.outside() / "shared").c_str(), 0666);
             s.as_hostile([&] {
                 return write_as_is(s.outside() / "shared", attacker_book()) &&
                        ::link((s.outside() / "shared").c_str(),
                               (s.data() / "trusted.json").c_str()) == 0;
             });
             s.keep(s.outside() / "shared");
         },
         "", "{data}/trusted.json is ignored: it has more than one name (a hard link)"},
        {"settings.json hard-linked to a file outside that it may write",
         [](Scene& s) {
             testing::write_file(s.outside() / "shared", "");
             ::chmod((s.outside() / "shared").c_str(), 0666);
             s.as_hostile([&] {
                 return write_as_is(s.outside() / "shared", R"({"console":true})") &&
                        ::link((s.outside() / "shared").c_str(),
                               (s.data() / "settings.json").c_str()) == 0;
             });
             s.keep(s.outside() / "shared");
         },
         "", "{data}/settings.json is ignored: it has more than one name (a hard link)"},
        {"identity hard-linked to a file outside that it may write",
         [](Scene& s) {
             testing::write_file(s.outside() / "shared", "");
             ::chmod((s.outside() / "shared").c_str(), 0666);
             s.as_hostile([&] {
                 return write_as_is(s.outside() / "shared", std::string(64, '7')) &&
                        ::link((s.outside() / "shared").c_str(), (s.data() / "identity").c_str()) ==
                            0;
             });
             s.keep(s.outside() / "shared");
         },
         not_safe, ""},
        {"identity as a link to /dev/zero",
         [](Scene& s) {
             s.as_hostile(
                 [&] { return ::symlink("/dev/zero", (s.data() / "identity").c_str()) == 0; });
         },
         not_safe, ""},
        {"its own identity",
         [](Scene& s) {
             s.as_hostile([&] { return write_as_is(s.data() / "identity", std::string(64, '7')); });
         },
         not_safe, ""},
        {"identity as a named pipe",
         [](Scene& s) {
             s.as_hostile([&] { return ::mkfifo((s.data() / "identity").c_str(), 0666) == 0; });
         },
         not_safe, ""},
        // Files of the service's own account that are far larger than anything it writes: read no
        // further than a valid file can go.
        {"a 300 MB identity",
         [](Scene& s) {
             testing::write_file(s.data() / "identity", std::string(64, 'a'));
             fs::resize_file(s.data() / "identity", 300'000'000);
         },
         "{data}/identity isn't a key", ""},
        {"a device book larger than any the helper writes",
         [](Scene& s) {
             std::vector<TrustedDevice> many;
             for (int i = 0; i < 12'000; ++i)
                 many.push_back({std::string(64, 'a'), "phone " + std::to_string(i), 1});
             testing::write_file(s.data() / "trusted.json", write_trusted_devices(many));
         },
         "trusted.json: it is larger than 1048576 bytes", ""},
        {"a settings.json larger than any the helper writes",
         [](Scene& s) {
             testing::write_file(s.data() / "settings.json",
                                 R"({"console":true,"x":")" + std::string(100'000, 'x') + "\"}");
         },
         "", "{data}/settings.json is ignored: it is larger than 65536 bytes"},
        // A folder named with --dir that other accounts share is refused, not made private.
        {"a shared folder named with --dir",
         [](Scene& s) {
             fs::create_directory(s.outside() / "shared");
             ::chmod((s.outside() / "shared").c_str(), 01777);
             s.as_hostile([&] {
                 return write_as_is(s.outside() / "shared" / "trusted.json", attacker_book());
             });
             s.keep(s.outside() / "shared");
         },
         "can't use {outside}/shared: other accounts can write to it: use a folder of its own",
         "",
         {"--dir", "{outside}/shared"}},
        {"a plain file named with --dir",
         [](Scene& s) {
             s.as_hostile([&] { return write_as_is(s.outside() / "plain", "x"); });
             s.keep(s.outside() / "plain");
         },
         "can't use {outside}/plain: the service folder is a link",
         "",
         {"--dir", "{outside}/plain"}},
    };
}

// The peak of a helper that stops before it reads anything (its --dir names a plain file), and
// the margin above it.
long peak_memory_limit_kib() {
    static const long limit = [] {
        Scene scene;
        testing::write_file(scene.outside() / "plain", "x");
        const RunResult ended =
            scene.run_helper_to_its_end({"--dir", (scene.outside() / "plain").string()});
        EXPECT_EQ(ended.code, 1) << ended.err;
        return ended.peak_memory_kib + peak_memory_margin_kib;
    }();
    return limit;
}

// Test names and failure messages show the case by what it plants.
void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.what;
}

// Each planted file is a test of its own: a helper starts for each, and together they take
// longer than one test may on a loaded machine.
class PlantedDataFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(PlantedDataFile, IsNotTrusted) {
    const FileCase& c = GetParam();
    const long peak_memory_limit = peak_memory_limit_kib();
    Scene scene;
    c.plant(scene);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(scene.expand(arg));

    if (!c.refusal.empty()) {
        const RunResult ended = scene.run_helper_to_its_end(args);
        EXPECT_FALSE(ended.timed_out);
        EXPECT_EQ(ended.err, "lumenvale-host: " + scene.expand(c.refusal) + "\n");
        EXPECT_EQ(ended.code, 1);
        EXPECT_LT(ended.peak_memory_kib, peak_memory_limit);
    } else {
        auto helper = scene.start_helper(args);
        if (!scene.helper_serves(hang_limit)) {
            ADD_FAILURE() << "the helper does not serve its pipes\n" << scene.helper_log();
            return;
        }
        const RunResult status = scene.verb({"status"});
        EXPECT_EQ(status.out, scene.untouched_status());
        EXPECT_EQ(status.err, "");
        EXPECT_EQ(helper->stop(), 0);
        EXPECT_LT(helper->peak_memory_kib(), peak_memory_limit);
    }
    if (!c.logged.empty()) {
        EXPECT_NE(scene.helper_log().find(scene.expand(c.logged) + "\n"), std::string::npos)
            << scene.helper_log();
    }
    scene.expect_kept();
    // The data folder is the service's alone from now on.
    struct stat info {};
    if (c.args.empty() && ::stat(scene.data().c_str(), &info) == 0) {
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

INSTANTIATE_TEST_SUITE_P(HostileAccount, PlantedDataFile, ::testing::ValuesIn(planted_file_cases()),
                         [](const auto& info) {
                             std::string name;
                             for (const char c : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// ---- temporary files

struct TemporaryCase {
    const char* what;
    std::function<void(Scene&)> plant;
};

TEST(HostileAccount, PlantedTemporaryFilesChangeNothingOutside) {
    const std::vector<TemporaryCase> cases{
        {"settings.json.part as a named pipe",
         [](Scene& s) {
             s.as_hostile(
                 [&] { return ::mkfifo((s.data() / "settings.json.part").c_str(), 0666) == 0; });
         }},
        {"settings.json.part hard-linked to its own file outside",
         [](Scene& s) {
             s.as_hostile([&] {
                 return write_as_is(s.outside() / "mine", "the hostile account's own text") &&
                        ::link((s.outside() / "mine").c_str(),
                               (s.data() / "settings.json.part").c_str()) == 0;
             });
             s.keep(s.outside() / "mine");
         }},
        {"settings.json.part hard-linked to a file outside that it may write",
         [](Scene& s) {
             testing::write_file(s.outside() / "shared", "someone's text");
             ::chmod((s.outside() / "shared").c_str(), 0666);
             s.as_hostile([&] {
                 return ::link((s.outside() / "shared").c_str(),
                               (s.data() / "settings.json.part").c_str()) == 0;
             });
             s.keep(s.outside() / "shared");
         }},
        {"settings.json.part as a link to a new file outside",
         [](Scene& s) {
             s.as_hostile([&] {
                 return ::symlink((s.outside() / "new").c_str(),
                                  (s.data() / "settings.json.part").c_str()) == 0;
             });
         }},
    };
    for (const TemporaryCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        c.plant(scene);
        const auto outside_before = std::distance(fs::directory_iterator(scene.outside()), {});
        auto helper = scene.start_helper();
        if (!scene.helper_serves(hang_limit)) {
            ADD_FAILURE() << "the helper does not serve its pipes\n" << scene.helper_log();
            continue;
        }

        const RunResult on = scene.verb({"console", "on"});
        EXPECT_EQ(on.out, console_on);
        EXPECT_EQ(on.err, "");
        EXPECT_EQ(testing::read_file(scene.data() / "settings.json"), R"({"console":true})");
        // The request that saved it left no worker stuck: the next one is answered too.
        const RunResult off = scene.verb({"console", "off"});
        EXPECT_EQ(off.out, console_switched_off);
        EXPECT_EQ(off.err, "");
        EXPECT_EQ(scene.verb({"status"}).out, scene.untouched_status());
        EXPECT_EQ(helper->stop(), 0);

        scene.expect_kept();
        EXPECT_EQ(std::distance(fs::directory_iterator(scene.outside()), {}), outside_before);
    }
}

// ---- pipes

// A raw server of the hostile account on a pipe's socket path: accepts clients and counts the
// bytes they send, until killed. Reports the count through `count_fd` after each client.
pid_t claim_pipe_name(const fs::path& socket_path, int count_fd) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (!testing::become(other_uid)) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    ::chmod(socket_path.c_str(), 0666);
    if (::listen(fd, 16) != 0) ::_exit(4);
    for (std::size_t total = 0;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[4096];
        for (;;) {
            pollfd poll_fd{client, POLLIN, 0};
            if (::poll(&poll_fd, 1, 500) <= 0) break;
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) break;
            total += static_cast<std::size_t>(got);
        }
        ::close(client);
        const std::string count = std::to_string(total) + "\n";
        (void)!::write(count_fd, count.data(), count.size());
    }
}

// The hostile account keeps `count` idle connections to the pipe open, opening a new one as soon
// as the server closes one, until killed.
pid_t hold_connections(const fs::path& socket_path, int count) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (!testing::become(other_uid)) ::_exit(2);
    std::vector<pollfd> held(static_cast<std::size_t>(count), pollfd{-1, POLLIN, 0});
    for (;;) {
        for (pollfd& p : held) {
            if (p.fd >= 0) continue;
            p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
            if (::connect(p.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(p.fd);
                p.fd = -1;
            }
        }
        ::poll(held.data(), held.size(), 5);
        for (pollfd& p : held) {
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ::close(p.fd);  // answered or dropped: open another at once
            p.fd = -1;
        }
    }
}

// The exit code of a child, killed when it has not ended within `limit` (-1 then).
int exit_code_within(pid_t child, std::chrono::milliseconds limit) {
    int status = 0;
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

std::string describe_outcome(const QueryOutcome& outcome) {
    if (const auto* failure = std::get_if<QueryFailure>(&outcome))
        return "failure: " + failure->text;
    if (const auto* waiting = std::get_if<Waiting>(&outcome)) {
        return "waiting: " + waiting->name + ", " + std::to_string(waiting->waiting.size()) +
               " phones";
    }
    return "no answer yet";
}

enum class RuntimeFolder {
    own,          // made by the service: root's, writable by nobody else
    open_to_all,  // root's but open to every account (mode 1777)
    the_hostile,  // owned by the hostile account
};

struct PipeCase {
    const char* what;
    RuntimeFolder folder = RuntimeFolder::own;
    bool hostile_claims_names = false;   // binds both pipe names before the helper starts
    bool hostile_holds_permits = false;  // four idle pairing-pipe connections, always reopened
    bool helper_stuck = false;           // the helper is stopped once it serves
    int tray_asks = 20;                  // `waiting` requests the tray makes, 100 ms apart
    // What the tray gets every time: the answer, or the text of its failure ("" for no answer).
    std::optional<std::string> tray_failure = std::nullopt;
    std::string status_out = "";  // "{status}" for the truthful status of an untouched helper
    std::string status_err = "";
    std::string logged = "";
};

TEST(HostileAccount, PipesKeepAnsweringTheTray) {
    const std::string wrong_server =
        "lumenvale-host: something other than Lumenvale Host is answering on its pipe; restart "
        "the Lumenvale Host service\n";
    const std::string wrong_owner =
        "Something other than Lumenvale Host is answering for it. Restart the Lumenvale Host "
        "service.";
    const std::vector<PipeCase> cases{
        {.what = "the hostile account holds connections to the pairing pipe",
         .hostile_holds_permits = true,
         .status_out = "{status}"},
        {.what = "pipe names claimed first in a runtime folder every account may write",
         .folder = RuntimeFolder::open_to_all,
         .hostile_claims_names = true,
         .tray_failure = wrong_owner,
         .status_err = wrong_server,
         .logged = "can't open {run}/lumenvale-host: its folder isn't safe to use (other accounts "
                   "can write to it). Trying again"},
        {.what = "pipe names claimed first in a runtime folder of the hostile account",
         .folder = RuntimeFolder::the_hostile,
         .hostile_claims_names = true,
         .tray_failure = wrong_owner,
         .status_err = wrong_server,
         .logged = "can't open {run}/lumenvale-host-pairing: its folder isn't safe to use (it "
                   "belongs to another account). Trying again"},
        {.what = "a helper that is stuck",
         .helper_stuck = true,
         .tray_asks = 1,
         .tray_failure = "",
         .status_err = "lumenvale-host: no answer from Lumenvale Host: Connection timed out (os "
                       "error 110)\n"},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        switch (c.folder) {
            case RuntimeFolder::own:
                break;
            case RuntimeFolder::open_to_all:
                ::chmod(scene.run().c_str(), 01777);
                break;
            case RuntimeFolder::the_hostile:
                scene.sandbox.hand_runtime_folder_to(other_uid);
                break;
        }
        std::vector<pid_t> hostile;
        int counts[2]{-1, -1};
        ASSERT_EQ(::pipe2(counts, O_CLOEXEC), 0);
        if (c.hostile_claims_names) {
            for (const auto name : {platform::host_pipe_name, platform::pairing_pipe_name})
                hostile.push_back(claim_pipe_name(scene.sandbox.roots.pipe_path(name), counts[1]));
            for (const auto name : {platform::host_pipe_name, platform::pairing_pipe_name})
                ASSERT_TRUE(testing::wait_for_socket(scene.sandbox.roots.pipe_path(name)));
        }
        ::close(counts[1]);

        auto helper = scene.start_helper();
        if (c.hostile_claims_names) {
            // The helper has looked at its pipes once it has said so.
            for (auto deadline = Clock::now() + hang_limit;
                 Clock::now() < deadline &&
                 scene.helper_log().find("can't open") == std::string::npos;)
                std::this_thread::sleep_for(20ms);
        } else {
            ASSERT_TRUE(scene.helper_serves(hang_limit)) << scene.helper_log();
        }
        if (c.hostile_holds_permits)
            hostile.push_back(
                hold_connections(scene.sandbox.roots.pipe_path(platform::pairing_pipe_name), 4));
        if (c.helper_stuck) {
            ::kill(helper->pid(), SIGSTOP);
            int stopped = 0;  // every thread of it has stopped once this reports
            ASSERT_EQ(::waitpid(helper->pid(), &stopped, WUNTRACED), helper->pid());
            ASSERT_TRUE(WIFSTOPPED(stopped));
        }

        // The tray asks as the signed-in user while the status verb asks as an administrator.
        const QueryOutcome tray_expects = !c.tray_failure ? QueryOutcome(Waiting{"DESK", {}, false})
                                          : c.tray_failure->empty()
                                              ? QueryOutcome(NoAnswerYet{})
                                              : QueryOutcome(QueryFailure{*c.tray_failure});
        int got[2]{-1, -1};  // what the tray got when it was not what it should have been
        ASSERT_EQ(::pipe2(got, O_CLOEXEC), 0);
        const pid_t tray = ::fork();
        if (tray == 0) {
            if (!testing::become(tray_uid)) ::_exit(255);
            int matched = 0;
            for (int i = 0; i < c.tray_asks; ++i) {
                const QueryOutcome outcome = query_pairing_pipe(scene.sandbox.roots);
                if (outcome == tray_expects) {
                    ++matched;
                } else {
                    const std::string seen = describe_outcome(outcome) + "\n";
                    (void)!::write(got[1], seen.data(), seen.size());
                }
                std::this_thread::sleep_for(100ms);
            }
            ::_exit(matched);
        }
        ::close(got[1]);
        const auto started = Clock::now();
        const RunResult status = scene.verb({"status"});
        const int tray_matched = exit_code_within(tray, 20s);
        EXPECT_FALSE(status.timed_out);
        EXPECT_LT(Clock::now() - started, 15s);
        std::string tray_got;
        char got_buffer[256];
        for (ssize_t n; (n = ::read(got[0], got_buffer, sizeof got_buffer)) > 0;)
            tray_got.append(got_buffer, static_cast<std::size_t>(n));
        ::close(got[0]);
        EXPECT_EQ(tray_matched, c.tray_asks)
            << "of the tray's requests got what they should; the others got:\n"
            << tray_got;

        if (c.helper_stuck) ::kill(helper->pid(), SIGCONT);
        for (const pid_t pid : hostile) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        const std::string status_out =
            c.status_out == "{status}" ? scene.untouched_status() : c.status_out;
        EXPECT_EQ(status.out, status_out);
        EXPECT_EQ(status.err, c.status_err);
        if (!c.logged.empty()) {
            EXPECT_NE(scene.helper_log().find(scene.expand(c.logged) + "\n"), std::string::npos)
                << scene.helper_log();
        }
        // No client sent a byte to a server it could not trust.
        std::string reported;
        char buffer[256];
        for (ssize_t got; (got = ::read(counts[0], buffer, sizeof buffer)) > 0;)
            reported.append(buffer, static_cast<std::size_t>(got));
        ::close(counts[0]);
        EXPECT_EQ(reported.find_first_not_of("0\n"), std::string::npos) << reported;
        EXPECT_EQ(helper->stop(), 0);
    }
}

}  // namespace
}  // namespace lumenvale::host
