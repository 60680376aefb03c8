#include "host/src/helper.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "host/src/cli.h"
#include "host/src/control_pipe.h"
#include "host/src/text.h"
#include "host/src/windows_console_broker.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/log_line.h"
#include "lumenvale-base/src/random.h"
#include "platform/src/admin_only.h"

namespace lumenvale::host {
namespace {

struct HelperArgs {
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> port;
};

// For each option, the first argument equal to it that has an argument after it counts.
HelperArgs parse_helper_args(std::span<const std::string> args) {
    HelperArgs parsed;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--dir" && !parsed.dir) parsed.dir = args[i + 1];
        if (args[i] == "--port" && !parsed.port) parsed.port = args[i + 1];
    }
    return parsed;
}

// A decimal port: only digits, optionally one leading "+", at least one digit, at most 65535.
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

// Waits for "stop" on standard input (or its end) and ends the process.
void watch_service_stop() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (trim_white_space(line) == "stop") break;
    }
    base::log_line("stopping");
    std::_Exit(0);
}

}  // namespace

std::string identity_fingerprint(const base::ByteArray<32>& public_key) {
    const auto digest = base::crypto::sha256(public_key);
    return lower_hex(base::ByteView(digest).first(8));
}

std::string helper_device_name() {
    const char* name = std::getenv("COMPUTERNAME");
    if (name != nullptr && *name != '\0' && is_valid_utf8(name)) return name;
    return std::string(default_device_name);
}

std::expected<HostIdentity, std::string> load_or_create_identity(
    const std::filesystem::path& data_folder, const platform::Accounts& accounts) {
    const std::filesystem::path path = data_folder / identity_file_name;
    auto opened = platform::check_key_file(path, accounts);
    if (opened) {
        // A failed read leaves too little to be a key; a file larger than a key's is none.
        std::string text = read_at_most(opened->get(), identity_file_limit_bytes).value_or("");
        base::Bytes bytes = decode_hex_pairs(trim_white_space(text));
        const bool too_large = text.size() > identity_file_limit_bytes;
        base::wipe(text.data(), text.size());
        if (bytes.size() != 32 || too_large) {
            base::wipe(bytes.data(), bytes.size());
            return std::unexpected(path.string() + " isn't a key");
        }
        HostIdentity identity{base::Secret<32>(std::span<const std::uint8_t, 32>(bytes.data(), 32)),
                              {}};
        base::wipe(bytes.data(), bytes.size());
        identity.public_key = base::crypto::ed25519_public_key(identity.secret);
        return identity;
    }
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) {
        return std::unexpected(path.string() +
                               " isn't safe to use (a link, or someone else's file)");
    }
    HostIdentity identity{base::system_random().secret32(), {}};
    identity.public_key = base::crypto::ed25519_public_key(identity.secret);
    auto created = platform::create_protected_file(path, accounts);
    if (!created) {
        return std::unexpected("can't save " + path.string() + ": " + created.error().text());
    }
    std::string digits = lower_hex(identity.secret.view());
    const auto written = system_file_ops().write_all(created->get(), digits);
    base::wipe(digits.data(), digits.size());
    if (!written) {
        return std::unexpected("can't save " + path.string() + ": " +
                               os_error_text(written.error()));
    }
    return identity;
}

HelperState::HelperState(std::string name, base::ByteArray<32> public_key, DeviceBook devices,
                         std::shared_ptr<ConsoleSettingStore> console_store, bool console_on)
    : name_(std::move(name)),
      public_key_(public_key),
      devices_(std::move(devices)),
      console_store_(std::move(console_store)),
      console_on_(console_on) {}

ControlTarget::DevicesLock HelperState::lock_devices() {
    return DevicesLock{std::unique_lock(devices_mutex_), devices_, base::system_clock(),
                       system_file_ops()};
}

void HelperState::forget_paired_now(const base::ByteArray<32>& key) {
    std::lock_guard lock(paired_now_mutex_);
    paired_now_.erase(key);
}

// No phone sessions run in this process yet, so there is nothing to end.
std::uint64_t HelperState::forget_device(const base::ByteArray<32>&) {
    return 0;
}

bool HelperState::console_enabled() const {
    return console_store_ && console_on_.load();
}

std::optional<std::string> HelperState::set_console_enabled(bool on) {
    if (!console_store_) return "This computer has no Console.";
    std::lock_guard lock(console_mutex_);
    if (auto failure = console_store_->save(on)) return failure;
    console_on_.store(on);
    return std::nullopt;
}

int run_helper_verb(std::span<const std::string> args, std::ostream& err,
                    const platform::PlatformRoots& roots) {
    const HelperArgs parsed = parse_helper_args(args);
    const std::filesystem::path data_folder = parsed.dir.value_or(default_data_folder(roots));
    std::optional<std::uint16_t> port;
    if (parsed.port) {
        port = parse_port(*parsed.port);
        if (!port) return exit_with_message(err, "bad --port");
    }
    if (!port) {
        // Taking the service's sockets over standard input comes with the service.
        return exit_with_message(err,
                                 "no sockets to listen on: the helper is started by the Lumenvale "
                                 "Host service (or give --port)");
    }
    const auto origin =
        parsed.dir ? platform::FolderOrigin::named : platform::FolderOrigin::service;
    if (auto folder = platform::check_service_folder(data_folder, roots.accounts, origin);
        !folder) {
        return exit_with_message(err,
                                 platform::service_folder_failure(data_folder, folder.error()));
    }
    const std::string device_name = helper_device_name();
    auto identity = load_or_create_identity(data_folder, roots.accounts);
    if (!identity) return exit_with_message(err, identity.error());
    const LogSink log = [](std::string_view line) { base::log_line(line); };
    auto devices = open_device_book(data_folder / trusted_file_name, roots.accounts, log);
    if (!devices) return exit_with_message(err, "trusted.json: " + devices.error().text);

    std::thread(watch_service_stop).detach();

    auto list = new_stamped_list();
    auto console_store = std::make_shared<ConsoleSettingStore>(data_folder, roots.accounts);
    auto state = std::make_shared<HelperState>(
        device_name, identity->public_key, std::move(*devices), console_store,
        read_console_setting(data_folder, roots.accounts, log));
    log(device_name + " (" + identity_fingerprint(identity->public_key) +
        ") started; phone connections on port " + std::to_string(*port) +
        " are not served by this build yet");

    boost::asio::io_context runtime;
    boost::asio::co_spawn(runtime,
                          serve_control_pipe(roots, host_control_pipe(state, list, *port), log),
                          boost::asio::detached);
    boost::asio::co_spawn(runtime,
                          serve_control_pipe(roots, pairing_control_pipe(state, list, *port), log),
                          boost::asio::detached);
    // The console pipe: shells run in the signed-in user's tray process, through its agent.
    const auto console_broker = start_console_broker(runtime.get_executor(), roots, log);
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { runtime.run(); });
    runtime.run();
    for (auto& thread : threads) thread.join();
    return exit_success;
}

}  // namespace lumenvale::host
