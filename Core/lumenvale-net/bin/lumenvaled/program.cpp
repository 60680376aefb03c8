// The entry: choosing the job from the command line, the small jobs, and the daemon in the
// foreground or as the service.
#include "lumenvale-net/bin/lumenvaled/program.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/utf8.h"
#include "lumenvale-net/bin/lumenvaled/join_command.h"
#include "lumenvale-net/bin/lumenvaled/offsite_rooms.h"
#include "lumenvale-net/src/node_config_json.h"
#include "lumenvale-net/bin/lumenvaled/relay_room.h"
#include "lumenvale-net/src/daemon_cli.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_loop.h"
#include "lumenvale-net/src/grant_access.h"
#include "lumenvale-net/src/network_key.h"
#include "lumenvale-net/src/node_state.h"
#include "platform/src/admin_only.h"
#include "platform/src/computer_name.h"
#include "platform/src/interface_networks.h"
#include "platform/src/os_error.h"
#include "platform/src/daemon_files.h"
#include "platform/src/loop_wake.h"
#include "platform/src/net_system.h"
#include "platform/src/session_launch.h"
#include "platform/src/tun_device.h"

namespace lumenvale::daemon {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view usage =
    "Usage: lumenvaled [--dir <folder>] [--hosts <file>] | install | uninstall | join | status | "
    "peers | role | allow | remove | --version | --generate-key | --check-config <file> | "
    "--check-grants <file>";

std::atomic<bool> stop_requested{false};
net::LoopWake* stop_wake = nullptr;

void on_stop_signal(int) {
    stop_requested.store(true, std::memory_order_relaxed);
    if (stop_wake) stop_wake->signal();
}

[[noreturn]] void cant_use(const std::string& argument) {
    exit_with_error("can't use \"" + argument + "\". " + std::string(usage));
}

void sleep_for(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string read_named_file(const std::string& path) {
    auto text = platform::system_daemon_files(platform::Accounts{}).read(path, 64 * 1024 * 1024);
    if (!text) exit_with_error("can't read " + path + ": " + text.error().text());
    return std::move(*text);
}

int generate_key() {
    base::Secret<32> secret = base::system_random().secret32();
    base::Secret<32> clamped = secret.copy();
    net::clamp_secret(clamped);
    const auto public_key = net::public_key_from_secret(clamped);
    std::cout << "private_key " << base::key_to_hex(secret.span()) << "\n"
              << "public_key " << base::key_to_hex(public_key) << "\n";
    return 0;
}

int check_config(const std::string& path) {
    auto config = net::parse_daemon_config(read_named_file(path));
    if (!config) exit_with_error("bad config: " + config.error());
    std::cout << "ok: " << config->peers.size() << " paired devices, role " << config->role << "\n";
    return 0;
}

int check_grants(const std::string& path) {
    auto book = net::read_book_state(read_named_file(path));
    if (!book) exit_with_error(book.error());
    const auto devices = net::update_book_state(*book, unix_now());
    std::cout << "ok: the grants let " << devices.size()
              << " device(s) onto this machine's private network\n";
    for (const auto& device : devices) {
        std::string ports;
        for (const auto& port : device.ports) ports += (ports.empty() ? "" : " ") + port;
        std::cout << "  " << device.network_key << " " << device.name << " ("
                  << (device.ports.empty() ? std::string("every port") : ports) << ", "
                  << (device.expires ? "until " + std::to_string(*device.expires)
                                     : std::string("no end date"))
                  << ")\n";
    }
    return 0;
}

// The relay this build trusts and the rooms' relay URL. Two variables replace them for tests and
// sandboxes, so that nothing there reaches the real relay: LV_RELAY_ROOTS names a PEM file of
// root certificates used in place of the system's, LV_RELAY_URL the rooms' relay URL.
daemon::RelayTrust relay_trust_from_environment() {
    daemon::RelayTrust trust;
    if (const char* roots = std::getenv("LV_RELAY_ROOTS")) {
        trust.roots_pem = read_named_file(roots);
        if (trust.roots_pem.empty()) exit_with_error("no root certificates in " + std::string(roots));
    }
    if (const char* url = std::getenv("LV_RELAY_URL")) trust.room_url = url;
    return trust;
}

// The built-in STUN servers, or for tests the "host:port" texts of LV_STUN_SERVERS (separated
// by commas; empty for none).
std::vector<std::string> stun_names_from_environment() {
    const char* names = std::getenv("LV_STUN_SERVERS");
    if (!names) return net::default_stun_servers();
    std::vector<std::string> out;
    std::string list = names;
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) out.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// The daemon on `folder`, until SIGTERM or SIGINT.
int run_daemon_here(const fs::path& folder, const std::optional<fs::path>& hosts,
                    const platform::PlatformRoots& roots) {
    auto wake = platform::make_loop_wake();
    if (!wake) exit_with_error("can't make the loop's wake: " + wake.error().text());
    stop_wake = wake->get();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    net::DaemonEnvironment environment;
    environment.files = &platform::system_daemon_files(roots.accounts);
    environment.system = &platform::system_net();
    environment.tun = &platform::system_tun();
    environment.clock = &base::system_clock();
    environment.random = &base::system_random();
    environment.log = &net::stderr_log();
    environment.wake = wake->get();
    environment.stop_requested = &stop_requested;
    environment.sleep = sleep_for;
    environment.process_id = static_cast<std::uint64_t>(::getpid());
    daemon::OffsiteSettings offsite;
    offsite.trust = relay_trust_from_environment();
    offsite.stun_names = stun_names_from_environment();
    environment.start_offsite = [offsite](const std::vector<net::PeerEntry>& peers,
                                          const base::Secret<32>& key) {
        return daemon::start_offsite(peers, key, offsite);
    };
    auto done = net::run_daemon(folder, hosts, environment);
    if (!done) exit_with_error(done.error());
    return 0;
}

fs::path running_program() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) exit_with_error("can't find this program: " + error.message());
    return path;
}

