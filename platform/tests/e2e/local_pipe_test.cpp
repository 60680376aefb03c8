#include "platform/src/local_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/tests/support/sandbox.h"

namespace lumenvale::platform {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::other_uid;
using testing::read_file;
using testing::run_as;
using testing::Sandbox;

const fs::path test_server_program = LV_PIPE_TEST_SERVER;

// Puts the test server where the installed host program belongs.
fs::path install_test_server(const PlatformRoots& roots) {
    fs::create_directories(roots.host_install_folder);
    fs::copy_file(test_server_program, roots.installed_host_program(),
                  fs::copy_options::overwrite_existing);
    fs::permissions(roots.installed_host_program(), fs::perms(0755));
    return roots.installed_host_program();
}

struct ServerSetup {
    fs::path program;
    std::string name = std::string(host_pipe_name);
    std::string access = "admins";
    std::string uid = "-";
};

// A running test server and the file recording what its clients sent.
class TestServer {
  public:
    TestServer(const Sandbox& sandbox, const ServerSetup& setup)
        : record_(sandbox.file("record-" + setup.name + "-" + std::to_string(++count_))),
          process_(setup.program, {sandbox.roots.sandbox.string(), setup.name, setup.access,
                                   setup.uid, record_.string(), R"({"ok":true})"}) {
        status_ = process_.first_line();
    }
    const std::string& status() const { return status_; }
    std::string received() const { return read_file(record_); }
    ChildProcess& process() { return process_; }

  private:
    static inline int count_ = 0;
    fs::path record_;
    ChildProcess process_;
    std::string status_;
};

std::string exchange(PipeStream& stream, std::string_view request) {
    EXPECT_TRUE(stream.write_all(request).has_value());
    std::string answer;
    std::array<char, 256> buffer{};
    for (;;) {
        auto got = stream.read_some(buffer);
        if (!got || *got == 0) break;
        answer.append(buffer.data(), *got);
    }
    return answer;
}

// After a client left, one more exchange makes sure the (sequential) server has handled it.
void settle(const PlatformRoots& roots, std::string_view name) {
    auto stream = open_pipe(roots, name);
    ASSERT_TRUE(stream.has_value());
    exchange(*stream, "probe\n");
}

TEST(PipeClient, TheInstalledProgramAsLocalSystemIsTrustedAndAnswers) {
    Sandbox sandbox;
    TestServer server(sandbox, {.program = install_test_server(sandbox.roots)});
    ASSERT_EQ(server.status(), "ready");

    auto stream = open_pipe(sandbox.roots, host_pipe_name);
    ASSERT_TRUE(stream.has_value()) << stream.error().os.text();
    auto process = stream->server_process();
    ASSERT_TRUE(process.has_value()) << process.error().text();
    EXPECT_EQ(process->credentials.pid, server.process().pid());
    EXPECT_EQ(process->credentials.uid, 0u);
    EXPECT_EQ(process->effective_uid, std::optional<uid_t>(0));
    EXPECT_EQ(process->program, sandbox.roots.installed_host_program());
    EXPECT_EQ(check_host_pipe_server(*stream, sandbox.roots.accounts,
                                     sandbox.roots.installed_host_program()),
              ServerCheck::ok);

    EXPECT_EQ(exchange(*stream, "{\"command\":\"status\"}\n"), "{\"ok\":true}\n");
    EXPECT_EQ(server.received(), "{\"command\":\"status\"}\n");
}

TEST(PipeClient, ServersThatAreNotTheHostAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        bool installed;
        const char* uid;
        const char* access;
        ServerCheck expected;
    };
    const Case cases[] = {
        {"another program as LocalSystem", false, "-", "admins",
         ServerCheck::not_installed_program},
        {"the installed program as another account", true, "65534", "users",
         ServerCheck::not_local_system},
        {"another program as another account", false, "65534", "users",
         ServerCheck::not_local_system},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        fs::path installed = install_test_server(sandbox.roots);
        if (std::string(c.uid) != "-") sandbox.hand_runtime_folder_to(other_uid);
        TestServer server(sandbox, {.program = c.installed ? installed : test_server_program,
                                    .access = c.access,
                                    .uid = c.uid});
        ASSERT_EQ(server.status(), "ready");
        {
            auto stream = open_pipe(sandbox.roots, host_pipe_name);
            ASSERT_TRUE(stream.has_value());
            EXPECT_EQ(check_host_pipe_server(*stream, sandbox.roots.accounts, installed),
                      c.expected);
        }  // closed without a word
        settle(sandbox.roots, host_pipe_name);
        EXPECT_EQ(server.received(), "probe\n");
    }
}

