// A pipe server for the local-pipe tests, run as its own process (and program file).
//
//   pipe_test_server ROOT NAME admins|users UID|- RECORD ANSWER
//
// Switches to account UID (when not "-"), serves pipe NAME under the sandbox ROOT with the given
// access, prints "ready" (or "taken" / "error TEXT" when the name cannot be had), and then, for
// each client, appends every byte the client sent to the file RECORD, writes ANSWER and a line
// feed, and closes. Runs until it is killed.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/src/local_pipe.h"

using namespace lumenvale::platform;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: pipe_test_server ROOT NAME admins|users UID|- RECORD ANSWER\n");
        return 2;
    }
    const std::string uid_text = argv[4];
    int record = ::open(argv[5], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record < 0) return 2;
    if (uid_text != "-") {
        uid_t uid = static_cast<uid_t>(std::stoul(uid_text));
        passwd* account = ::getpwuid(uid);
        gid_t gid = account ? account->pw_gid : uid;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 2;
    }
    PlatformRoots roots = PlatformRoots::under(argv[1]);
    const PipeAccess access = std::string(argv[3]) == "admins" ? PipeAccess::administrators
                                                               : PipeAccess::authenticated_users;
    auto server = PipeServer::create(roots, argv[2], access);
    if (!server) {
        if (server.error().kind == PipeCreateFailure::name_taken)
            std::printf("taken\n");
        else
            std::printf("error %s\n", server.error().text().c_str());
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const std::string answer = std::string(argv[6]) + "\n";
    for (;;) {
        auto client = server->accept();
        if (!client) continue;
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(client->get(), buffer, sizeof buffer);
            if (got <= 0) break;
            if (::write(record, buffer, static_cast<std::size_t>(got)) != got) break;
            if (std::string_view(buffer, static_cast<std::size_t>(got)).find('\n') !=
                std::string_view::npos)
                break;
        }
        (void)::send(client->get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
}
