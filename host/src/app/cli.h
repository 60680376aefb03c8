// The command line of lumenvale-host: the verb table, the usage text, what the administration
// verbs (status, pair, forget, console, version) print, and the process exit codes.
//
// The administration verbs never touch the data files: each sends one request to the running
// helper through the control pipe and prints what the answer says. `run_host_main` runs on the
// program's main thread; its output goes to the streams it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "host/src/pairing/control.h"
#include "lumenvale-base/src/json.h"

namespace lumenvale::host {

inline constexpr std::string_view usage_text =
    "usage: lumenvale-host install | uninstall | status | pair <code> | forget <device> | send "
    "[--quiet] [--to <phone>] <files> | console on|off | tray | --version\n";

// Process exit codes.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// The index of a refusal reason of `pair`, whose exit code is that index plus 3:
// "noneWaiting" 0, "noMatch" 1, "several" 2, "gone" 3; none for any other text.
std::optional<int> match_pairing_reason(std::string_view reason);

// "0.1.0 (<short source revision>)"
std::string_view host_version_text();

// Sends one request to the running helper and answers its JSON answer or a failure text.
using HostPipeConnector =
    std::function<std::expected<base::json::Value, std::string>(const Request&)>;

// The bodies of verbs that live in other modules; a verb left empty fails with one line saying
// it is not part of this build.
struct HostVerbs {
    // Runs the helper (arguments after the verb); answers the exit code.
    std::function<int(std::span<const std::string>, std::ostream& err)> helper;
    // Runs the tray's per-user agents until the process is told to stop; answers the exit code.
    std::function<int()> tray;
    // Sends files to a phone (arguments after the verb); answers the exit code.
    std::function<int(std::span<const std::string>)> send;
    // Installs and uninstalls the service, and runs as the service; each answers the exit code.
    std::function<int()> install;
    std::function<int()> uninstall;
    std::function<int()> service;
};

struct HostConsole {
    std::ostream& out;
    std::ostream& err;
};

// Runs the verb named by `args` (the arguments after the program's name); answers the exit code.
int run_host_main(std::span<const std::string> args, HostConsole console,
                  const HostPipeConnector& connect, const HostVerbs& verbs = {});

// Writes "lumenvale-host: " + text + line feed to `err`; answers exit code 1.
int exit_with_message(std::ostream& err, std::string_view text);

}  // namespace lumenvale::host
