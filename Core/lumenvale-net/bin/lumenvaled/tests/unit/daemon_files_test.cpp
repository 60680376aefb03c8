// The daemon's files on this machine where another account could have put something in the way:
// the temporaries of the hosts file and of peers.json and the lock file are made without following
// what stands at their names, the hosts file keeps its mode and owner (one made where there was
// none is readable by everyone), the lock held by another
// process refuses the change with its message, and concurrent `allow` commands lose no update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/hosts_names.h"
#include "lumenvale-net/src/peers_file.h"
#include "platform/src/daemon_files.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::net {
namespace {

namespace fs = std::filesystem;

using platform::testing::read_file;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

DaemonFiles& files() {
    return platform::system_daemon_files(platform::Accounts{::getuid(), ::getgid()});
}

class DaemonFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/lvd-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        victim = dir / "victim";
        write_file(victim, "victim's own");
    }
    void TearDown() override { fs::remove_all(dir); }

  public:
    // What another account may have left at a name the daemon is about to write.
    enum class InTheWay { nothing, link_to_victim, dangling_link, fifo, plain_file };

  protected:
    void put(InTheWay what, const fs::path& at) {
        switch (what) {
            case InTheWay::nothing:
                break;
            case InTheWay::link_to_victim:
                fs::create_symlink(victim, at);
                break;
            case InTheWay::dangling_link:
                fs::create_symlink(dir / "nowhere", at);
                break;
            case InTheWay::fifo:
                ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
                break;
            case InTheWay::plain_file:
                write_file(at, "stale");
                break;
        }
    }

    fs::path dir;
    fs::path victim;
};

const std::vector<DaemonFilesTest::InTheWay> every_obstacle = {
    DaemonFilesTest::InTheWay::nothing, DaemonFilesTest::InTheWay::link_to_victim,
    DaemonFilesTest::InTheWay::dangling_link, DaemonFilesTest::InTheWay::fifo,
    DaemonFilesTest::InTheWay::plain_file};

