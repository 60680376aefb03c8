#include "host/src/app/helper.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "host/src/app/cli.h"
#include "host/src/app/handover.h"
#include "host/src/common/text.h"
#include "host/src/connection/record_reader.h"
#include "host/src/connection/runtime_loops.h"
#include "host/src/console/console_broker.h"
#include "host/src/files/files_link.h"
#include "host/src/pairing/control_pipe.h"
#include "host/src/screen/desktop_input.h"
#include "host/src/screen/screen_streams.h"
#include "host/src/session/listener.h"
#include "host/src/session/session_features.h"
#include "host/src/session/session_files.h"
#include "host/src/sound/sound_source.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/log_line.h"
#include "lumenvale-base/src/random.h"
#include "platform/src/admin_only.h"
#include "platform/src/computer_name.h"
#include "platform/src/input_desktop.h"
#include "platform/src/socket_handover.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The listeners of the helper: the sockets taken over, or its own on --port.
std::expected<std::vector<tcp::acceptor>, std::string> open_listeners(asio::io_context& runtime,
                                                                      HelperStart& start) {
    std::vector<tcp::acceptor> listeners;
    for (platform::UniqueFd& socket : start.sockets) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        boost::system::error_code error;
        if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return std::unexpected("the service's socket: " + os_error_text(errno));
        }
        const tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
        tcp::acceptor listener(runtime);
        listener.assign(protocol, socket.get(), error);
        if (!error) {
            socket.release();
            listener.non_blocking(true, error);
        }
        if (error) return std::unexpected("the service's socket: " + socket_error_text(error));
        listeners.push_back(std::move(listener));
    }
    if (start.requested_port) {
        const auto listen = [&](const tcp& protocol) -> std::expected<tcp::acceptor, std::string> {
            boost::system::error_code error;
            tcp::acceptor listener(runtime);
            listener.open(protocol, error);
            if (!error) listener.set_option(asio::socket_base::reuse_address(true), error);
            if (!error && protocol == tcp::v6()) {
                listener.set_option(asio::ip::v6_only(true), error);
            }
            if (!error) listener.bind(tcp::endpoint(protocol, *start.requested_port), error);
            if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
            if (error) return std::unexpected(socket_error_text(error));
            return listener;
        };
        auto v4 = listen(tcp::v4());
        if (!v4) {
            return std::unexpected("can't listen on port " + std::to_string(start.port) + ": " +
                                   v4.error());
        }
        listeners.push_back(std::move(*v4));
        // Without IPv6 the helper takes IPv4 only.
        if (auto v6 = listen(tcp::v6())) listeners.push_back(std::move(*v6));
    }
    if (listeners.empty()) return std::unexpected(std::string(no_sockets_text));
    return listeners;
}

// Whether an AAC encoder can be opened, asked on a thread of its own; a thread that fails counts
// as no.
bool sound_encoder_available() {
    bool available = false;
    try {
        std::thread([&available] { available = aac_encoder_available(system_sound()); }).join();
    } catch (...) {
        return false;
    }
    return available;
}

std::chrono::milliseconds log_summary_period() {
    const char* text = std::getenv(std::string(log_summary_variable).c_str());
    if (text == nullptr) return quiet_log_period;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 3'600'000)
        return quiet_log_period;
    return std::chrono::milliseconds(value);
}