TEST(PipeClient, AServerThatEndedCannotBeChecked) {
    Sandbox sandbox;
    TestServer server(sandbox, {.program = install_test_server(sandbox.roots)});
    ASSERT_EQ(server.status(), "ready");
    auto stream = open_pipe(sandbox.roots, host_pipe_name);
    ASSERT_TRUE(stream.has_value());
    server.process().kill();
    EXPECT_FALSE(stream->server_process().has_value());
    EXPECT_EQ(check_host_pipe_server(*stream, sandbox.roots.accounts,
                                     sandbox.roots.installed_host_program()),
              ServerCheck::not_checkable);
}

TEST(PipeClient, PipeOwnerMustBeLocalSystemOrAnAdministrator) {
    struct Case {
        const char* uid;
        gid_t administrators;
        ServerCheck expected;
    };
    for (const Case& c :
         {Case{"-", 0, ServerCheck::ok}, Case{"65534", 0, ServerCheck::not_administrator},
          Case{"65534", 65534, ServerCheck::ok}}) {
        SCOPED_TRACE(std::string(c.uid) + " with Administrators " +
                     std::to_string(c.administrators));
        Sandbox sandbox;
        if (std::string(c.uid) != "-") sandbox.hand_runtime_folder_to(other_uid);
        TestServer server(sandbox, {.program = test_server_program,
                                    .name = std::string(pairing_pipe_name),
                                    .access = "users",
                                    .uid = c.uid});
        ASSERT_EQ(server.status(), "ready");
        auto stream = open_pipe(sandbox.roots, pairing_pipe_name);
        ASSERT_TRUE(stream.has_value());
        Accounts accounts{.administrators_gid = c.administrators};
        EXPECT_EQ(check_pipe_owner(*stream, accounts), c.expected);
    }
}

TEST(PipeClient, NoServerIsNotFound) {
    Sandbox sandbox;
    auto missing = open_pipe(sandbox.roots, host_pipe_name);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, PipeOpenFailure::not_found);
    EXPECT_EQ(missing.error().os.text(), "No such file or directory (os error 2)");

    // A server that died leaves its socket file behind: still nobody there.
    TestServer server(sandbox, {.program = test_server_program});
    ASSERT_EQ(server.status(), "ready");
    server.process().kill();
    ASSERT_TRUE(fs::exists(sandbox.roots.pipe_path(host_pipe_name)));
    auto stale = open_pipe(sandbox.roots, host_pipe_name);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind, PipeOpenFailure::not_found);
}

TEST(PipeClient, AFullServerIsBusyAndNotWaitedFor) {
    Sandbox sandbox;
    // A server that never accepts, with the shortest queue the kernel allows.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = sandbox.roots.pipe_path(host_pipe_name).string();
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);

    std::vector<PipeStream> queued;
    std::optional<PipeOpenError> failure;
    for (int i = 0; i < 16 && !failure; ++i) {
        auto stream = open_pipe(sandbox.roots, host_pipe_name);
        if (stream)
            queued.push_back(std::move(*stream));
        else
            failure = stream.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, PipeOpenFailure::busy);
    EXPECT_EQ(failure->os.code, EAGAIN);
}