TEST_F(DaemonFilesTest, TheHostsFilesTemporaryReplacesWhatStandsAtItsNameAndKeepsTheMode) {
    const std::uint64_t pid = 4242;
    base::ManualClock clock(base::UtcTime{std::chrono::seconds{4'000'000'000}});
    const HostsContext context{&files(), &clock, [](std::chrono::nanoseconds) {}, pid};
    const std::vector<HostName> names{{"phone.lumenvale", {10, 77, 1, 2}}};
    for (const auto obstacle : every_obstacle) {
        SCOPED_TRACE(static_cast<int>(obstacle));
        const fs::path hosts = dir / "hosts";
        fs::remove(hosts);
        write_file(hosts, "127.0.0.1\tlocalhost\n");
        ASSERT_EQ(::chmod(hosts.c_str(), 0644), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(hosts.c_str(), 1234, 5678), 0);
        }
        const fs::path temporary = dir / "hosts.lumenvale-4242";
        fs::remove(temporary);
        put(obstacle, temporary);

        auto changed = rewrite_hosts_names(context, hosts, names, false);
        ASSERT_TRUE(changed) << changed.error().text();
        EXPECT_TRUE(*changed);
        EXPECT_EQ(read_file(hosts), "127.0.0.1\tlocalhost\n" + std::string(hosts_begin_line) +
                                        "\n10.77.1.2\tphone.lumenvale\n" +
                                        std::string(hosts_end_line) + "\n");
        EXPECT_EQ(read_file(victim), "victim's own");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        struct stat info {};
        ASSERT_EQ(::lstat(hosts.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        if (::geteuid() == 0) {
            EXPECT_EQ(info.st_uid, 1234u);
            EXPECT_EQ(info.st_gid, 5678u);
        }
    }
}

TEST_F(DaemonFilesTest, AHostsFileMadeWhereThereWasNoneIsReadableByEveryone) {
    base::ManualClock clock(base::UtcTime{std::chrono::seconds{4'000'000'000}});
    const HostsContext context{&files(), &clock, [](std::chrono::nanoseconds) {}, 4343};
    const std::vector<HostName> names{{"kitchen-pc.lumenvale", {10, 77, 18, 201}}};
    // Whatever the process's umask: every program's name lookups read the file.
    for (const mode_t umask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(umask);
        const fs::path hosts = dir / "hosts";
        fs::remove(hosts);
        const mode_t before = ::umask(umask);
        auto changed = rewrite_hosts_names(context, hosts, names, false);
        ::umask(before);
        ASSERT_TRUE(changed) << changed.error().text();
        EXPECT_TRUE(*changed);
        EXPECT_EQ(read_file(hosts), std::string(hosts_begin_line) +
                                        "\n10.77.18.201\tkitchen-pc.lumenvale\n" +
                                        std::string(hosts_end_line) + "\n");
        struct stat info {};
        ASSERT_EQ(::lstat(hosts.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "hosts.lumenvale-4343")));
    }
}

TEST_F(DaemonFilesTest, AHostsFileWrittenLessThan2sAgoIsLeftAlone) {
    const fs::path hosts = dir / "hosts";
    write_file(hosts, "127.0.0.1\tlocalhost\n");
    const auto written = files().look(hosts)->modified;
    const std::vector<HostName> names{{"phone.lumenvale", {10, 77, 1, 2}}};
    struct Case {
        std::chrono::milliseconds age;
        bool replaced;
    };
    for (const auto& [age, replaced] : std::vector<Case>{{std::chrono::milliseconds(0), false},
                                                         {std::chrono::milliseconds(1999), false},
                                                         {std::chrono::milliseconds(2000), true}}) {
        base::ManualClock clock(written + age);
        const HostsContext context{&files(), &clock, [](std::chrono::nanoseconds) {}, 1};
        auto changed = rewrite_hosts_names(context, hosts, names, false);
        ASSERT_TRUE(changed);
        EXPECT_EQ(*changed, replaced) << age.count();
    }
}

TEST_F(DaemonFilesTest, PeersJsonsTemporaryAndLockFollowNoLink) {
    const PeersFiles context{&files(), [](std::chrono::nanoseconds) {}, 777};
    PeerEntry peer;
    peer.name = "phone";
    peer.public_key = std::string(64, 'a');
    for (const auto obstacle : every_obstacle) {
        SCOPED_TRACE(static_cast<int>(obstacle));
        const fs::path temporary = dir / "peers.json.777";
        fs::remove(temporary);
        put(obstacle, temporary);
        auto changed = change_peers(context, dir, [&](DaemonConfig& config) {
            config.peers = {peer};
            return std::expected<void, std::string>{};
        });
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(read_file(victim), "victim's own");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        EXPECT_EQ(parse_daemon_config(read_file(dir / "peers.json"))->peers.size(), 1u);
    }
    // A link at the lock's name is refused, and what it points to is neither created nor
    // truncated.
    fs::remove(dir / "peers.json.lock");
    fs::create_symlink(victim, dir / "peers.json.lock");
    auto refused = change_peers(context, dir,
                                [](DaemonConfig&) { return std::expected<void, std::string>{}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_file(victim), "victim's own");
    fs::remove(dir / "peers.json.lock");
    fs::create_symlink(dir / "made-by-link", dir / "peers.json.lock");
    EXPECT_FALSE(lock_peers(context, dir));
    EXPECT_FALSE(fs::exists(dir / "made-by-link"));
}

TEST_F(DaemonFilesTest, TheLockHeldByAnotherProcessRefusesTheChange) {
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const PeersFiles own{&files(), [](std::chrono::nanoseconds) {}, 1};
        auto lock = lock_peers(own, dir);
        (void)::write(ready[1], lock ? "y" : "n", 1);
        char c;
        (void)::read(release[0], &c, 1);
        std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // Closing the release pipe, also when an assertion ends the test early, ends the holder.
    struct Release {
        int fd;
        pid_t holder;
        ~Release() {
            ::close(fd);
            ::waitpid(holder, nullptr, 0);
        }
    } release_holder{release[1], holder};
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');
    int pauses = 0;
    const PeersFiles context{&files(), [&](std::chrono::nanoseconds) { ++pauses; }, 2};
    auto refused = change_peers(context, dir,
                                [](DaemonConfig&) { return std::expected<void, std::string>{}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "can't change " + (dir / "peers.json").string() + ": " +
                                   std::string(peers_busy_text));
    EXPECT_EQ(pauses, peers_lock_tries);
    EXPECT_FALSE(fs::exists(dir / "peers.json"));
    ::close(release[1]);
    release_holder.fd = -1;
    ::waitpid(holder, nullptr, 0);
    // Once it is released the change goes through.
    EXPECT_TRUE(change_peers(context, dir,
                             [](DaemonConfig&) { return std::expected<void, std::string>{}; }));
}

}  // namespace
}  // namespace lumenvale::net

namespace lumenvale::net {
namespace {

// Eight `lumenvaled allow` commands at once, each on its own device: every one of their changes
// is in peers.json afterwards (each reads, changes and writes the file under the lock).
TEST_F(DaemonFilesTest, ConcurrentAllowCommandsLoseNoUpdate) {
    constexpr int devices = 8;
    DaemonConfig config;
    for (int i = 0; i < devices; ++i) {
        PeerEntry peer;
        peer.name = "dev" + std::to_string(i);
        peer.public_key = "1" + std::to_string(i) + "2" + std::to_string(i) + std::string(60, 'c');
        config.peers.push_back(peer);
    }
    write_file(dir / "peers.json", write_config(config) + "\n");
    for (int round = 0; round < 3; ++round) {
        std::vector<pid_t> children;
        for (int i = 0; i < devices; ++i) {
            const std::string name = "dev" + std::to_string(i);
            const std::string rule = "tcp:" + std::to_string(1000 * (round + 1) + i);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            const std::string folder = dir.string();
            const char* argv[] = {LV_DAEMON_PROGRAM, "allow",      "--dir", folder.c_str(),
                                  name.c_str(),      rule.c_str(), nullptr};
            pid_t child = 0;
            ASSERT_EQ(::posix_spawn(&child, LV_DAEMON_PROGRAM, &actions, nullptr,
                                    const_cast<char* const*>(argv), environ),
                      0);
            posix_spawn_file_actions_destroy(&actions);
            children.push_back(child);
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        auto read = parse_daemon_config(read_file(dir / "peers.json"));
        ASSERT_TRUE(read) << read.error();
        ASSERT_EQ(read->peers.size(), static_cast<std::size_t>(devices));
        for (int i = 0; i < devices; ++i) {
            EXPECT_EQ(read->peers[i].allow,
                      std::vector<std::string>{"tcp:" + std::to_string(1000 * (round + 1) + i)})
                << "round " << round << ", device " << i;
        }
    }
}

}  // namespace
}  // namespace lumenvale::net
