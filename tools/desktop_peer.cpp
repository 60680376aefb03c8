// A computer's desktop-sharing side on the command line, for tests and demos:
//   lumenvale-desktop-peer find [own-name]     the computers found with DNS-SD, one per line
//   lumenvale-desktop-peer advertise <name> <port>
//                                              advertises <name> until SIGTERM or SIGINT
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "host/src/desktop/desktop_services.h"

namespace {

int usage() {
    std::cerr << "usage: lumenvale-desktop-peer find [own-name]\n"
                 "       lumenvale-desktop-peer advertise <name> <port>\n";
    return 2;
}

int wait_for_stop() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    int received = 0;
    sigwait(&stops, &received);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lumenvale;
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "find" && argc <= 3) {
        std::optional<std::string> own;
        if (argc == 3) own = argv[2];
        for (const auto& name : host::find_desktop_services(host::system_dns_query(), own))
            std::cout << name << '\n';
        return 0;
    }
    if (verb == "advertise" && argc == 4) {
        const std::string port_text = argv[3];
        std::uint16_t port = 0;
        auto [end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (error != std::errc() || end != port_text.data() + port_text.size()) return usage();
        // Signals are blocked before the registration's thread starts, so it never takes them.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        host::register_desktop_service(argv[2], port);
        std::cout << "advertising" << std::endl;
        return wait_for_stop();
    }
    return usage();
}