TEST(PipeClient, AdministratorsPipeRefusesOtherAccounts) {
    Sandbox sandbox;
    auto admins = PipeServer::create(sandbox.roots, host_pipe_name, PipeAccess::administrators);
    auto users =
        PipeServer::create(sandbox.roots, pairing_pipe_name, PipeAccess::authenticated_users);
    ASSERT_TRUE(admins.has_value() && users.has_value());

    struct stat info {};
    ASSERT_EQ(::stat(admins->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, sandbox.roots.accounts.administrators_gid);
    ASSERT_EQ(::stat(users->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);

    auto open_as_other = [&](std::string_view name) {
        return run_as(other_uid, [&] {
            auto stream = open_pipe(sandbox.roots, name);
            if (stream) return 0;
            return 10 + static_cast<int>(stream.error().kind);
        });
    };
    EXPECT_EQ(open_as_other(host_pipe_name), 10 + static_cast<int>(PipeOpenFailure::access_denied));
    EXPECT_EQ(open_as_other(pairing_pipe_name), 0);
    // Root, standing in for LocalSystem, may open both.
    EXPECT_TRUE(open_pipe(sandbox.roots, host_pipe_name).has_value());
}

TEST(PipeServer, ALiveServerKeepsItsNameAndAStaleOneIsReplaced) {
    Sandbox sandbox;
    TestServer squatter(sandbox, {.program = test_server_program, .access = "users"});
    ASSERT_EQ(squatter.status(), "ready");

    auto taken = PipeServer::create(sandbox.roots, host_pipe_name, PipeAccess::administrators);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind, PipeCreateFailure::name_taken);

    squatter.process().kill();
    auto claimed = PipeServer::create(sandbox.roots, host_pipe_name, PipeAccess::administrators);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().os.text();
    struct stat info {};
    ASSERT_EQ(::stat(claimed->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);

    // A second server of ours is refused too, and the first one's file goes with it.
    auto second = PipeServer::create(sandbox.roots, host_pipe_name, PipeAccess::administrators);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, PipeCreateFailure::name_taken);
    fs::path path = claimed->path();
    claimed = std::unexpected(PipeCreateError{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(PipeServer, NothingIsServedFromARuntimeFolderOthersControl) {
    struct Case {
        const char* what;
        std::function<void(const Sandbox&)> make;
        std::string problem;  // empty: served
    };
    const Case cases[] = {
        {"the service's own folder", [](const Sandbox&) {}, ""},
        {"a folder every account may write to",
         [](const Sandbox& s) { ::chmod(s.roots.runtime_folder.c_str(), 01777); },
         "other accounts can write to it"},
        {"a folder its group may write to",
         [](const Sandbox& s) { ::chmod(s.roots.runtime_folder.c_str(), 0775); },
         "other accounts can write to it"},
        {"another account's folder", [](const Sandbox& s) { s.hand_runtime_folder_to(other_uid); },
         "it belongs to another account"},
        {"a link to a safe folder",
         [](const Sandbox& s) {
             fs::rename(s.roots.runtime_folder, s.file("real-run"));
             fs::create_directory_symlink(s.file("real-run"), s.roots.runtime_folder);
         },
         "it is a link"},
        {"a plain file",
         [](const Sandbox& s) {
             fs::remove(s.roots.runtime_folder);
             std::ofstream(s.roots.runtime_folder) << "x";
         },
         "it isn't a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        c.make(sandbox);
        // A socket file left where the name would go: served from a safe folder it is replaced
        // (nobody listens on it), in any other folder it is not touched.
        const bool folder = fs::is_directory(sandbox.roots.runtime_folder);
        fs::path left = folder ? sandbox.roots.pipe_path(host_pipe_name) : fs::path();
        if (folder) {
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            left.string().copy(address.sun_path, left.string().size());
            ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        struct stat before {};
        if (folder) {
            ASSERT_EQ(::lstat(left.c_str(), &before), 0);
        }

        auto created =
            PipeServer::create(sandbox.roots, host_pipe_name, PipeAccess::administrators);
        if (c.problem.empty()) {
            ASSERT_TRUE(created.has_value()) << created.error().text();
            EXPECT_TRUE(open_pipe(sandbox.roots, host_pipe_name).has_value());
            continue;
        }
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().kind, PipeCreateFailure::unsafe_folder);
        EXPECT_EQ(created.error().text(), c.problem);
        if (folder) {
            struct stat after {};
            ASSERT_EQ(::lstat(left.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    }
}

TEST(PipeClient, AnAnswerThatDoesNotComeEndsAtTheDeadline) {
    Sandbox sandbox;
    auto server = PipeServer::create(sandbox.roots, host_pipe_name, PipeAccess::administrators);
    ASSERT_TRUE(server.has_value());
    auto stream = open_pipe(sandbox.roots, host_pipe_name);
    ASSERT_TRUE(stream.has_value());
    auto client = server->accept();  // the server takes the client and never writes
    ASSERT_TRUE(client.has_value());
    std::array<char, 16> buffer{};
    const auto started = std::chrono::steady_clock::now();
    auto got = stream->read_some(buffer, started + std::chrono::milliseconds(300));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "Connection timed out (os error 110)");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(3));
    // What does come before the deadline is read.
    ASSERT_EQ(::write(client->get(), "hi", 2), 2);
    got = stream->read_some(buffer, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string_view(buffer.data(), *got), "hi");
}

TEST(PipeServer, SomethingThatIsNotASocketKeepsTheName) {
    Sandbox sandbox;
    std::ofstream(sandbox.roots.pipe_path(host_pipe_name)) << "not a socket";
    auto created = PipeServer::create(sandbox.roots, host_pipe_name, PipeAccess::administrators);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind, PipeCreateFailure::name_taken);
    EXPECT_EQ(read_file(sandbox.roots.pipe_path(host_pipe_name)), "not a socket");
}

TEST(PipeServer, AcceptTellsWhoTheClientIs) {
    Sandbox sandbox;
    auto server =
        PipeServer::create(sandbox.roots, pairing_pipe_name, PipeAccess::authenticated_users);
    ASSERT_TRUE(server.has_value());
    pid_t child = ::fork();
    if (child == 0) {
        if (!testing::become(other_uid)) ::_exit(1);
        auto stream = open_pipe(sandbox.roots, pairing_pipe_name);
        if (!stream) ::_exit(2);
        char byte;
        (void)stream->read_some({&byte, 1});  // wait until the server is done
        ::_exit(0);
    }
    auto client = server->accept();
    ASSERT_TRUE(client.has_value());
    auto credentials = peer_credentials(client->get());
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->pid, child);
    EXPECT_EQ(credentials->uid, other_uid);
    EXPECT_EQ(credentials->gid, 65534u);
    auto process = peer_process(client->get());
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(process->effective_uid, std::optional<uid_t>(other_uid));
    client->reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PipeServer, APathLongerThanASocketAddressStillWorks) {
    Sandbox sandbox(std::string(60, 'a') + "/" + std::string(60, 'b'));
    ASSERT_GT(sandbox.roots.pipe_path(host_pipe_name).string().size(),
              sizeof(sockaddr_un::sun_path));
    auto server = PipeServer::create(sandbox.roots, host_pipe_name, PipeAccess::administrators);
    ASSERT_TRUE(server.has_value()) << server.error().os.text();
    auto stream = open_pipe(sandbox.roots, host_pipe_name);
    ASSERT_TRUE(stream.has_value()) << stream.error().os.text();
    auto client = server->accept();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(check_pipe_owner(*stream, sandbox.roots.accounts), ServerCheck::ok);
}

TEST(PipeServer, AsioAcceptorServesClients) {
    Sandbox sandbox;
    auto server = PipeServer::create(sandbox.roots, host_pipe_name, PipeAccess::administrators);
    ASSERT_TRUE(server.has_value());
    boost::asio::io_context context;
    auto acceptor = server->acceptor(context.get_executor());
    ASSERT_TRUE(acceptor.has_value());

    std::optional<PeerCredentials> seen;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            auto socket = co_await acceptor->async_accept(boost::asio::use_awaitable);
            auto credentials = peer_credentials(socket.native_handle());
            if (credentials) seen = *credentials;
            std::string answer = "hello\n";
            co_await boost::asio::async_write(socket, boost::asio::buffer(answer),
                                              boost::asio::use_awaitable);
        },
        boost::asio::detached);
    std::string answer;
    std::thread client([&] {
        auto stream = open_pipe(sandbox.roots, host_pipe_name);
        if (stream) answer = exchange(*stream, "");
    });
    context.run();
    client.join();
    EXPECT_EQ(answer, "hello\n");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->pid, ::getpid());
    EXPECT_EQ(seen->uid, 0u);
}

}  // namespace
}  // namespace lumenvale::platform