// Builds the session server and starts every task of the helper on the runtime.
std::expected<void, std::string> run_helper(RuntimeLoops& loops,
                                            const platform::PlatformRoots& roots,
                                            HelperStart start) {
    asio::io_context& runtime = loops.first();
    const LogSink log = [](std::string_view line) { base::log_line(line); };
    auto list = new_stamped_list();
    const std::string fingerprint = identity_fingerprint(start.identity->public_key());
    // Lines that any stranger can cause, the waiting phones' among them, share one quiet log.
    auto quiet_log = std::make_shared<QuietLog>(log, std::string(untrusted_connections_text),
                                                log_summary_period());
    auto desk = std::make_shared<PairingDesk>(new_pairing_desk(
        [quiet_log, executor = runtime.get_executor()](std::string_view line) {
            quiet_log->note(executor, "waits to pair", {}, line);
        },
        list));

    auto screen = enable_per_monitor_dpi(log);
    SessionServerParts parts{.name = start.device_name,
                             .identity = std::move(*start.identity),
                             .devices = std::move(start.devices),
                             .screen = screen,
                             .input = injector_input_interface(start.injector),
                             .clipboard = std::make_shared<SystemClipboard>(),
                             .requested = {},
                             .features = helper_feature_words,
                             .pairing = AskPairingDesk{desk},
                             .log = log,
                             .quiet_log = quiet_log};
    parts.requested.screen = true;
    parts.requested.control = true;
    parts.requested.clipboard = true;
    auto server = new_session_server(std::move(parts));

    // Files from phones are saved by the signed-in user's files agent, behind the files pipe.
    enable_files_to_phone(*server, start_files_agent_link(runtime.get_executor(), roots, log));

    // Consoles: shells run in the signed-in user's tray process, through the console broker's
    // pipe and the agent there.
    auto consoles = std::make_shared<ConsoleManager>(
        runtime.get_executor(), start_console_broker(runtime.get_executor(), roots, log), log,
        base::system_clock());
    enable_console(*server, std::move(consoles),
                   read_console_setting(start.data_folder, roots.accounts, log),
                   std::make_shared<ConsoleSettingStore>(start.data_folder, roots.accounts));
    if (sound_encoder_available()) {
        enable_sound(*server, sound_source_interface(new_sound_source(log)));
    } else {
        log(no_sound_for_phones_text);
    }

    auto listeners = open_listeners(runtime, start);
    if (!listeners) return std::unexpected(listeners.error());
    log(server->name + " (" + fingerprint + ") listening on port " + std::to_string(start.port));

    asio::co_spawn(runtime,
                   serve_control_pipe(roots, host_control_pipe(server, list, start.port), log),
                   asio::detached);
    asio::co_spawn(runtime,
                   serve_control_pipe(roots, pairing_control_pipe(server, list, start.port), log),
                   asio::detached);
    start_send_pipe_server(runtime.get_executor(), roots, phone_directory(server), log);
    for (tcp::acceptor& listener : *listeners) {
        asio::co_spawn(runtime, accept_phone_connections(std::move(listener), server, loops),
                       asio::detached);
    }
    return {};
}

}  // namespace

HelperArgs parse_helper_args(std::span<const std::string> args) {
    HelperArgs parsed;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--dir" && !parsed.dir) parsed.dir = args[i + 1];
        if (args[i] == "--port" && !parsed.port) parsed.port = args[i + 1];
    }
    return parsed;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<std::vector<platform::UniqueFd>, std::string> take_service_sockets(
    std::istream& input) {
    std::vector<platform::UniqueFd> sockets;
    std::string line;
    while (std::getline(input, line)) {
        const HandoverLine read = read_handover_line(line);
        if (std::holds_alternative<StartLine>(read)) return sockets;
        if (std::holds_alternative<GarbledLine>(read)) {
            return std::unexpected(std::string(garbled_socket_text));
        }
        if (const auto* listen = std::get_if<ListenLine>(&read)) {
            auto socket = platform::socket_from_protocol_info(listen->info);
            if (!socket) {
                return std::unexpected(std::string(take_over_failure_prefix) +
                                       socket.error().text());
            }
            sockets.push_back(std::move(*socket));
        }
    }
    return std::unexpected(std::string(no_handover_text));
}

std::string identity_fingerprint(const base::ByteArray<32>& public_key) {
    const auto digest = base::crypto::sha256(public_key);
    return lower_hex(base::ByteView(digest).first(8));
}

std::string helper_device_name() {
    const auto name = platform::computer_name();
    if (name && !name->empty() && is_valid_utf8(*name)) return *name;
    return std::string(default_device_name);
}

