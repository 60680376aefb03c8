// The `helper` verb: the process that serves phones. It takes over the service's listening
// sockets through the hand-over lines on its standard input (or, given --port, listens by
// itself), loads its identity key and paired devices from the data folder, builds the session
// server with the screen, sound, input and clipboard services, answers the control and pairing
// pipes and accepts phones until the service tells it to stop.
//
// Start-up runs on the main thread; the runtime then runs every task on one worker thread per
// processor, and a thread of its own waits for "stop" on standard input and ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "host/src/input/input_injector.h"
#include "host/src/session/server.h"
#include "host/src/store/device_book.h"
#include "lumenvale-proto/src/handshake.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

// The device name when COMPUTERNAME gives none.
inline constexpr std::string_view default_device_name = "Windows PC";
inline constexpr std::string_view identity_file_name = "identity";
// An identity file holds 64 digits and perhaps some white space; a larger one is not a key.
inline constexpr std::size_t identity_file_limit_bytes = 1024;
// The service's port for phones.
inline constexpr std::uint16_t default_phone_port = 47020;
// Milliseconds between the summaries of the lines that strangers can cause (a connection that
// ends before its handshake, a device nobody trusts); tests shorten it. Unset or not a number
// from 1 to 3600000: a minute.
inline constexpr std::string_view log_summary_variable = "LV_LOG_SUMMARY_MS";
std::chrono::milliseconds log_summary_period();
inline constexpr std::string_view no_sockets_text =
    "no sockets to listen on: the helper is started by the Lumenvale Host service (or give "
    "--port)";

// The helper's command line after the verb.
struct HelperArgs {
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> port;
};
// For each option the first argument equal to it that has an argument after it counts.
HelperArgs parse_helper_args(std::span<const std::string> args);

// A decimal port: only digits, optionally one leading "+", at least one digit, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Reads the hand-over lines up to "start" from `input` and takes over each socket as its line
// comes; the failure is the text the helper ends with.
std::expected<std::vector<platform::UniqueFd>, std::string> take_service_sockets(
    std::istream& input);

// Reads <data folder>/identity, or makes a new key and saves it there when nothing exists at
// that path. The failure is the text the helper ends with.
std::expected<proto::Identity, std::string> load_or_create_identity(
    const std::filesystem::path& data_folder, const std::string& device_name,
    const platform::Accounts& accounts);

// The first 8 bytes of the SHA-256 digest of the public key, as 16 lower-case hex digits.
std::string identity_fingerprint(const base::ByteArray<32>& public_key);

// COMPUTERNAME when it is set, valid text and not empty (this machine's host name when the
// variable is not set); else "Windows PC".
std::string helper_device_name();

// What the start-up hands to `run_helper`.
struct HelperStart {
    std::optional<proto::Identity> identity;
    std::string device_name;
    DeviceBook devices;
    std::filesystem::path data_folder;
    std::vector<platform::UniqueFd> sockets;  // taken over from the service
    std::optional<std::uint16_t> requested_port;
    std::uint16_t port = default_phone_port;
    std::shared_ptr<InputInjector> injector;
};

// Reads lines from `input` until "stop" (white space around it ignored), its end, a read failure
// or a line that is not valid text; then lets go of held input and logs "stopping". The caller
// ends the process.
void watch_service_stop(std::istream& input, const std::function<void()>& stop_input,
                        const LogSink& log);

// Runs the helper verb with the arguments after `helper`; answers the exit code. Start-up
// failures are written to `err` as "lumenvale-host: <text>" with exit code 1.
int run_helper_verb(std::span<const std::string> args, std::ostream& err,
                    const platform::PlatformRoots& roots);

}  // namespace lumenvale::host
