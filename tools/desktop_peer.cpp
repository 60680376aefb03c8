// A computer's desktop-sharing side on the command line, for tests and demos:
//   lumenvale-desktop-peer find [own-name]     the computers found with DNS-SD, one per line
//   lumenvale-desktop-peer advertise <name> <port>
//                                              advertises <name> until SIGTERM or SIGINT
//   lumenvale-desktop-peer run <name> [port]   the per-user process's desktop sharing as <name>
//                                              (the viewer thread: listener, DNS-SD, viewer
//                                              windows) on the display DISPLAY names, with the
//                                              person's windows played on standard input and
//                                              output:
//     in:  "view"                 opens a viewer window ("View a Computer…")
//          "allow <id> view|control", "take-back <id>", "end <id>"
//                                 answers a session as the access prompt would (allowing
//                                 every display the session offers)
//     out: "ready"                the context is open and published
//          "session <id> mode=<mode> requested=<0|1> comparing=<0|1> offer=<0|1> name=<name>"
//                                 a session of the access book, each time it changes
//          "gone <id>"            a session left the book
//          "problem <text>"       the listener cannot listen
//          "message <caption>: <text>"  a message box of a viewer window
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/src/app/desktop_viewer.h"
#include "host/src/desktop/desktop_services.h"
#include "host/src/desktop/viewer_runtime.h"
#include "host/src/screen/desktop_input.h"

namespace {

int usage() {
    std::cerr << "usage: lumenvale-desktop-peer find [own-name]\n"
                 "       lumenvale-desktop-peer advertise <name> <port>\n"
                 "       lumenvale-desktop-peer run <name> [port]\n";
    return 2;
}

std::mutex output_mutex;

void say(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

// Writes every change of the access book's sessions and of the listener's problem.
void watch_book(std::shared_ptr<lumenvale::host::DesktopContext> context) {
    using namespace lumenvale::host;
    std::map<std::uint64_t, std::string> shown;
    std::string problem;
    for (;;) {
        std::map<std::uint64_t, std::string> now;
        for (const auto& session : context->access->desktop_access_snapshot().sessions) {
            std::ostringstream line;
            line << "session " << session.id << " mode=" << access_mode_word(session.mode)
                 << " requested=" << session.requested << " comparing=" << session.comparing
                 << " offer=" << session.offer.has_value() << " name=" << session.name;
            now[session.id] = line.str();
        }
        for (const auto& [id, line] : now)
            if (shown[id] != line) say(line);
        for (const auto& [id, line] : shown)
            if (!line.empty() && !now.contains(id)) say("gone " + std::to_string(id));
        shown = std::move(now);
        {
            std::lock_guard lock(context->listener_problem->mutex);
            if (context->listener_problem->text != problem) {
                problem = context->listener_problem->text;
                say("problem " + problem);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int run_desktop(const std::string& name, std::uint16_t port) {
    using namespace lumenvale;
    auto start = host::system_desktop_viewer_start(platform::PlatformRoots::from_environment());
    start.places.computer_name = name;
    start.port = port;
    start.adjust = [](host::DesktopContext& context) {
        context.services.message_box = [](std::string_view caption, std::string_view text) {
            say("message " + std::string(caption) + ": " + std::string(text));
        };
        context.services.confirm_forget = [](const std::string&) { return true; };
    };
    if (!host::spawn_desktop_viewer_thread(std::move(start))) return 1;
    std::shared_ptr<host::DesktopContext> context;
    while (!(context = host::running_viewer()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    say("ready");
    std::thread(watch_book, context).detach();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb, how;
        std::uint64_t id = 0;
        words >> verb;
        if (verb == "view") {
            host::open_desktop_viewer(std::nullopt, [] { say("starting"); });
        } else if (verb == "allow" && words >> id >> how && (how == "view" || how == "control")) {
            // Every display of the session, as the prompt offers them checked.
            std::vector<std::uint32_t> chosen;
            for (const auto& session : context->access->desktop_access_snapshot().sessions) {
                if (session.id != id) continue;
                for (const auto& display : session.displays) chosen.push_back(display.id);
            }
            const auto action =
                how == "view" ? host::access_action_view : host::access_action_control;
            if (auto refused = context->access->approve_desktop_request(id, action, chosen, false))
                say("refused " + *refused);
        } else if (verb == "take-back" && words >> id) {
            if (auto refused = context->access->approve_desktop_request(
                    id, host::access_action_view, {}, false))
                say("refused " + *refused);
        } else if (verb == "end" && words >> id) {
            (void)context->access->approve_desktop_request(id, host::access_action_end, {}, false);
        } else {
            say("unknown " + line);
        }
    }
    return 0;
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
    if (verb == "run" && (argc == 3 || argc == 4)) {
        std::uint16_t port = host::desktop_port;
        if (argc == 4) {
            const std::string port_text = argv[3];
            auto [end, error] =
                std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
            if (error != std::errc() || end != port_text.data() + port_text.size()) return usage();
        }
        return run_desktop(argv[2], port);
    }
    return usage();
}