std::expected<proto::Identity, std::string> load_or_create_identity(
    const std::filesystem::path& data_folder, const std::string& device_name,
    const platform::Accounts& accounts) {
    const std::filesystem::path path = data_folder / identity_file_name;
    auto opened = platform::check_key_file(path, accounts);
    if (opened) {
        // A failed read leaves too little to be a key; a file larger than a key's is none.
        std::string text = read_at_most(opened->get(), identity_file_limit_bytes).value_or("");
        const bool too_large = text.size() > identity_file_limit_bytes;
        if (!is_valid_utf8(text)) text.clear();
        base::Bytes bytes = decode_hex_pairs(trim_white_space(text));
        base::wipe(text.data(), text.size());
        if (bytes.size() != 32 || too_large) {
            base::wipe(bytes.data(), bytes.size());
            return std::unexpected(path.string() + " isn't a key");
        }
        const base::Secret<32> secret(std::span<const std::uint8_t, 32>(bytes.data(), 32));
        base::wipe(bytes.data(), bytes.size());
        return proto::identity_from_secret(secret, device_name);
    }
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) {
        return std::unexpected(path.string() +
                               " isn't safe to use (a link, or someone else's file)");
    }
    const base::Secret<32> secret = base::system_random().secret32();
    auto created = platform::create_protected_file(path, accounts);
    if (!created) {
        return std::unexpected("can't save " + path.string() + ": " + created.error().text());
    }
    std::string digits = lower_hex(secret.view());
    const auto written = system_file_ops().write_all(created->get(), digits);
    base::wipe(digits.data(), digits.size());
    if (!written) {
        return std::unexpected("can't save " + path.string() + ": " +
                               os_error_text(written.error()));
    }
    return proto::identity_from_secret(secret, device_name);
}

void watch_service_stop(std::istream& input, const std::function<void()>& stop_input,
                        const LogSink& log) {
    std::string line;
    while (std::getline(input, line)) {
        if (!is_valid_utf8(line) || is_stop_line(line)) break;
    }
    if (stop_input) stop_input();
    if (log) log("stopping");
}

int run_helper_verb(std::span<const std::string> args, std::ostream& err,
                    const platform::PlatformRoots& roots) {
    const HelperArgs parsed = parse_helper_args(args);
    HelperStart start;
    start.data_folder = parsed.dir.value_or(default_data_folder(roots));
    if (parsed.port) {
        start.requested_port = parse_port(*parsed.port);
        if (!start.requested_port) return exit_with_message(err, "bad --port");
        start.port = *start.requested_port;
    } else {
        auto sockets = take_service_sockets(std::cin);
        if (!sockets) return exit_with_message(err, sockets.error());
        start.sockets = std::move(*sockets);
        // The port phones reach is the one the service listens on.
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (!start.sockets.empty() &&
            ::getsockname(start.sockets.front().get(), reinterpret_cast<sockaddr*>(&address),
                          &length) == 0) {
            start.port = address.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                             : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
        }
    }
    const auto origin =
        parsed.dir ? platform::FolderOrigin::named : platform::FolderOrigin::service;
    if (auto folder = platform::check_service_folder(start.data_folder, roots.accounts, origin);
        !folder) {
        return exit_with_message(
            err, platform::service_folder_failure(start.data_folder, folder.error()));
    }
    start.device_name = helper_device_name();
    auto identity = load_or_create_identity(start.data_folder, start.device_name, roots.accounts);
    if (!identity) return exit_with_message(err, identity.error());
    start.identity.emplace(std::move(*identity));
    const LogSink log = [](std::string_view line) { base::log_line(line); };
    auto devices = open_device_book(start.data_folder / trusted_file_name, roots.accounts, log);
    if (!devices) return exit_with_message(err, "trusted.json: " + devices.error().text);
    start.devices = std::move(*devices);

    start.injector = new_input_injector();
    try {
        std::thread([injector = start.injector] {
            watch_service_stop(
                std::cin, [&injector] { injector->stop_input(); },
                [](std::string_view line) { base::log_line(line); });
            std::_Exit(exit_success);
        }).detach();
    } catch (const std::system_error& error) {
        return exit_with_message(
            err, std::string("can't watch for the service's stop: ") + error.what());
    }

    RuntimeLoops loops(std::thread::hardware_concurrency());
    if (auto started = run_helper(loops, roots, std::move(start)); !started) {
        return exit_with_message(err, started.error());
    }
    loops.run();
    return exit_success;
}

}  // namespace lumenvale::host