int join_verb(const std::vector<std::string>& args, const platform::PlatformRoots& roots) {
    net::CliContext context;
    context.peers = {&platform::system_daemon_files(roots.accounts), sleep_for,
                     static_cast<std::uint64_t>(::getpid())};
    context.clock = &base::system_clock();
    context.default_folder = platform::service_folder(roots);
    auto environment = std::make_shared<daemon::JoinEnvironment>();
    environment->peers = context.peers;
    environment->input.is_terminal = [] { return ::isatty(0) == 1; };
    environment->input.read_byte = []() -> std::expected<std::optional<char>, std::string> {
        char byte = 0;
        for (;;) {
            const ssize_t got = ::read(0, &byte, 1);
            if (got == 1) return std::optional<char>(byte);
            if (got == 0) return std::optional<char>();
            if (errno != EINTR) return std::unexpected(platform::last_os_error().text());
        }
    };
    environment->input.prompt = &std::cerr;
    environment->network.trust = relay_trust_from_environment();
    if (const char* relay = std::getenv(std::string(daemon::relay_url_variable).c_str());
        relay && base::utf8::is_valid(relay)) {
        environment->network.relay_url = relay;
    }
    environment->network.clock = &base::system_clock();
    environment->network.err = &std::cerr;
    environment->out = &std::cout;
    environment->check_folder = [roots, service = context.default_folder](const fs::path& folder) {
        const auto origin =
            folder == service ? platform::FolderOrigin::service : platform::FolderOrigin::named;
        if (auto checked = platform::check_service_folder(folder, roots.accounts, origin);
            !checked) {
            exit_with_error(platform::service_folder_failure(folder, checked.error()));
        }
    };
    environment->interface_addresses = [] {
        std::vector<net::Ipv4Address> addresses;
        for (const auto& network : platform::interface_networks().value_or(
                 std::vector<platform::InterfaceNetwork>{})) {
            if (network.v6) continue;
            addresses.push_back({network.address[0], network.address[1], network.address[2],
                                 network.address[3]});
        }
        return addresses;
    };
    environment->system_name = platform::computer_name();
    context.join = [environment](const fs::path& folder, const std::optional<std::string>& name,
                                 const std::optional<std::string>& invite) {
        return daemon::run_join(folder, name, invite, *environment);
    };
    auto done = net::run_cli(args, context, std::cout);
    if (!done) {
        std::cout.flush();
        std::cerr << "lumenvaled join: " << done.error() << "\n";
        return 1;
    }
    return 0;
}

InstallContext install_context(const platform::PlatformRoots& roots,
                               platform::ServiceManager& services) {
    InstallContext context;
    context.roots = roots;
    context.services = &services;
    context.program = running_program();
    context.rename = rename_replacing;
    context.out = &std::cout;
    context.service_environment = settings_for_service(platform::own_environment());
    return context;
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
    const platform::PlatformRoots roots = platform::PlatformRoots::from_environment();
    if (args.empty()) {
        const fs::path folder = platform::service_folder(roots);
        if (auto checked = platform::check_service_folder(folder, roots.accounts); !checked) {
            exit_with_error(platform::service_folder_failure(folder, checked.error()));
        }
        return run_daemon_here(folder, roots.hosts_file, roots);
    }
    const std::string& first = args.front();
    if (first == "--version") {
        std::cout << "lumenvaled " << version_text() << "\n";
        return 0;
    }
    if (first == "install" || first == "uninstall") {
        auto services = platform::systemd_service_manager(roots);
        const InstallContext context = install_context(roots, *services);
        auto done = first == "install" ? install_service(context) : uninstall_daemon(context);
        if (!done) exit_with_error(done.error());
        return 0;
    }
    if (first == "join") return join_verb(args, roots);
    if (first == "status" || first == "peers" || first == "role" ||
        first == "allow" || first == "remove") {
        net::CliContext context;
        context.peers = {&platform::system_daemon_files(roots.accounts), sleep_for,
                         static_cast<std::uint64_t>(::getpid())};
        context.clock = &base::system_clock();
        context.default_folder = platform::service_folder(roots);
        auto done = net::run_cli(args, context, std::cout);
        if (!done) {
            std::cout.flush();
            std::cerr << "lumenvaled " << first << ": " << done.error() << "\n";
            return 1;
        }
        return 0;
    }
    if (first == "--service") {
        if (!std::getenv("INVOCATION_ID")) {
            exit_with_error(
                "--service is for Windows' service manager (not started by the service manager); "
                "use `lumenvaled install`");
        }
        const fs::path folder = platform::service_folder(roots);
        if (auto checked = platform::check_service_folder(folder, roots.accounts); !checked) {
            exit_with_error(platform::service_folder_failure(folder, checked.error()));
        }
        start_log_redirect(folder);
        net::stderr_log().line("lumenvaled: started by the service manager");
        run_daemon_here(folder, roots.hosts_file, roots);
        stop_log_redirect();
        return 0;
    }

    // The option list.
    const bool options = first == "--dir" || first == "--hosts" || first == "--check-config" ||
                         first == "--check-grants" || first == "--generate-key";
    if (!options) cant_use(first);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--generate-key") continue;
        if (arg == "--dir" || arg == "--hosts" || arg == "--check-config" ||
            arg == "--check-grants") {
            if (i + 1 >= args.size()) cant_use(arg);
            ++i;
            continue;
        }
        cant_use(arg);
    }
    auto value_of = [&](std::string_view name) -> std::optional<std::string> {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == name) return args[i + 1];
        }
        return std::nullopt;
    };
    for (const auto& arg : args) {
        if (arg == "--generate-key") return generate_key();
    }
    if (auto grants = value_of("--check-grants")) return check_grants(*grants);
    if (auto config = value_of("--check-config")) return check_config(*config);
    const auto dir = value_of("--dir");
    const auto hosts_value = value_of("--hosts");
    std::optional<fs::path> hosts;
    if (hosts_value) {
        hosts = *hosts_value;
    } else if (!dir) {
        hosts = roots.hosts_file;
    }
    const fs::path folder = dir ? fs::path(*dir) : platform::service_folder(roots);
    if (auto checked = platform::check_service_folder(
            folder, roots.accounts,
            dir ? platform::FolderOrigin::named : platform::FolderOrigin::service);
        !checked) {
        exit_with_error(platform::service_folder_failure(folder, checked.error()));
    }
    return run_daemon_here(folder, hosts, roots);
}

}  // namespace lumenvale::daemon
